/*
 * Provides the real and the fake WatchClock. RealTimer wraps a single-shot precise QTimer and a
 * QDeadlineTimer; the deadline decides when it fires. FakeWatchClock keeps steady time as a
 * millisecond counter, and its wall time follows that counter from the real time at construction.
 * Its timers enter the clock's list when made and leave it when destroyed. Advance repeatedly
 * picks the running timer with the earliest (due, start order) that falls within the span, moves
 * time to it and fires it.
 */
#include "ui/watch/watch_clock.h"

#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <utility>

namespace korvex::ui {

namespace {

// A QTimer may come a little early and holds at most INT_MAX ms; the deadline decides.
class RealTimer final : public WatchTimer {
  public:
    RealTimer(QObject *context, std::function<void()> fired) : fired_(std::move(fired)) {
        timer_ = new QTimer(context);
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, [this] {
            // An early timeout re-arms for what is left; this also chains delays longer than
            // INT_MAX ms, about 24.8 days, into several arms.
            if (const qint64 left = due_.remainingTime(); left > 0) {
                Arm(left);
                return;
            }
            fired_();
        });
    }
    ~RealTimer() override { delete timer_; }
    void Start(std::chrono::milliseconds delay) override {
        // A negative delay counts as 0 and fires at the next turn of the event loop.
        due_ = QDeadlineTimer(std::max<qint64>(delay.count(), 0), Qt::PreciseTimer);
        Arm(delay.count());
    }
    void Stop() override { timer_->stop(); }
    bool Active() const override { return timer_->isActive(); }
    std::chrono::milliseconds Remaining() const override {
        // This reads the deadline, not the QTimer, so a chained arm still reports the whole time
        // left.
        return timer_->isActive() ? std::chrono::milliseconds(due_.remainingTime())
                                  : std::chrono::milliseconds(0);
    }

  private:
    void Arm(qint64 ms) { timer_->start(static_cast<int>(std::clamp<qint64>(ms, 0, INT_MAX))); }
    QTimer *timer_;
    QDeadlineTimer due_;
    std::function<void()> fired_;
};

class RealClock final : public WatchClock {
  public:
    UnixTime Now() const override { return NowUtc(); }
    std::chrono::milliseconds Steady() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    std::unique_ptr<WatchTimer> MakeTimer(QObject *context, std::function<void()> fired) override {
        return std::make_unique<RealTimer>(context, std::move(fired));
    }
};

} // namespace

WatchClock &RealWatchClock() {
    // A function-local static, so every caller shares one clock, made on the first call.
    static RealClock clock;
    return clock;
}

class FakeWatchClock::Timer final : public WatchTimer {
  public:
    Timer(FakeWatchClock &clock, std::function<void()> fired) : clock_(clock), fired_(std::move(fired)) {
        clock_.timers_.push_back(this);
    }
    // Leaving the list on destruction lets a callback destroy timers while Advance is running.
    ~Timer() override { std::erase(clock_.timers_, this); }
    void Start(std::chrono::milliseconds delay) override {
        due_ = clock_.steadyMs_ + std::max<std::int64_t>(delay.count(), 0);
        active_ = true;
        // Restarting a timer gives it a new, higher order, so it fires after others started
        // earlier and due at the same time.
        order_ = ++clock_.starts_;
    }
    void Stop() override { active_ = false; }
    bool Active() const override { return active_; }
    std::chrono::milliseconds Remaining() const override {
        return std::chrono::milliseconds(active_ ? std::max<std::int64_t>(due_ - clock_.steadyMs_, 0) : 0);
    }

    FakeWatchClock &clock_;
    std::function<void()> fired_;
    std::int64_t due_ = 0;
    std::uint64_t order_ = 0; // timers due at the same time fire in the order they were started
    bool active_ = false;
};

FakeWatchClock::FakeWatchClock() : wallStart_(NowUtc()) {}
FakeWatchClock::~FakeWatchClock() = default;

UnixTime FakeWatchClock::Now() const {
    // Wall time advances in whole seconds: at 1999 ms it still reads wallStart_ + 1.
    return wallStart_ + steadyMs_ / 1000;
}

std::chrono::milliseconds FakeWatchClock::Steady() const {
    return std::chrono::milliseconds(steadyMs_.load());
}

std::unique_ptr<WatchTimer> FakeWatchClock::MakeTimer(QObject *, std::function<void()> fired) {
    return std::make_unique<Timer>(*this, std::move(fired));
}

void FakeWatchClock::Advance(std::chrono::milliseconds span) {
    // A negative span counts as zero, so time never goes back.
    const std::int64_t end = steadyMs_ + std::max<std::int64_t>(span.count(), 0);
    for (;;) {
        Timer *next = nullptr;
        // The list is scanned afresh after every firing because a callback may add, restart or
        // remove timers.
        for (Timer *timer : timers_)
            if (timer->active_ && timer->due_ <= end &&
                (!next || std::pair(timer->due_, timer->order_) < std::pair(next->due_, next->order_)))
                next = timer;
        if (!next)
            break;
        // max keeps steady time from going back for a timer already due at the current time.
        steadyMs_ = std::max<std::int64_t>(steadyMs_, next->due_);
        // Cleared before the call, so a callback that restarts this timer leaves it running.
        next->active_ = false;
        next->fired_(); // may start, stop or destroy timers, this one too
    }
    steadyMs_ = end;
}

std::chrono::milliseconds FakeWatchClock::NextDue() const {
    std::int64_t next = -1;
    for (const Timer *timer : timers_)
        if (timer->active_ && (next < 0 || timer->due_ - steadyMs_ < next))
            next = timer->due_ - steadyMs_;
    // A timer is never due before the current time, so any running timer gives 0 or more; -1 means
    // none is running.
    return std::chrono::milliseconds(next);
}

} // namespace korvex::ui
