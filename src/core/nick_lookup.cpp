#include "core/nick_lookup.h"

#include "core/cp1251.h"
#include "core/site_addresses.h"

namespace korvex {
namespace {

const PageText &headingMarker() {
    static const PageText marker = Utf8ToCp1251("<h1>Стена пользователя");
    return marker;
}

constexpr std::string_view kHeadingEnd = "</h1>";
constexpr long long kSeparatorBytes = 2;

// The page after the heading marker and its two separator bytes, or nothing without a marker.
std::optional<PageText> afterMarker(const PageText &page) {
    const std::size_t p = FindText(headingMarker(), page);
    if (p == 0)
        return std::nullopt;
    PageText rest = page;
    DropLeading(rest, static_cast<long long>(p + headingMarker().size() - 1) + kSeparatorBytes);
    return rest;
}

} // namespace

bool IsAccountNumber(std::string_view text) {
    return !text.empty() && text.size() <= kMaxAccountNumberDigits &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<PageText> NickToNumber(const PageText &page, const PageText &nick) {
    auto rest = afterMarker(page);
    if (!rest)
        return std::nullopt;
    const std::size_t q = FindText(" " + nick + PageText(kHeadingEnd), *rest);
    if (q == 0)
        return std::nullopt;
    CutAt(*rest, static_cast<long long>(q));
    return rest;
}

std::optional<PageText> NumberToNick(const PageText &page) {
    auto rest = afterMarker(page);
    if (!rest)
        return std::nullopt;
    const std::size_t space = FindText(" ", *rest);
    if (space == 0)
        return std::nullopt;
    DropLeading(*rest, static_cast<long long>(space));
    CutAt(*rest, static_cast<long long>(FindText(kHeadingEnd, *rest)));
    return rest;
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
