#pragma once
#include "core/watch_policy.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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
    std::chrono::seconds Interval() const { return interval_; }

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

/// Lets one round run at a time; a round asked for while another runs is refused, not queued.
class RoundGate {
  public:
    /// Holds the gate while alive when owns() is true.
    class Pass {
      public:
        explicit Pass(RoundGate &gate) : lock_(gate.mutex_, std::try_to_lock) {}
        bool owns() const { return lock_.owns_lock(); }

      private:
        std::unique_lock<std::mutex> lock_;
    };

  private:
    std::mutex mutex_;
};

} // namespace korvex
