// Quiet hours in local time, across midnight and summer time, and the one summary they end with.
#include "core/quiet_hours.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace korvex;

namespace {

// A zone with summer time for the test's length; the process's own is put back after it.
class BerlinTime : public ::testing::Test {
  protected:
    // SetUp keeps any TZ the process had, so that TearDown can restore exactly that value, or
    // unset the variable if there was none, rather than leave Europe/Berlin behind for later
    // tests.
    void SetUp() override {
        if (const char *tz = std::getenv("TZ"))
            saved_ = tz;
        setenv("TZ", "Europe/Berlin", 1);
        // tzset makes the C library reread TZ after setenv; without it, the local-time conversions
        // in IsQuiet, QuietEnd and QuietSummary could go on using the zone loaded before.
        tzset();
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // The optional tells an unset TZ apart from any value it held, even an empty one.
    std::optional<std::string> saved_;
};

// The times are minutes after local midnight: 23*60 = 1380 is 23:00 and 8*60 = 480 is 08:00. The
// start is later than the end, so the quiet span crosses midnight.
const QuietHours kNight{true, 23 * 60, 8 * 60};

} // namespace

TEST_F(BerlinTime, QuietAcrossMidnightInLocalTime) {
    // end is what QuietEnd should return. When the time is not quiet (before the span, off, or
    // equal ends), that is the time itself rather than some later moment.
    struct Case {
        const char *name;
        QuietHours quiet;
        UnixTime time;
        bool quietNow;
        UnixTime end; // QuietEnd
    };
    const Case cases[] = {
        {"22:59 winter, before", kNight, 1797544740, false, 1797544740},
        {"23:00 winter, from is in", kNight, 1797544800, true, 1797577200},
        {"07:59 winter", kNight, 1797490740, true, 1797490800},
        {"08:00 winter, to is out", kNight, 1797490800, false, 1797490800},
        {"13:00 winter", kNight, 1797508800, false, 1797508800},
        {"off", QuietHours{false, 23 * 60, 8 * 60}, 1797544800, false, 1797544800},
        {"equal ends: none", QuietHours{true, 8 * 60, 8 * 60}, 1797490800, false, 1797490800},
        {"within a day 12:00-14:00", QuietHours{true, 12 * 60, 14 * 60}, 1797508800, true, 1797512400},
        // The night the clocks go forward (02:00 -> 03:00): 23:30 CET to 08:00 CEST is 7.5 hours.
        {"spring night 23:30", kNight, 1774737000, true, 1774764000},
        {"spring night 01:30", kNight, 1774744200, true, 1774764000},
        {"spring 07:59 CEST", kNight, 1774763940, true, 1774764000},
        {"spring 08:00 CEST", kNight, 1774764000, false, 1774764000},
        // The night they go back (03:00 -> 02:00): 23:30 CEST to 08:00 CET is 9.5 hours.
        {"autumn night 23:30", kNight, 1792877400, true, 1792911600},
    };
    // For the 23:00 winter case, the expected end lies 1797577200 − 1797544800 = 32400 seconds
    // ahead: nine hours, up to 08:00 next morning.
    for (const Case &c : cases) {
        EXPECT_EQ(IsQuiet(c.quiet, c.time), c.quietNow) << c.name;
        EXPECT_EQ(QuietEnd(c.quiet, c.time), c.end) << c.name;
    }
}

// QuietSummary turns the changes held back during quiet hours into one text, one line per member,
// joined by newlines, and empty when nothing is to be told. In the expected texts, a member who is
// on-line at the end comes before the others, even when that member's change came last.
TEST_F(BerlinTime, OneSummaryOfWhatTheQuietHoursKeptBack) {
    const PageText maria = "\xcc\xe0\xf0\xe8\xff"; // Мария
    const PageText ivan = "\xc8\xe2\xe0\xed";      // Иван
    // 2026-12-17, local (UTC+1): 01:10, 01:55, 03:00, 07:40.
    const UnixTime t0110 = 1797466200, t0155 = 1797468900, t0300 = 1797472800, t0740 = 1797489600;
    using P = PresenceChange;
    struct Case {
        const char *name;
        // Changes are in time order. Those with no fourth value are told both ways, since their
        // goings appear in the summaries.
        std::vector<QuietChange> changes;
        std::string summary;
    };
    // Both times fall in the same clock minute, so the visit is shown with one time instead of a
    // range.
    const UnixTime t0421 = 1797477660, t0421b = 1797477700; // 04:21:00 and 04:21:40
    constexpr NotifyChoice only = NotifyChoice::InOnly;
    const Case cases[] = {
        {"nothing happened", {}, ""},
        {"on-line now first, then a visit",
         {{ivan, t0110, P::CameOnline}, {ivan, t0155, P::WentOffline}, {maria, t0740, P::CameOnline}},
         "Мария: в сети с 07:40\nИван: в сети 01:10–01:55"},
        {"two visits, then back",
         {{ivan, t0110, P::CameOnline},
          {ivan, t0155, P::WentOffline},
          {ivan, t0300, P::CameOnline},
          {ivan, t0740, P::WentOffline}},
         "Иван: в сети 01:10–01:55, в сети 03:00–07:40"},
        {"on-line before, gone meanwhile", {{maria, t0300, P::WentOffline}}, "Мария: не в сети с 03:00"},
        {"a visit within one minute",
         {{maria, t0421, P::CameOnline}, {maria, t0421b, P::WentOffline}},
         "Мария: в сети в 04:21"},
        // Told only of comings: a going alone is not told, a visit is, and so is being on-line at the end.
        {"comings only: a going alone", {{maria, t0300, P::WentOffline, only}}, ""},
        {"comings only: a going, then a visit",
         {{ivan, t0110, P::WentOffline, only},
          {ivan, t0155, P::CameOnline, only},
          {ivan, t0300, P::WentOffline, only}},
         "Иван: в сети 01:55–03:00"},
        {"comings only, beside one told of both",
         {{ivan, t0110, P::WentOffline, only},
          {maria, t0155, P::WentOffline},
          {ivan, t0740, P::CameOnline, only}},
         "Иван: в сети с 07:40\nМария: не в сети с 01:55"},
        {"told nothing", {{maria, t0300, P::CameOnline, NotifyChoice::None}}, ""},
        {"no presence change", {{maria, t0300, P::None}}, ""},
    };
    // The case name is streamed on failure to tell which summary differed.
    for (const Case &c : cases)
        EXPECT_EQ(QuietSummary(c.changes), c.summary) << c.name;
}
