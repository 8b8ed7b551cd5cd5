// Usual hours: a member's watched and on-line time per local weekday hour, and its line of words.
#include "core/usual_hours.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace korvex;

namespace {

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
  public:
    // The old TZ is kept as an optional so that an unset TZ is unset again in the destructor.
    // tzset after each change makes the local-time code read the new zone.
    explicit ZoneGuard(const char *zone) {
        if (const char *old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

// timegm reads the fields as UTC and ignores TZ, so the test times stay fixed whatever zone
// ZoneGuard sets. The arguments are a full year and a 1-based month, turned into tm's years since
// 1900 and 0-based month: month 12 becomes tm_mon 11.
UnixTime Utc(int year, int month, int day, int hour, int minute = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return static_cast<UnixTime>(::timegm(&tm));
}

// Each row is a change of state at t: on-line with some activity, or off-line with none.
HistoryRow on(UnixTime t) {
    return {t, {WatchState::Online, "x"}};
}
HistoryRow off(UnixTime t) {
    return {t, {WatchState::Offline, {}}};
}

// One cell that should not be empty. weekday runs 1 to 7 with Monday as 1 (the Sunday cases use
// 7), hour is the local hour 0 to 23, and the two counts are seconds observed and seconds on-line
// within it.
struct Expected {
    int weekday, hour;
    UnixTime observed, online;
};

// The zone is in force for the whole case. stretches are the times the member was watched, and
// from and to bound the range read.
struct HoursCase {
    const char *name;
    const char *zone;
    std::vector<HistoryRow> rows;
    std::vector<ObservedStretch> stretches;
    UnixTime from, to;
    std::vector<Expected> cells; // every other cell is empty
};

void PrintTo(const HoursCase &c, std::ostream *os) {
    *os << c.name;
}

class UsualHoursTest : public ::testing::TestWithParam<HoursCase> {};

TEST_P(UsualHoursTest, SplitsAtLocalHours) {
    const HoursCase &c = GetParam();
    const ZoneGuard zone(c.zone);
    // The result has 7*24 = 168 cells at index (weekday − 1) * 24 + hour, so index 0 is Monday
    // 0:00 and index 167 is Sunday 23:00. A local hour that happens twice, as when clocks go back,
    // sums both passes into one cell.
    const UsualHours cells = ComputeUsualHours(c.rows, c.stretches, c.from, c.to);
    UsualHours expected;
    // Every expected cell starts labelled with its place and zero counts, then the listed cells
    // overwrite theirs: weekday 7, hour 2 lands at 6*24 + 2 = 146.
    for (int i = 0; i < 7 * 24; ++i)
        expected[static_cast<std::size_t>(i)] = {i / 24 + 1, i % 24, 0, 0};
    for (const Expected &e : c.cells)
        expected[static_cast<std::size_t>((e.weekday - 1) * 24 + e.hour)] = {e.weekday, e.hour, e.observed,
                                                                             e.online};
    // The message gives the cell's place and both actual counts, so a failure shows which hour
    // differs and by how much.
    for (std::size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(cells[i], expected[i])
            << "weekday " << expected[i].weekday << " hour " << expected[i].hour << ": observed "
            << cells[i].observedSeconds << " online " << cells[i].onlineSeconds;
}

// 2026-12-07 is a Monday.
INSTANTIATE_TEST_SUITE_P(
    Histories, UsualHoursTest,
    ::testing::Values(
        // Watched 10–11 and 13–14, on-line 10:00–10:30: the hours between are not observed at all.
        HoursCase{"AGap",
                  "UTC",
                  {on(Utc(2026, 12, 7, 10)), off(Utc(2026, 12, 7, 10, 30))},
                  {{Utc(2026, 12, 7, 10), Utc(2026, 12, 7, 11), 610},
                   {Utc(2026, 12, 7, 13), Utc(2026, 12, 7, 14), 610}},
                  Utc(2026, 12, 7, 0),
                  Utc(2026, 12, 8, 0),
                  {{1, 10, 3600, 1800}, {1, 13, 3600, 0}}},
        // Watched from 10:30 to 11:30, on-line throughout: two half-observed hours.
        HoursCase{"HalfObservedHours",
                  "UTC",
                  {on(Utc(2026, 12, 7, 10, 30))},
                  {{Utc(2026, 12, 7, 10, 30), Utc(2026, 12, 7, 11, 30), 610}},
                  Utc(2026, 12, 7, 0),
                  Utc(2026, 12, 8, 0),
                  {{1, 10, 1800, 1800}, {1, 11, 1800, 1800}}},
        // The same Monday evening in Berlin (UTC+1) is an hour later on the wall clock.
        HoursCase{"ZoneOffset",
                  "Europe/Berlin",
                  {on(Utc(2026, 12, 7, 18))},
                  {{Utc(2026, 12, 7, 18), Utc(2026, 12, 7, 19), 610}},
                  Utc(2026, 12, 7, 0),
                  Utc(2026, 12, 8, 0),
                  {{1, 19, 3600, 3600}}},
        // Sunday 2026-03-29, 02:00 CET becomes 03:00 CEST: local 0:00–5:00 is four hours, none of them 2.
        HoursCase{"ClocksGoForward",
                  "Europe/Berlin",
                  {on(Utc(2026, 3, 28, 23))},
                  {{Utc(2026, 3, 28, 23), Utc(2026, 3, 29, 3), 610}},
                  Utc(2026, 3, 28, 23),
                  Utc(2026, 3, 29, 3),
                  {{7, 0, 3600, 3600}, {7, 1, 3600, 3600}, {7, 3, 3600, 3600}, {7, 4, 3600, 3600}}},
        // Sunday 2026-10-25, 03:00 CEST becomes 02:00 CET: the hour 2 comes twice.
        HoursCase{"ClocksGoBack",
                  "Europe/Berlin",
                  {on(Utc(2026, 10, 24, 22)), off(Utc(2026, 10, 25, 1, 30))},
                  {{Utc(2026, 10, 24, 22), Utc(2026, 10, 25, 3), 610}},
                  Utc(2026, 10, 24, 22),
                  Utc(2026, 10, 25, 3),
                  {{7, 0, 3600, 3600}, {7, 1, 3600, 3600}, {7, 2, 7200, 5400}, {7, 3, 3600, 0}}},
        // Lord Howe moves by half an hour (02:00 +10:30 becomes 02:30 +11:00 on Sunday 2026-10-04):
        // the hour 2 is half an hour long, and the hours after it start at the wall clock's hour.
        HoursCase{"HalfHourChange",
                  "Australia/Lord_Howe",
                  {on(Utc(2026, 10, 3, 14, 30))},
                  {{Utc(2026, 10, 3, 14, 30), Utc(2026, 10, 3, 17), 610}},
                  Utc(2026, 10, 3, 14, 30),
                  Utc(2026, 10, 3, 17),
                  {{7, 1, 3600, 3600}, {7, 2, 1800, 1800}, {7, 3, 3600, 3600}}}),
    [](const auto &test) { return std::string(test.param.name); });

// Cells where each listed weekday has the listed hours fully observed and on-line.
struct DayHours {
    std::vector<int> days;
    std::vector<int> hours;
};

// Every cell gets 8*3600 = 28800 observed seconds, plenty for any rule on observation. Only the
// listed day hours get the same on-line seconds; the rest are watched but off-line.
UsualHours CellsOnline(const std::vector<DayHours> &online) {
    UsualHours cells;
    for (int i = 0; i < 7 * 24; ++i)
        cells[static_cast<std::size_t>(i)] = {i / 24 + 1, i % 24, 8 * 3600, 0};
    for (const DayHours &d : online)
        for (int day : d.days)
            for (int hour : d.hours)
                cells[static_cast<std::size_t>((day - 1) * 24 + hour)].onlineSeconds = 8 * 3600;
    return cells;
}

// Consecutive on-line hours join into one range with an exclusive end (19, 20, 21, 22 give 19–23),
// and further ranges of the same days are joined after a comma or "и". Weekdays sharing the same
// ranges form one group: Monday to Friday has a word of its own, all seven days another, and runs
// of days are written as a range. Groups are ordered by weekday, so Monday comes before Sunday
// even when listed after it. Hours are never joined across days: Sunday 0 and Monday 23 stay
// apart.
TEST(UsualHoursText, GroupsWeekdaysWithTheSameHours) {
    const struct {
        std::vector<DayHours> online;
        const char *text;
    } cases[] = {
        {{{{1, 2, 3, 4, 5}, {19, 20, 21, 22}}, {{6, 7}, {11, 12, 13, 20, 21, 22}}},
         "Обычно в сети: будни 19–23, сб–вс 11–14 и 20–23"},
        {{{{1, 2, 3, 4, 5, 6, 7}, {9}}}, "Обычно в сети: каждый день 9–10"},
        {{{{1, 3}, {8}}}, "Обычно в сети: пн, ср 8–9"},
        {{{{1, 2, 3}, {10, 11}}, {{5}, {10}}}, "Обычно в сети: пн–ср 10–12, пт 10–11"},
        {{{{7}, {0}}, {{1}, {23}}}, "Обычно в сети: пн 23–24, вс 0–1"},
        {{{{1}, {1, 5, 9}}}, "Обычно в сети: пн 1–2, 5–6 и 9–10"},
        {{{{1, 2, 3, 4, 5, 7}, {6}}}, "Обычно в сети: будни, вс 6–7"},
        {{}, "Обычно не в сети"},
    };
    // An empty list leaves every cell watched but off-line, which gives the "usually not on-line"
    // line, not the one for too few observations.
    for (const auto &c : cases)
        EXPECT_EQ(UsualHoursText(CellsOnline(c.online)), c.text);
}

// An hour counts as on-line when at least half of its observed seconds were on-line, so 1800 of
// 3600 counts and 1799 does not. With under 3600 observed seconds there are too few observations
// to say anything, even if all of them were on-line, and the same goes for none at all.
TEST(UsualHoursText, CountsHalfOfAtLeastAnHour) {
    const struct {
        UnixTime observed, online;
        const char *text;
    } cases[] = {
        {3600, 1800, "Обычно в сети: пн 12–13"},
        {3600, 1799, "Обычно не в сети"},
        {3599, 3599, "Мало наблюдений, чтобы сказать, когда обычно в сети"},
        {0, 0, "Мало наблюдений, чтобы сказать, когда обычно в сети"},
    };
    for (const auto &c : cases) {
        // All other cells are unobserved, so cell 12 alone decides the text.
        UsualHours cells;
        for (int i = 0; i < 7 * 24; ++i)
            cells[static_cast<std::size_t>(i)] = {i / 24 + 1, i % 24, 0, 0};
        // Index 12 is weekday 1, hour 12, the same place as the labels written into it.
        cells[12] = {1, 12, c.observed, c.online};
        EXPECT_EQ(UsualHoursText(cells), c.text) << c.observed << " " << c.online;
    }
}

} // namespace
