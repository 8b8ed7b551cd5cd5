#include "core/nick_lookup.h"

#include "core/cp1251.h"
#include "core/site_addresses.h"

#include <algorithm>

namespace korvex {
namespace {

const PageText &headingMarker() {
    static const PageText marker = Utf8ToCp1251("<h1>Стена пользователя");
    return marker;
}

constexpr std::string_view kHeadingEnd = "</h1>";
constexpr std::size_t kSeparatorBytes = 2;

// The page after the heading marker and its two separator bytes, or nothing without a marker. A view:
// a wall may be tens of MiB, and only the cut is copied.
std::optional<std::string_view> afterMarker(std::string_view page) {
    const std::size_t p = FindText(headingMarker(), page);
    if (p == 0)
        return std::nullopt;
    const std::size_t from = p - 1 + headingMarker().size() + kSeparatorBytes;
    return page.substr(std::min(from, page.size()));
}

} // namespace

bool IsAccountNumber(std::string_view text) {
    return !text.empty() && text.size() <= kMaxAccountNumberDigits &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<PageText> NickToNumber(const PageText &page, const PageText &nick) {
    const auto rest = afterMarker(page);
    if (!rest)
        return std::nullopt;
    const std::size_t q = FindText(" " + nick + PageText(kHeadingEnd), *rest);
    if (q == 0)
        return std::nullopt;
    return PageText(rest->substr(0, q - 1));
}

std::optional<PageText> NumberToNick(const PageText &page) {
    auto rest = afterMarker(page);
    if (!rest)
        return std::nullopt;
    const std::size_t space = FindText(" ", *rest);
    if (space == 0)
        return std::nullopt;
    rest->remove_prefix(space);
    if (const std::size_t end = FindText(kHeadingEnd, *rest); end > 0)
        *rest = rest->substr(0, end - 1);
    return PageText(*rest);
}

std::optional<PageText> LookupNumberByNick(const Fetcher &fetch, const TextSource &nick) {
    const PageText page = fetch(WallByNickAddress(nick()));
    return NickToNumber(page, nick());
}

std::optional<PageText> LookupNickByNumber(const Fetcher &fetch, const TextSource &number) {
    const PageText page = fetch(WallByNumberAddress(number()));
    return NumberToNick(page);
}

} // namespace korvex
