/*
 * Position and trimming helpers over page text, using 1-based positions with 0 for not found.
 */
#include "core/page_reading.h"

#include <cstring>

namespace korvex {

std::size_t FindText(std::string_view pattern, std::string_view text) {
    if (pattern.empty() || pattern.size() > text.size())
        return 0;
    // memmem is a GNU/BSD extension, not standard C; the hit pointer converts to a 1-based offset
    // below.
    const void *hit = memmem(text.data(), text.size(), pattern.data(), pattern.size());
    if (hit == nullptr)
        return 0;
    return static_cast<std::size_t>(static_cast<const char *>(hit) - text.data()) + 1;
}

void DropLeading(PageText &text, long long count) {
    if (count <= 0)
        return;
    if (static_cast<unsigned long long>(count) >= text.size()) {
        text.clear();
        return;
    }
    text.erase(0, static_cast<std::size_t>(count));
}

void CutAt(PageText &text, long long position) {
    // Position 1 empties the text and position length+1 is refused, so at most the last byte is
    // cut.
    if (position < 1 || static_cast<unsigned long long>(position) > text.size())
        return;
    text.resize(static_cast<std::size_t>(position - 1));
}

} // namespace korvex
