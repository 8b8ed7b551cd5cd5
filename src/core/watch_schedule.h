#pragma once
#include "core/watch_policy.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace korvex {

/// The shortest interval allowed for host.
std::chrono::seconds MinWatchInterval(std::string_view host);

/// Whether interval lies within the limits for host.
bool WatchIntervalAllowed(std::chrono::seconds interval, std::string_view host);

/// When the next round is due: the interval plus up to 10% at random, doubled after each
/// failure in a row (capped), back to the interval after a success. Not thread-safe.
class WatchSchedule {
  public:
    /// random01 returns a number in [0, 1); the default draws from a seeded generator.
    explicit WatchSchedule(std::chrono::seconds interval = kDefaultWatchInterval,
                           std::function<double()> random01 = {});

    /// Takes effect from the next delay; the caller keeps it within the limits.
    void SetInterval(std::chrono::seconds interval);

    /// The wait before the next round after a round that succeeded.
    std::chrono::milliseconds AfterSuccess();
    /// The wait before the next round after a round that failed.
    std::chrono::milliseconds AfterFailure();

    /// Failed rounds since the last success.
    int Failures() const { return failures_; }

  private:
    std::chrono::milliseconds withJitter(std::chrono::seconds base);

    std::chrono::seconds interval_;
    std::function<double()> random01_;
    int failures_ = 0;
};

/// How long after the start the first round waits: until the interval since the file's last round has
/// passed, at most one interval; a last round more than kFutureRoundSlack ahead of now is taken as
/// long ago (written under a clock that was fast), so it is due at once.
std::chrono::milliseconds FirstRoundDelay(std::optional<std::int64_t> lastRound, std::int64_t now,
                                          std::chrono::seconds interval);

/// A stored time further ahead of the wall clock than this is a clock that was wrong, not a watcher
/// that read the clock a moment later.
inline constexpr std::int64_t kFutureRoundSlack = 60;

/// A wall clock this many intervals (and at least kFutureRoundSlack) behind the latest stored round, for
/// two rounds in a row, is believed: the stored rounds ahead of it were written under a clock that was
/// wrong. A shorter step back is a clock set back a little, and the rounds are kept in their order.
inline constexpr std::int64_t kBelievedBehindIntervals = 3;

/// The times one watcher stores its rounds at. While the wall clock is at or past the latest stored
/// round, its time. A little behind it (a clock set back a little), the latest stored time advanced by
/// the real time passed on the steady clock since this watcher's last stored round, and at least a second
/// after the latest, so the rounds keep their order and their length. Far behind it (see
/// kBelievedBehindIntervals), or behind by more than kFutureRoundSlack at this watcher's first round (a
/// file written under a clock that was fast), the wall clock's time again: the caller closes the watched
/// stretch at the latest stored round, and the time between is not observed.
class RoundTimes {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    std::int64_t StoredTime(std::int64_t wallNow, std::optional<std::int64_t> latestStored,
                            SteadyTime steadyNow, std::chrono::seconds interval = kDefaultWatchInterval);

  private:
    // A stored time and when it was, on the steady clock; moved only when a time was not derived from it,
    // so its rounding never adds up.
    struct Anchor {
        std::int64_t time;
        SteadyTime at;
    };
    std::optional<Anchor> anchor_;
    int farBehind_ = 0; // rounds in a row that found the wall clock far behind
};

/// Who took the file's next round and when (the wall-clock second it wrote).
struct RoundClaim {
    std::int64_t at = 0;
    std::uint64_t claimer = 0;
};

/// Whether a stored claim still stands, for one watcher. Its own claim holds for an interval on its
/// steady clock; another's for an interval after its time on the wall clock, or, when it lies ahead of
/// the clock by up to an interval, for an interval from when this watcher first saw it; further ahead
/// not at all. So a stamp from the future never blocks a round for more than an interval.
class ClaimJudge {
  public:
    /// A random non-zero number to tell this watcher's claims from others'.
    static std::uint64_t NewClaimer();

    using SteadyTime = std::chrono::steady_clock::time_point;
    explicit ClaimJudge(std::uint64_t self) : self_(self) {}
    std::uint64_t Self() const { return self_; }

    bool Holds(const RoundClaim &claim, std::int64_t wallNow, SteadyTime steadyNow,
               std::chrono::seconds interval);
    /// This watcher wrote a claim at wall-clock second at.
    void Claimed(std::int64_t at, SteadyTime steadyNow);

  private:
    struct Seen {
        RoundClaim claim;
        SteadyTime at;
    };
    std::uint64_t self_;
    std::optional<Seen> own_;
    std::optional<Seen> ahead_; // another's claim ahead of the clock, when first seen
};

} // namespace korvex
