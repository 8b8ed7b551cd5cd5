/*
 * Decides when the states on show have grown too old, and keeps the last observed state of each
 * nick. A successful round's state is compared against it to give a came-on-line or went-off-line
 * change.
 */
#include "core/watch_gap.h"

namespace korvex {

std::optional<UnixTime> StaleSince(std::optional<UnixTime> lastRound, UnixTime startedAt, UnixTime now,
                                   UnixTime intervalSeconds) {
    const UnixTime since = lastRound.value_or(startedAt);
    // With an interval of 300 and a grace of 10, a round at 1000 stays fresh while now is at most
    // 1610.
    if (now - since > 2 * intervalSeconds + kStaleGraceSeconds)
        return since;
    return std::nullopt;
}

PresenceChange ObservedPresence::Observe(const PageText &nick, const NickState &state) {
    const auto it = last_.find(nick);
    // A nick seen for the first time is only stored; there is nothing earlier to compare it with.
    if (it == last_.end()) {
        last_.emplace(nick, state);
        return PresenceChange::None;
    }
    const bool wasOnline = it->second.state == WatchState::Online;
    const bool isOnline = state.state == WatchState::Online;
    it->second = state;
    if (isOnline && !wasOnline)
        return PresenceChange::CameOnline;
    if (wasOnline && !isOnline)
        return PresenceChange::WentOffline;
    return PresenceChange::None;
}

void ObservedPresence::Assume(const PageText &nick, const NickState &state) {
    // try_emplace leaves an already observed state as it is.
    last_.try_emplace(nick, state);
}

void ObservedPresence::Forget(const PageText &nick) {
    last_.erase(nick);
}

} // namespace korvex
