// When rounds come: interval, random extra, back-off, the local-site minimum, the first round after a
// start, the times rounds are stored at and whose claim on a round stands.
#include "core/watch_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using korvex::http::IsLocalSite;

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

constexpr std::int64_t kT = 1'800'000'000;
const std::chrono::steady_clock::time_point kSteady{std::chrono::hours(1000)};

TEST(FirstRoundDelayTest, WaitsForTheRestOfTheIntervalAtMostOneInterval) {
    struct Case {
        const char *name;
        std::optional<std::int64_t> lastRound;
        std::chrono::milliseconds delay;
    };
    for (const Case &c : {Case{"NoRoundYet", std::nullopt, 0s}, Case{"LongAgo", kT - 3600, 0s},
                          Case{"JustNow", kT, 300s}, Case{"AMinuteAgo", kT - 60, 240s},
                          // A watcher that read the clock a little later.
                          Case{"SecondsAhead", kT + 20, 300s},
                          // Written under a fast clock, or the clock was set back since.
                          Case{"TenMinutesAhead", kT + 600, 0s}, Case{"JustOverAMinuteAhead", kT + 61, 0s}}) {
        EXPECT_EQ(FirstRoundDelay(c.lastRound, kT, 300s), c.delay) << c.name;
    }
}

TEST(RoundTimesTest, BehindTheLatestRoundTheRealTimePassedIsAdded) {
    RoundTimes times;
    // The clock as it is while it runs ahead of the stored rounds.
    EXPECT_EQ(times.StoredTime(kT, std::nullopt, kSteady), kT);
    EXPECT_EQ(times.StoredTime(kT + 5, kT, kSteady + 5s), kT + 5);
    // Set back ten minutes, within three intervals: 7.9 s later on the steady clock is 7 s after the
    // last round, then on from there without losing the fractions.
    EXPECT_EQ(times.StoredTime(kT - 600, kT + 5, kSteady + 12900ms), kT + 12);
    EXPECT_EQ(times.StoredTime(kT - 599, kT + 12, kSteady + 13900ms), kT + 13);
    EXPECT_EQ(times.StoredTime(kT - 598, kT + 13, kSteady + 14800ms), kT + 14);
    // Rounds closer than a second still go a second apart, and the count goes on from that one.
    EXPECT_EQ(times.StoredTime(kT - 598, kT + 14, kSteady + 14900ms), kT + 15);
    EXPECT_EQ(times.StoredTime(kT - 597, kT + 15, kSteady + 16900ms), kT + 17);
    // The clock past the stored rounds again is taken as it is.
    EXPECT_EQ(times.StoredTime(kT + 30, kT + 17, kSteady + 30s), kT + 30);
    // An hour back is a short step for rounds an hour apart.
    EXPECT_EQ(times.StoredTime(kT - 3570, kT + 30, kSteady + 31s, 3600s), kT + 31);
    EXPECT_EQ(times.StoredTime(kT - 3569, kT + 31, kSteady + 32s, 3600s), kT + 32);
}

// A clock set a day ahead and put right: the first round behind is still stored in order (a clock can
// be stepped back and forth), the second believes the wall clock, and so on from there.
TEST(RoundTimesTest, AClockFarBehindTheStoredRoundsForTwoRoundsIsBelieved) {
    RoundTimes times;
    EXPECT_EQ(times.StoredTime(kT, std::nullopt, kSteady), kT);
    EXPECT_EQ(times.StoredTime(kT + 86400 + 300, kT, kSteady + 300s), kT + 86400 + 300);
    EXPECT_EQ(times.StoredTime(kT + 600, kT + 86400 + 300, kSteady + 600s), kT + 86400 + 600);
    EXPECT_EQ(times.StoredTime(kT + 900, kT + 86400 + 600, kSteady + 900s), kT + 900);
    EXPECT_EQ(times.StoredTime(kT + 1200, kT + 900, kSteady + 1200s), kT + 1200);
    // One round far behind, then one a little behind: nothing believed, the order kept.
    EXPECT_EQ(times.StoredTime(kT + 1500 - 86400, kT + 1200, kSteady + 1500s), kT + 1500);
    EXPECT_EQ(times.StoredTime(kT + 1800 - 86400 + 86000, kT + 1500, kSteady + 1800s), kT + 1800);
    EXPECT_EQ(times.StoredTime(kT + 2100 - 86400, kT + 1800, kSteady + 2100s), kT + 2100);
}

// A watcher's first round behind the file's latest by more than a minute: the file was written under
// a fast clock, and the wall clock is believed at once. Closer than that, a watcher a moment later.
TEST(RoundTimesTest, AFileAheadOfAFreshWatcherIsForgottenPastAMinute) {
    RoundTimes fresh;
    EXPECT_EQ(fresh.StoredTime(kT, kT + 86400, kSteady), kT);
    EXPECT_EQ(fresh.StoredTime(kT + 60, kT, kSteady + 60s), kT + 60);
    RoundTimes tenMinutes;
    EXPECT_EQ(tenMinutes.StoredTime(kT, kT + 600, kSteady), kT);
    RoundTimes close;
    EXPECT_EQ(close.StoredTime(kT, kT + 30, kSteady), kT + 31);
    EXPECT_EQ(close.StoredTime(kT + 20, kT + 31, kSteady + 20s), kT + 51);
    // Another watcher stored a later round meanwhile.
    EXPECT_EQ(close.StoredTime(kT + 21, kT + 100, kSteady + 21s), kT + 101);
}

TEST(ClaimJudgeTest, OwnClaimsGoByTheSteadyClockOthersNeverBlockMoreThanAnInterval) {
    ClaimJudge judge(7);
    judge.Claimed(kT, kSteady);
    const RoundClaim own{kT, 7};
    // The wall clock set back or forward changes nothing about one's own claim.
    EXPECT_TRUE(judge.Holds(own, kT - 120, kSteady + 299s, 300s));
    EXPECT_TRUE(judge.Holds(own, kT + 3600, kSteady + 1s, 300s));
    EXPECT_FALSE(judge.Holds(own, kT - 120, kSteady + 300s, 300s));

    // Another's claim in the past goes by the wall clock.
    EXPECT_TRUE(judge.Holds({kT, 9}, kT + 299, kSteady, 300s));
    EXPECT_FALSE(judge.Holds({kT, 9}, kT + 300, kSteady, 300s));
    // Further ahead than an interval: a clock set back since, not a round that ran.
    EXPECT_FALSE(judge.Holds({kT + 301, 9}, kT, kSteady, 300s));
    // A little ahead: held for one interval from when it was first seen, however the clock stands.
    const RoundClaim ahead{kT + 200, 9};
    EXPECT_TRUE(judge.Holds(ahead, kT, kSteady + 10s, 300s));
    EXPECT_TRUE(judge.Holds(ahead, kT - 50, kSteady + 309s, 300s));
    EXPECT_FALSE(judge.Holds(ahead, kT - 50, kSteady + 310s, 300s));
    // Another watcher's claim at the very second of one's own is judged as another's.
    EXPECT_FALSE(judge.Holds({kT, 9}, kT + 300, kSteady + 1s, 300s));
}

} // namespace
