#pragma once
// korvex-cli's own texts in the user's language: English, or Russian under a Russian locale
// (core/message_language.h). The site's failure texts stay as the site and the client give them.
#include <string>
#include <string_view>

namespace korvex::cli {

/// text in the user's language. The table holds each English text once, with "{}" for what varies
/// (a nick, a path, a number); the parts text has there are carried into the Russian form. A text the
/// table does not hold is returned as it is.
std::string Translated(std::string_view text);

/// Translated under a Russian locale or not, whatever the environment says.
std::string Translated(std::string_view text, bool russian);

} // namespace korvex::cli
