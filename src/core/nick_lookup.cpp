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

// Where a cut lies in its page.
struct Cut {
    std::size_t start = 0;
    std::size_t length = 0;
};

// Where the page goes on after the heading marker and its two separator bytes, or nothing without a
// marker.
std::optional<std::size_t> afterMarker(std::string_view page) {
    const std::size_t p = FindText(headingMarker(), page);
    if (p == 0)
        return std::nullopt;
    return std::min(p - 1 + headingMarker().size() + kSeparatorBytes, page.size());
}

std::optional<Cut> numberCut(std::string_view page, const PageText &nick) {
    const auto start = afterMarker(page);
    if (!start)
        return std::nullopt;
    const std::size_t q = FindText(" " + nick + PageText(kHeadingEnd), page.substr(*start));
    if (q == 0)
        return std::nullopt;
    return Cut{*start, q - 1};
}

std::optional<Cut> nickCut(std::string_view page) {
    auto start = afterMarker(page);
    if (!start)
        return std::nullopt;
    const std::size_t space = FindText(" ", page.substr(*start));
    if (space == 0)
        return std::nullopt;
    const std::string_view rest = page.substr(*start + space);
    const std::size_t end = FindText(kHeadingEnd, rest);
    return Cut{*start + space, end > 0 ? end - 1 : rest.size()};
}

// The cut made of the page itself: a wall may be tens of MiB, and a fresh buffer that big costs the
// window's thread its page faults.
PageText cutOut(PageText page, Cut cut) {
    page.erase(0, cut.start);
    page.resize(cut.length);
    return page;
}

} // namespace

bool IsAccountNumber(std::string_view text) {
    return !text.empty() && text.size() <= kMaxAccountNumberDigits &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<PageText> NickToNumber(const PageText &page, const PageText &nick) {
    const auto cut = numberCut(page, nick);
    if (!cut)
        return std::nullopt;
    return page.substr(cut->start, cut->length);
}

std::optional<PageText> NumberToNick(const PageText &page) {
    const auto cut = nickCut(page);
    if (!cut)
        return std::nullopt;
    return page.substr(cut->start, cut->length);
}

std::optional<PageText> LookupNumberByNick(const Fetcher &fetch, const TextSource &nick) {
    PageText page = fetch(WallByNickAddress(nick()));
    const auto cut = numberCut(page, nick());
    if (!cut)
        return std::nullopt;
    return cutOut(std::move(page), *cut);
}

std::optional<PageText> LookupNickByNumber(const Fetcher &fetch, const TextSource &number) {
    PageText page = fetch(WallByNumberAddress(number()));
    const auto cut = nickCut(page);
    if (!cut)
        return std::nullopt;
    return cutOut(std::move(page), *cut);
}

} // namespace korvex
