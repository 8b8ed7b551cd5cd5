#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvex {

/// A response body or a piece of one: Windows-1251 bytes, never converted.
using PageText = std::string;

/// Fetches one page by its full address and returns the body; throws FetchError on failure.
/// The core's commands take one, so the windows can run the wait their own way.
using Fetcher = std::function<PageText(const std::string &address)>;

/// Reads an input at the moment a step needs it (a field's copy may change during a fetch).
using TextSource = std::function<PageText()>;

/// 1-based position of the first occurrence of pattern in text; 0 when absent or pattern is empty.
std::size_t FindText(std::string_view pattern, std::string_view text);

/// Removes the first count bytes; count at or past the length empties text, count <= 0 changes nothing.
void DropLeading(PageText &text, long long count);

/// Keeps the bytes before position when 1 <= position <= length; any other position changes nothing.
void CutAt(PageText &text, long long position);

class HttpClient;

/// One GET of address through client; the body as received.
PageText FetchPage(HttpClient &client, const std::string &address);

} // namespace korvex
