#pragma once
// The language of the programs' terminal texts (help, usage and file errors), as gettext chooses it.

namespace korvex {

/// Whether a locale with these values of LC_ALL, LC_MESSAGES and LANG (null or empty: unset) asks for
/// Russian: the first one set decides, and it names Russian when it is "ru" or starts "ru_", "ru.", "ru@".
bool RussianLocale(const char *lcAll, const char *lcMessages, const char *lang);

/// RussianLocale of this process's environment.
bool RussianMessages();

} // namespace korvex
