/*
 * Works out when watch rounds run and which wall-clock seconds they are stored under.
 * WatchSchedule turns the interval into each wait, adding up to a tenth at random and doubling
 * after failures in a row, while FirstRoundDelay sets the first wait from the file's last round.
 * RoundTimes keeps stored round times in order across a wall clock set back, by way of a
 * steady-clock anchor, and ClaimJudge decides whether a claim on the file's next round still
 * stands.
 */
#include "core/watch_schedule.h"

#include "core/http/resolver.h"

#include <algorithm>
#include <random>

namespace korvex {

using http::IsLocalSite;

std::chrono::seconds MinWatchInterval(std::string_view host) {
    return IsLocalSite(host) ? kMinLocalWatchInterval : kMinWatchInterval;
}

bool WatchIntervalAllowed(std::chrono::seconds interval, std::string_view host) {
    return interval >= MinWatchInterval(host) && interval <= kMaxWatchInterval;
}

WatchSchedule::WatchSchedule(std::chrono::seconds interval, std::function<double()> random01)
    : interval_(interval), random01_(std::move(random01)) {
    if (!random01_) {
        // Seeded once from random_device; the engine and the distribution live in the mutable
        // lambda, so each call advances the same state.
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
    // The clamp bounds an injected random01 that strays. For example, base 600 s and share 0.5
    // give 600000 + 30000 = 630000 ms.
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
    // Doubling stops once the cap is reached, so a long run of failures ends the loop early. With
    // an interval of 60 s, the third failure gives 480 s, unless the cap is lower.
    for (int i = 0; i < failures_ && backoff < kMaxBackoff; ++i)
        backoff *= 2;
    // A long interval is never shortened by the cap.
    return withJitter(std::max(interval_, std::min(backoff, kMaxBackoff)));
}

std::chrono::milliseconds FirstRoundDelay(std::optional<std::int64_t> lastRound, std::int64_t now,
                                          std::chrono::seconds interval) {
    // With no last round, or one more than 60 s ahead of now, the round runs at once.
    if (!lastRound || *lastRound - now > kFutureRoundSlack)
        return std::chrono::milliseconds(0);
    // Last round 1000, interval 600 and now 1200 leave 400 s. A now up to 60 s before the last
    // round would give more than an interval, and the clamp caps that at 600.
    const std::int64_t left =
        std::clamp<std::int64_t>(*lastRound + interval.count() - now, 0, interval.count());
    return std::chrono::seconds(left);
}

std::int64_t RoundTimes::StoredTime(std::int64_t wallNow, std::optional<std::int64_t> latestStored,
                                    SteadyTime steadyNow, std::chrono::seconds interval) {
    const auto believe = [&] {
        farBehind_ = 0;
        anchor_ = Anchor{wallNow, steadyNow};
        return wallNow;
    };
    if (!latestStored || wallNow >= *latestStored)
        return believe();
    const std::int64_t behind = *latestStored - wallNow;
    // At this watcher's first round there is no anchor yet, and a stored time over 60 s ahead
    // means a file written under a fast clock.
    if (!anchor_ && behind > kFutureRoundSlack)
        return believe();
    // A far-behind clock is believed only on the second call in a row; a single one keeps the
    // stored order.
    if (behind > std::max(kBelievedBehindIntervals * interval.count(), kFutureRoundSlack)) {
        if (++farBehind_ >= 2)
            return believe();
    } else {
        farBehind_ = 0;
    }
    // Anchor 5000, 610 s passed and latest stored 5600 give 5610, which is at least 5601, so 5610
    // is returned and the anchor stays. Only the +1 fallback moves the anchor.
    std::int64_t time = *latestStored + 1;
    if (anchor_) {
        const std::int64_t passed =
            std::chrono::duration_cast<std::chrono::seconds>(steadyNow - anchor_->at).count();
        const std::int64_t estimate = anchor_->time + std::max<std::int64_t>(passed, 0);
        if (estimate >= time)
            return estimate;
    }
    anchor_ = Anchor{time, steadyNow};
    return time;
}

std::uint64_t ClaimJudge::NewClaimer() {
    std::random_device device;
    std::uint64_t id = 0;
    // Zero is redrawn because it is RoundClaim's default claimer. Two draws are combined into the
    // 64 bits.
    while (id == 0)
        id = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return id;
}

bool ClaimJudge::Holds(const RoundClaim &claim, std::int64_t wallNow, SteadyTime steadyNow,
                       std::chrono::seconds interval) {
    // The own claim is recognised by both claimer and stamp, and is timed on the steady clock, so
    // wall-clock steps do not stretch it.
    if (claim.claimer == self_ && own_ && own_->claim.at == claim.at)
        return steadyNow - own_->at < interval;
    // For example, with a claim at 1000 and an interval of 600, it holds at 1599 and not at 1600.
    if (claim.at <= wallNow)
        return wallNow - claim.at < interval.count();
    // Further ahead than an interval is a clock set back since, not a watcher a moment later.
    if (claim.at - wallNow > interval.count())
        return false;
    // A different claim ahead of the clock restarts the steady-clock timing from now.
    if (!ahead_ || ahead_->claim.at != claim.at || ahead_->claim.claimer != claim.claimer)
        ahead_ = Seen{claim, steadyNow};
    return steadyNow - ahead_->at < interval;
}

void ClaimJudge::Claimed(std::int64_t at, SteadyTime steadyNow) {
    own_ = Seen{RoundClaim{at, self_}, steadyNow};
}

} // namespace korvex
