#pragma once
#include "core/page_reading.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvex {

/// The most digits an account number may have.
inline constexpr std::size_t kMaxAccountNumberDigits = 20;

/// 1 to kMaxAccountNumberDigits ASCII digits: the only account numbers the watch list reads or keeps,
/// so a wall cannot make it hold a field of any size.
bool IsAccountNumber(std::string_view text);

/// The account number from a wall page's heading "<h1>Стена пользователя" ?? NUMBER " " NICK "</h1>".
/// No result when the heading or " " + nick + "</h1>" is missing.
std::optional<PageText> NickToNumber(const PageText &page, const PageText &nick);

/// The nick from a wall page's heading: what stands between the number's space and "</h1>".
/// No result when the heading or the space after the number is missing.
std::optional<PageText> NumberToNick(const PageText &page);

/// Fetches the wall of nick and cuts the number; nick is read before the fetch and again after it.
std::optional<PageText> LookupNumberByNick(const Fetcher &fetch, const TextSource &nick);

/// Fetches the wall of number and cuts the nick.
std::optional<PageText> LookupNickByNumber(const Fetcher &fetch, const TextSource &number);

} // namespace korvex
