/*
 * Decides from the locale environment variables whether terminal messages should be Russian.
 */
#include "core/message_language.h"

#include <cstdlib>
#include <string_view>

namespace korvex {

bool RussianLocale(const char *lcAll, const char *lcMessages, const char *lang) {
    const char *chosen = nullptr;
    // The first non-empty variable decides even when it names another language, as LC_ALL
    // overrides the others.
    for (const char *value : {lcAll, lcMessages, lang})
        if (value != nullptr && *value != '\0') {
            chosen = value;
            break;
        }
    if (chosen == nullptr)
        return false;
    const std::string_view name(chosen);
    // "rue" (Rusyn) and the like are other languages.
    return name.starts_with("ru") && (name.size() == 2 || name[2] == '_' || name[2] == '.' || name[2] == '@');
}

bool RussianMessages() {
    return RussianLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

} // namespace korvex
