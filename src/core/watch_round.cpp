/*
 * Runs one watch round. For each member whose wall is due, it fetches the wall and updates the
 * member's number, blocked flag and check time. It then fetches the on-line list once and derives
 * each member's state from the wall reading and the list. WallDue lets wall results carry over
 * between rounds, so a round costs one request plus one for each due wall. The file also holds the
 * state names, a fetcher with one deadline for a whole round, a wall-only check, and UTC time with
 * its ISO text.
 */
#include "core/watch_round.h"

#include "core/http/client.h"
#include "core/nick_lookup.h"
#include "core/online_list.h"
#include "core/site_addresses.h"
#include "core/status_check.h"

#include <chrono>
#include <ctime>

namespace korvex {

using http::HttpClient;
namespace {

// What one wall page said of its member.
enum class WallReading { NoMember, Member, Blocked };

// One wall page answers both questions the status check asks of its two. A heading whose number is
// not an account number is not understood: nothing of it is stored and the wall stays due, but the
// member exists for this round.
WallReading readWall(WatchedMember &member, const PageText &wall, UnixTime now) {
    // As in CheckStatus, a missing heading means there is no such member. The number and blocked
    // flag are cleared and the check is dated, so the next check waits kUnknownRecheckSeconds.
    if (FindText(member.nick + PageText(status_marks::kHeadingEnd), wall) == 0) {
        member.wallCheckedAt = now;
        member.number.reset();
        member.blocked = false;
        return WallReading::NoMember;
    }
    const bool blocked = FindText(status_marks::Blocked(), wall) > 0;
    std::optional<PageText> number = NickToNumber(wall, member.nick);
    // Only an understood account number updates the member. Otherwise wallCheckedAt is left as it
    // was, so the wall stays due.
    if (number && IsAccountNumber(*number)) {
        member.wallCheckedAt = now;
        member.number = std::move(number);
        member.blocked = blocked;
    }
    // The blocked mark counts for this round even when the number was not understood.
    return blocked ? WallReading::Blocked : WallReading::Member;
}

// What is known of a member whose wall was not fetched in this round.
WallReading storedReading(const WatchedMember &member) {
    // A member with no stored number counts as not existing.
    if (!member.number)
        return WallReading::NoMember;
    return member.blocked ? WallReading::Blocked : WallReading::Member;
}

} // namespace

std::string_view StateName(WatchState state) {
    switch (state) {
    case WatchState::Online:
        return "online";
    case WatchState::Offline:
        return "offline";
    case WatchState::Blocked:
        return "blocked";
    case WatchState::Unknown:
        break;
    }
    return "unknown";
}

std::optional<WatchState> StateFromName(std::string_view name) {
    for (const WatchState s :
         {WatchState::Online, WatchState::Offline, WatchState::Blocked, WatchState::Unknown})
        if (StateName(s) == name)
            return s;
    return std::nullopt;
}

PageText StatusText(const NickState &state) {
    switch (state.state) {
    case WatchState::Online:
        return state.activity;
    case WatchState::Offline:
        return status_texts::Offline();
    case WatchState::Blocked:
        return status_texts::Blocked();
    case WatchState::Unknown:
        break;
    }
    // Unknown, and any out-of-range value, reads as not existing.
    return status_texts::NoSuchMember();
}

bool WallDue(const WatchedMember &member, UnixTime now) {
    // A wall never checked is always due. Otherwise a member with a number waits
    // kWallRecheckSeconds and one without waits kUnknownRecheckSeconds.
    if (!member.wallCheckedAt)
        return true;
    // A clock set back also asks again rather than trusting a wall from the future.
    return now < *member.wallCheckedAt ||
           now - *member.wallCheckedAt >= (member.number ? kWallRecheckSeconds : kUnknownRecheckSeconds);
}

RoundResult RunWatchRound(const Fetcher &fetch, const std::vector<WatchedMember> &members, UnixTime now,
                          const WallClock &clock) {
    RoundResult round;
    round.time = now;
    // round.members is a copy that the wall readings update, and the updates reach the caller
    // through the result.
    round.members = members;
    // With nothing to watch, no request is made, not even for the list.
    if (members.empty())
        return round;

    std::vector<WallReading> readings;
    readings.reserve(members.size());
    for (WatchedMember &member : round.members) {
        // readings holds one entry per member, in member order, and the state loop below indexes
        // it by i.
        if (!WallDue(member, now)) {
            readings.push_back(storedReading(member));
            continue;
        }
        const PageText wall = fetch(WallByNickAddress(member.nick));
        ++round.requests;
        readings.push_back(readWall(member, wall, now));
    }

    // The list is fetched once, after all walls, and serves every member.
    const PageText list = fetch(OnlineListAddress());
    ++round.requests;
    // The states are the list's as it arrived: a round that hung in connect for a minute must not date
    // them back to its start.
    round.time = clock ? clock() : now;
    std::vector<PageText> nicks;
    nicks.reserve(members.size());
    for (const WatchedMember &member : round.members)
        nicks.push_back(member.nick);
    // The activities are indexed like nicks, and so like round.members; an entry is empty when
    // that nick is not in the list.
    const std::vector<std::optional<PageText>> activities = OnlineActivities(list, nicks);

    round.states.reserve(members.size());
    for (std::size_t i = 0; i < round.members.size(); ++i) {
        NickState state;
        // The wall reading decides first, so a missing or blocked member is not looked up in the
        // list even if it appears there.
        if (readings[i] == WallReading::NoMember)
            state.state = WatchState::Unknown;
        else if (readings[i] == WallReading::Blocked)
            state.state = WatchState::Blocked;
        else if (activities[i])
            state = {WatchState::Online, *activities[i]};
        else
            state.state = WatchState::Offline;

        round.states.push_back(std::move(state));
    }
    return round;
}

RoundResult RunWatchRound(HttpClient &client, const std::vector<WatchedMember> &members, UnixTime now,
                          const WallClock &clock) {
    // The fetcher's deadline starts when it is made here, at the start of the round.
    return RunWatchRound(RoundFetcher(client), members, now, clock);
}

Fetcher RoundFetcher(HttpClient &client, std::stop_token stop) {
    const std::chrono::milliseconds total = client.settings().fetchDeadline;
    // One deadline covers every fetch of the round; a fetchDeadline of zero or less means no
    // deadline.
    const auto until = total.count() > 0 ? std::chrono::steady_clock::now() + total
                                         : std::chrono::steady_clock::time_point::max();
    // The lambda holds client by reference, so the client must outlive the fetcher.
    return [&client, stop = std::move(stop), until](const std::string &address) {
        return client.Get(address, stop, until);
    };
}

WallCheck CheckWalls(const Fetcher &fetch, const std::vector<WatchedMember> &members, UnixTime now) {
    WallCheck check;
    check.members = members;
    for (WatchedMember &member : check.members) {
        // Every wall is fetched here, whether it is due or not.
        const WallReading reading = readWall(member, fetch(WallByNickAddress(member.nick)), now);
        ++check.requests;
        // A member that exists and is not blocked gets no state, because only the list could say
        // whether it is on-line.
        if (reading == WallReading::NoMember)
            check.states.push_back(NickState{WatchState::Unknown, {}});
        else if (reading == WallReading::Blocked)
            check.states.push_back(NickState{WatchState::Blocked, {}});
        else
            check.states.push_back(std::nullopt);
    }
    return check;
}

WallCheck CheckWalls(HttpClient &client, const std::vector<WatchedMember> &members, UnixTime now) {
    // Walls here go through FetchPage rather than RoundFetcher.
    const Fetcher fetch = [&client](const std::string &address) { return FetchPage(client, address); };
    return CheckWalls(fetch, members, now);
}

UnixTime NowUtc() {
    // Whole seconds since the Unix epoch, truncated.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FormatUtc(UnixTime time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    // For a four-digit year the text is 20 bytes, well within the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace korvex
