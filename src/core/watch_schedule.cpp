#include "core/watch_schedule.h"

#include "core/http_resolver.h"

#include <algorithm>
#include <random>

namespace korvex {

std::chrono::seconds MinWatchInterval(std::string_view host) {
    return IsLocalSite(host) ? kMinLocalWatchInterval : kMinWatchInterval;
}

bool WatchIntervalAllowed(std::chrono::seconds interval, std::string_view host) {
    return interval >= MinWatchInterval(host) && interval <= kMaxWatchInterval;
}

WatchSchedule::WatchSchedule(std::chrono::seconds interval, std::function<double()> random01)
    : interval_(interval), random01_(std::move(random01)) {
    if (!random01_) {
        random01_ = [engine = std::mt19937_64(std::random_device{}()),
                     share = std::uniform_real_distribution<double>(0.0, 1.0)]() mutable {
            return share(engine);
        };
    }
}

void WatchSchedule::SetInterval(std::chrono::seconds interval) {
    interval_ = interval;
}

std::chrono::milliseconds WatchSchedule::withJitter(std::chrono::seconds base) {
    const double share = std::clamp(random01_(), 0.0, 1.0);
    const auto extra = std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(std::chrono::milliseconds(base).count()) * 0.1 * share));
    return std::chrono::milliseconds(base) + extra;
}

std::chrono::milliseconds WatchSchedule::AfterSuccess() {
    failures_ = 0;
    return withJitter(interval_);
}

std::chrono::milliseconds WatchSchedule::AfterFailure() {
    ++failures_;
    std::chrono::seconds backoff = interval_;
    for (int i = 0; i < failures_ && backoff < kMaxBackoff; ++i)
        backoff *= 2;
    // A long interval is never shortened by the cap.
    return withJitter(std::max(interval_, std::min(backoff, kMaxBackoff)));
}

} // namespace korvex
