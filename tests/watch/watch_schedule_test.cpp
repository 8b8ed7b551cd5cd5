// When rounds come: interval, random extra, back-off, the local-site minimum, one round at a time.
#include "core/watch_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace korvex;
using namespace std::chrono_literals;

namespace {

struct DelayCase {
    const char *name;
    std::chrono::seconds interval;
    double random;
    std::vector<bool> succeeded;                   // outcome of each round in turn
    std::vector<std::chrono::milliseconds> delays; // the wait after each
};

void PrintTo(const DelayCase &c, std::ostream *os) {
    *os << c.name;
}

class WatchScheduleTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(WatchScheduleTest, DelayAfterEachRound) {
    const DelayCase &c = GetParam();
    WatchSchedule schedule(c.interval, [&c] { return c.random; });
    ASSERT_EQ(c.succeeded.size(), c.delays.size());
    for (std::size_t i = 0; i < c.succeeded.size(); ++i)
        EXPECT_EQ(c.succeeded[i] ? schedule.AfterSuccess() : schedule.AfterFailure(), c.delays[i])
            << "round " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, WatchScheduleTest,
    ::testing::Values(DelayCase{"DefaultInterval", kDefaultWatchInterval, 0.0, {true, true}, {300s, 300s}},
                      DelayCase{"RandomExtraUpToATenth", 300s, 0.5, {true}, {315s}},
                      DelayCase{"BackOffDoublesToThirtyMinutes",
                                300s,
                                0.0,
                                {false, false, false, false, true, false},
                                {600s, 1200s, 1800s, 1800s, 300s, 600s}},
                      DelayCase{"RandomExtraOnTheBackOff", 60s, 0.25, {false}, {123s}},
                      DelayCase{
                          "LongIntervalNotShortenedByTheCap", 40min, 0.0, {false, false}, {40min, 40min}},
                      DelayCase{"SecondsForALocalSite", 2s, 0.0, {true, false, false}, {2s, 4s, 8s}}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(WatchScheduleRandomTest, DefaultRandomStaysWithinATenth) {
    WatchSchedule schedule(100s);
    bool sawExtra = false;
    for (int i = 0; i < 200; ++i) {
        const auto delay = schedule.AfterSuccess();
        EXPECT_GE(delay, 100s);
        EXPECT_LE(delay, 110s);
        sawExtra = sawExtra || delay > 100s;
    }
    EXPECT_TRUE(sawExtra);
}

TEST(WatchScheduleRandomTest, IntervalChangeTakesEffectAtTheNextDelay) {
    WatchSchedule schedule(300s, [] { return 0.0; });
    EXPECT_EQ(schedule.AfterFailure(), 600s);
    schedule.SetInterval(60s);
    EXPECT_EQ(schedule.AfterFailure(), 240s);
    EXPECT_EQ(schedule.Failures(), 2);
}

struct HostCase {
    std::string host;
    bool local;
};

TEST(WatchIntervalTest, LocalSitesMayUseSeconds) {
    for (const HostCase &c :
         {HostCase{"localhost", true}, HostCase{"korvex.localhost:18631", true},
          HostCase{"KORVEX.LocalHost", true}, HostCase{"localhost.", true}, HostCase{"korvex.ru", false},
          HostCase{"localhost.ru", false}, HostCase{"notlocalhost", false}, HostCase{"127.0.0.1", false}}) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(IsLocalSite(c.host), c.local);
        EXPECT_EQ(WatchIntervalAllowed(1s, c.host), c.local);
        EXPECT_EQ(WatchIntervalAllowed(59s, c.host), c.local);
        EXPECT_TRUE(WatchIntervalAllowed(60s, c.host));
        EXPECT_TRUE(WatchIntervalAllowed(3600s, c.host));
        EXPECT_FALSE(WatchIntervalAllowed(3601s, c.host));
        EXPECT_FALSE(WatchIntervalAllowed(0s, c.host));
    }
}

TEST(RoundGateTest, ASecondRoundIsRefusedWhileOneRuns) {
    RoundGate gate;
    {
        RoundGate::Pass first(gate);
        ASSERT_TRUE(first.owns());
        RoundGate::Pass second(gate);
        EXPECT_FALSE(second.owns());
    }
    RoundGate::Pass later(gate);
    EXPECT_TRUE(later.owns());
}

} // namespace
