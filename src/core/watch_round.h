#pragma once
#include "core/page_reading.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

namespace korvex {

namespace http {
class HttpClient;
}

/// Seconds since 1970-01-01 UTC.
using UnixTime = std::int64_t;

/// A wall is asked again this long after its last fetch for a member already seen on the site.
inline constexpr UnixTime kWallRecheckSeconds = 24 * 60 * 60;
/// ... and this long after it for a nick the site did not know, so that a member made later shows up.
inline constexpr UnixTime kUnknownRecheckSeconds = 60 * 60;

enum class WatchState { Online, Offline, Blocked, Unknown };

/// "online", "offline", "blocked", "unknown".
std::string_view StateName(WatchState state);
/// The inverse of StateName; nothing for any other text.
std::optional<WatchState> StateFromName(std::string_view name);

/// One member's state; activity (Windows-1251) is set only for Online.
struct NickState {
    WatchState state = WatchState::Unknown;
    PageText activity;
    bool operator==(const NickState &) const = default;
};

/// The text the status check shows for this state (Windows-1251): the activity when on-line.
PageText StatusText(const NickState &state);

/// A watched nick and what its wall said the last time it was fetched.
struct WatchedMember {
    PageText nick;                  // Windows-1251
    std::optional<PageText> number; // from the wall heading; unset until the member was seen on the site
    std::optional<UnixTime> wallCheckedAt; // last wall fetch
    bool blocked = false;                  // what that wall said
    bool operator==(const WatchedMember &) const = default;
};

/// What one round found, in the order of the members given.
struct RoundResult {
    UnixTime time =
        0; // when the on-line list arrived, which the states are of (the round's start without members)
    std::vector<WatchedMember> members; // updated number, wall time and blocked flag
    std::vector<NickState> states;      // one per member
    int requests = 0;                   // pages fetched
};

/// The current time as UnixTime.
UnixTime NowUtc();

/// Whether the member's wall must be fetched in a round at time now.
bool WallDue(const WatchedMember &member, UnixTime now);

/// The wall clock a round reads when its list page has arrived.
using WallClock = std::function<UnixTime()>;

/// One round begun at now: the walls that are due, then the on-line list once (nothing at all for no
/// members); the round's time is clock() when the list has arrived, however long the site took. A fetch
/// failure propagates as http::FetchError and the round then counts as failed as a whole.
RoundResult RunWatchRound(const Fetcher &fetch, const std::vector<WatchedMember> &members, UnixTime now,
                          const WallClock &clock = NowUtc);

/// The same round through client (its own connection and cookies; cancel it with client.Cancel()).
RoundResult RunWatchRound(http::HttpClient &client, const std::vector<WatchedMember> &members, UnixTime now,
                          const WallClock &clock = NowUtc);

/// Fetches through client for one round: the client's fetchDeadline, counted from this call, bounds
/// all the round's fetches together, so a site that drips can hold a round up no longer than that.
Fetcher RoundFetcher(http::HttpClient &client, std::stop_token stop = {});

/// What the walls of some members said, without the on-line list.
struct WallCheck {
    std::vector<WatchedMember> members;           // updated number, wall time and blocked flag
    std::vector<std::optional<NickState>> states; // set where the wall alone decides (unknown, blocked)
    int requests = 0;
};

/// Fetches the wall of each member now, whatever WallDue says: a member just added is known at once
/// to exist or to be blocked; whether it is on-line is left to a round's list.
WallCheck CheckWalls(const Fetcher &fetch, const std::vector<WatchedMember> &members, UnixTime now);
WallCheck CheckWalls(http::HttpClient &client, const std::vector<WatchedMember> &members, UnixTime now);

/// "2026-12-16T04:31:00Z".
std::string FormatUtc(UnixTime time);

} // namespace korvex
