#pragma once
#include "core/fetcher.h"

#include <cstddef>
#include <functional>
#include <string_view>

namespace korvex {

/// Reads an input at the moment a step needs it (a field's copy may change during a fetch).
using TextSource = std::function<PageText()>;

/// 1-based position of the first occurrence of pattern in text; 0 when absent or pattern is empty.
std::size_t FindText(std::string_view pattern, std::string_view text);

/// Removes the first count bytes; count at or past the length empties text, count <= 0 changes nothing.
void DropLeading(PageText &text, long long count);

/// Keeps the bytes before position when 1 <= position <= length; any other position changes nothing.
void CutAt(PageText &text, long long position);

} // namespace korvex
