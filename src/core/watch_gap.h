#pragma once
#include "core/watch_round.h"

#include <map>
#include <optional>

namespace korvex {

/// Past two intervals the states shown may wait this much longer for a round before they count as old.
inline constexpr UnixTime kStaleGraceSeconds = 10;

/// Since when nothing is known, when the states at hand are too old to be shown as now: the last
/// successful round (by any watcher of the file) is older than twice the interval plus
/// kStaleGraceSeconds. Without any round the watching counts from startedAt. Unset while fresh.
std::optional<UnixTime> StaleSince(std::optional<UnixTime> lastRound, UnixTime startedAt, UnixTime now,
                                   UnixTime intervalSeconds);

/// What a newly observed state means to the user.
enum class PresenceChange { None, CameOnline, WentOffline };

/// The last state observed of each member, the one announcements are made against. The states a
/// window shows while rounds fail are not observations, so a member who came and went within a gap
/// announces nothing, and one whose state did change announces it once.
class ObservedPresence {
  public:
    /// Takes the state a successful round saw; the first state of a nick announces nothing.
    PresenceChange Observe(const PageText &nick, const NickState &state);
    /// Takes nick's state from before this run, unless one was observed already; announces nothing.
    void Assume(const PageText &nick, const NickState &state);
    void Forget(const PageText &nick);

  private:
    std::map<PageText, NickState> last_;
};

} // namespace korvex
