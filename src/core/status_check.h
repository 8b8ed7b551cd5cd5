#pragma once
#include "page_reading.h"

namespace korvex {

enum class StatusOutcome { NoSuchMember, Blocked, Offline, Activity };

struct StatusAnswer {
    StatusOutcome outcome;
    PageText text; // Windows-1251, what the answer field shows
};

/// What the member named by nick is doing on the site: two wall fetches and the on-line list.
/// nick is read again at each step; fetch failures propagate as FetchError.
StatusAnswer CheckStatus(const Fetcher &fetch, const TextSource &nick);

/// Fixed texts of the check, Windows-1251.
namespace status_texts {
const PageText &Waiting();
const PageText &NoSuchMember();
const PageText &Blocked();
const PageText &Offline();
} // namespace status_texts

} // namespace korvex
