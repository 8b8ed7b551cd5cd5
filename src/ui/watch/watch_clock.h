#pragma once
// The watch service's sense of time: the wall clock its rounds are stored at and the single-shot
// timers that space them. The program runs on the real clocks; tests hand it a fake one they move
// themselves, so rounds an interval apart cost no real waiting.
#include "core/watch_round.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace korvex::ui {

/// A single-shot timer on a WatchClock: fires once, on the thread it was made on, no earlier than
/// the delay it was started with after the start, on the clock's steady time.
class WatchTimer {
  public:
    virtual ~WatchTimer() = default;
    /// Starts it again from now when it is running.
    virtual void Start(std::chrono::milliseconds delay) = 0;
    virtual void Stop() = 0;
    virtual bool Active() const = 0;
    /// Time left before it fires; zero when not running.
    virtual std::chrono::milliseconds Remaining() const = 0;
};

class WatchClock {
  public:
    virtual ~WatchClock() = default;
    /// Seconds since the epoch, UTC; may be read from any thread.
    virtual UnixTime Now() const = 0;
    /// Steady time on this clock, from an origin of its own; may be read from any thread.
    virtual std::chrono::milliseconds Steady() const = 0;
    /// A timer that runs fired on context's thread; it dies with the returned object.
    virtual std::unique_ptr<WatchTimer> MakeTimer(QObject *context, std::function<void()> fired) = 0;
};

/// The system's clocks: NowUtc() and the steady clock, with precise QTimers.
WatchClock &RealWatchClock();

/// A clock that stands still until told to move. Its wall clock starts at the real one's now.
/// Timers fire in the order they are due, inside Advance, on the caller's thread.
class FakeWatchClock final : public WatchClock {
  public:
    FakeWatchClock();
    ~FakeWatchClock() override;

    UnixTime Now() const override;
    std::chrono::milliseconds Steady() const override;
    std::unique_ptr<WatchTimer> MakeTimer(QObject *context, std::function<void()> fired) override;

    /// Moves both clocks on by span, firing every timer that falls due on the way at its own time.
    void Advance(std::chrono::milliseconds span);
    /// Time until the next running timer fires; negative when none runs.
    std::chrono::milliseconds NextDue() const;

  private:
    class Timer;
    UnixTime wallStart_;
    std::atomic<std::int64_t> steadyMs_{0};
    std::uint64_t starts_ = 0;
    std::vector<Timer *> timers_;
};

} // namespace korvex::ui
