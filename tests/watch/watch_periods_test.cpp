// On-line periods and not-observed time from a member's changes and watched stretches.
#include "core/watch_periods.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvex;

namespace {

constexpr UnixTime kT = 1'800'000'000;
constexpr UnixTime kGap = 610; // five-minute rounds

HistoryRow on(UnixTime t, const char *activity = "x") {
    return {t, {WatchState::Online, activity}};
}
HistoryRow off(UnixTime t) {
    return {t, {WatchState::Offline, {}}};
}
WatchPeriod online(UnixTime a, UnixTime b) {
    return {a, b, WatchPeriod::Kind::Online};
}
WatchPeriod unobserved(UnixTime a, UnixTime b) {
    return {a, b, WatchPeriod::Kind::Unobserved};
}

struct PeriodCase {
    const char *name;
    std::vector<HistoryRow> rows;
    std::vector<ObservedStretch> stretches;
    UnixTime from, to;
    std::vector<WatchPeriod> expected;
};

void PrintTo(const PeriodCase &c, std::ostream *os) {
    *os << c.name;
}

class WatchPeriodsTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(WatchPeriodsTest, OnlyObservedTimeIsOnLine) {
    const PeriodCase &c = GetParam();
    EXPECT_EQ(WatchPeriods(c.rows, c.stretches, c.from, c.to), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, WatchPeriodsTest,
    ::testing::Values(
        // Closed overnight while on-line: the period ends at the last round that saw her.
        PeriodCase{"ClosedWhileOnline",
                   {on(kT)},
                   {{kT, kT + 3600, kGap}},
                   kT,
                   kT + 86400,
                   {online(kT, kT + 3600), unobserved(kT + 3600, kT + 86400)}},
        // Still being watched: the period goes on until now.
        PeriodCase{
            "WatchingGoesOn", {on(kT)}, {{kT, kT + 3600, kGap}}, kT, kT + 3900, {online(kT, kT + 3900)}},
        PeriodCase{"EndsAtTheFirstRoundThatSawHerOff",
                   {on(kT), off(kT + 900), on(kT + 1800, "y")},
                   {{kT, kT + 2400, kGap}},
                   kT,
                   kT + 2400,
                   {online(kT, kT + 900), online(kT + 1800, kT + 2400)}},
        PeriodCase{"ActivityChangesAreOnePeriod",
                   {on(kT, "a"), on(kT + 300, "b"), on(kT + 600, "c"), off(kT + 900)},
                   {{kT, kT + 1200, kGap}},
                   kT,
                   kT + 1200,
                   {online(kT, kT + 900)}},
        // Off the list for three days, back on-line: two periods, the days between not observed.
        PeriodCase{"ReAddedAfterAGap",
                   {on(kT)},
                   {{kT, kT + 600, kGap}, {kT + 3 * 86400, kT + 3 * 86400 + 600, kGap}},
                   kT,
                   kT + 3 * 86400 + 600,
                   {online(kT, kT + 600), unobserved(kT + 600, kT + 3 * 86400),
                    online(kT + 3 * 86400, kT + 3 * 86400 + 600)}},
        // The range opens inside a stretch with the state the change before it set.
        PeriodCase{"RangeStartsInsideAPeriod",
                   {on(kT - 5000), off(kT + 100)},
                   {{kT - 5000, kT + 1000, kGap}},
                   kT,
                   kT + 1000,
                   {online(kT, kT + 100)}},
        PeriodCase{"NeverWatched", {}, {}, kT, kT + 100, {unobserved(kT, kT + 100)}},
        PeriodCase{"WatchedButNeverOnline",
                   {off(kT)},
                   {{kT - 100, kT + 1000, kGap}},
                   kT - 200,
                   kT + 5000,
                   {unobserved(kT - 200, kT - 100), unobserved(kT + 1000, kT + 5000)}},
        PeriodCase{"StretchesBeforeTheRangeAreSkipped",
                   {on(kT), off(kT + 50), on(kT + 5000)},
                   {{kT, kT + 100, kGap}, {kT + 5000, kT + 5100, kGap}},
                   kT + 4000,
                   kT + 5100,
                   {unobserved(kT + 4000, kT + 5000), online(kT + 5000, kT + 5100)}}),
    [](const auto &test) { return std::string(test.param.name); });

// A week read up to now: the time still to come is not observed, one period with a not-observed end.
TEST(WeekToComeTest, TimeAfterNowIsNotObserved) {
    const UnixTime from = kT;
    const UnixTime end = kT + 7 * 86400;
    struct WeekCase {
        const char *name;
        UnixTime now;
        std::vector<WatchPeriod> read; // as read for [from, ObservedUntil(...))
        std::vector<WatchPeriod> expected;
    };
    const UnixTime now = kT + 86400;
    for (const WeekCase &c : {
             WeekCase{"NothingRead", now, {}, {unobserved(now, end)}},
             WeekCase{"OnlineUntilNow", now, {online(kT, now)}, {online(kT, now), unobserved(now, end)}},
             WeekCase{"UnobservedUpToNowJoinsTheRest", now, {unobserved(kT, now)}, {unobserved(kT, end)}},
             // Off-line until now lies between: the time to come is a period of its own.
             WeekCase{"UnobservedBeforeOffline",
                      now,
                      {unobserved(kT, kT + 100)},
                      {unobserved(kT, kT + 100), unobserved(now, end)}},
             WeekCase{"OnlineEndingBeforeNow",
                      now,
                      {online(kT, kT + 100)},
                      {online(kT, kT + 100), unobserved(now, end)}},
             // A clock behind the week reads nothing of it; one ahead reads it whole.
             WeekCase{"ClockBeforeTheWeek", kT - 500, {}, {unobserved(from, end)}},
             WeekCase{"ClockAfterTheWeek", end + 500, {online(kT, end)}, {online(kT, end)}},
         }) {
        EXPECT_EQ(WithTimeToCome(c.read, ObservedUntil(from, c.now, end), end), c.expected) << c.name;
    }
}

} // namespace
