// The usual hours of one member from 8 weeks of 5-minute rounds, and how a file grows when every
// watched member's activity changes every round, with history cut after a month and kept always.
//
//   bench_growth [--members N] [--days D]
#include "core/usual_hours.h"
#include "store/history_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using korvex::UnixTime;

// Seconds in a day; the usual-hours run adds whole multiples of this to a local Monday, so its end
// is eight weeks of such days later.
constexpr UnixTime kDay = 86400;

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes the copy by value so the caller's vector stays unsorted; for an even count it picks the
// upper middle, e.g. {4, 1, 3, 2} gives 3, and an empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double fileMiB(const std::string &path) {
    std::error_code ec;
    double bytes = 0;
    // Sums the database file and its write-ahead log; a file that does not exist sets ec and adds
    // nothing.
    for (const char *suffix : {"", "-wal"})
        if (const auto size = std::filesystem::file_size(path + suffix, ec); !ec)
            bytes += static_cast<double>(size);
    return bytes / (1024.0 * 1024.0);
}

// A Monday at local midnight, some weeks before now.
UnixTime localMonday(int weeksBack) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // (tm_wday + 6) % 7 counts days since Monday: Sunday 0 gives 6, Monday 1 gives 0, Wednesday 3
    // gives 2; mktime normalizes the day of the month when this goes below 1.
    tm.tm_mday -= (tm.tm_wday + 6) % 7 + 7 * weeksBack;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // Lets mktime work out whether summer time is in force on that Monday instead of keeping
    // today's flag, which could put the result an hour off midnight.
    tm.tm_isdst = -1;
    return static_cast<UnixTime>(std::mktime(&tm));
}

void usualHours(const std::filesystem::path &folder) {
    const std::string path = (folder / "usual.sqlite3").string();
    korvex::HistoryStore store(path);
    const korvex::PageText nick = "member";
    store.AddNick(nick, 0);
    // Weekdays on-line 19-23, weekends 11-14 and 20-23, a new activity every quarter of an hour; the
    // program closed from 1 to 7 each night.
    const UnixTime start = localMonday(8);
    const UnixTime end = start + 8 * 7 * kDay;
    int rounds = 0;
    const auto wrote = std::chrono::steady_clock::now();
    for (UnixTime t = start; t < end; t += 300) {
        const std::time_t at = static_cast<std::time_t>(t);
        std::tm tm{};
        localtime_r(&at, &tm);
        // Hours 1 to 6 write no round at all, so the store sees gaps rather than off-line rounds.
        if (tm.tm_hour >= 1 && tm.tm_hour < 7)
            continue;
        const bool weekend = tm.tm_wday == 0 || tm.tm_wday == 6;
        const bool online =
            weekend ? (tm.tm_hour >= 11 && tm.tm_hour < 14) || (tm.tm_hour >= 20 && tm.tm_hour < 23)
                    : tm.tm_hour >= 19 && tm.tm_hour < 23;
        korvex::RoundResult round;
        round.time = t;
        round.members.push_back({nick, korvex::PageText("1"), t, false});
        round.states.push_back(
            online ? korvex::NickState{korvex::WatchState::Online, "activity " + std::to_string(t / 900)}
                   : korvex::NickState{korvex::WatchState::Offline, {}});
        store.RecordRound(round, 300);
        ++rounds;
    }
    std::printf("usual hours: %d rounds of one member over 8 weeks written in %.0f ms\n", rounds,
                msSince(wrote));
    std::vector<double> whole, compute;
    korvex::UsualHours cells;
    // Each run opens its own reader before t0, so opening the store is outside both timings.
    for (int i = 0; i < 21; ++i) {
        korvex::HistoryStore reader(path);
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<korvex::HistoryRow> rows = reader.History(nick, end - korvex::kUsualHoursSpan, end);
        const std::vector<korvex::ObservedStretch> stretches =
            reader.Stretches(nick, end - korvex::kUsualHoursSpan);
        // The whole figure covers the two reads and the computing; the compute figure starts here
        // and covers ComputeUsualHours alone.
        const auto t1 = std::chrono::steady_clock::now();
        cells = korvex::ComputeUsualHours(rows, stretches, end - korvex::kUsualHoursSpan, end);
        compute.push_back(msSince(t1));
        whole.push_back(msSince(t0));
    }
    std::printf(
        "  the 168 cells with their rows read: %.2f ms (median of 21; target <= 20), computing alone %.2f "
        "ms\n  %s\n",
        median(whole), median(compute), korvex::UsualHoursText(cells).c_str());
}

// members watched every minute for days, each on-line all the time with an activity of the stored
// limit that changes every round.
void growth(const std::filesystem::path &folder, int members, int days, int keepDays) {
    const std::string path = (folder / ("growth-" + std::to_string(keepDays) + ".sqlite3")).string();
    const UnixTime start = 1'800'000'000;
    {
        korvex::HistoryStore store(path);
        korvex::WatchSettings settings;
        settings.intervalMinutes = 1;
        settings.notify = false;
        settings.keepDays = keepDays;
        store.SaveSettings(settings);
        korvex::RoundResult round;
        for (int m = 0; m < members; ++m) {
            const korvex::PageText nick = "member" + std::to_string(m);
            store.AddNick(nick, start);
            round.members.push_back({nick, korvex::PageText("1"), start, false});
            round.states.push_back({korvex::WatchState::Online, {}});
        }
        const auto wrote = std::chrono::steady_clock::now();
        // One round a minute: with the default 20 members and 60 days, 86,400 rounds and 1,728,000
        // activities.
        for (UnixTime t = start; t < start + days * kDay; t += 60) {
            round.time = t;
            for (int m = 0; m < members; ++m) {
                std::string activity = std::to_string(t) + " " + std::to_string(m) + " ";
                // The time and member number make each activity unique, so every member changes
                // every round, and padding with 'a' makes each exactly 1,000 bytes.
                activity.resize(1000, 'a');
                round.states[static_cast<std::size_t>(m)].activity = activity;
            }
            store.RecordRound(round, 60);
        }
        std::printf("  kept %s: %d days written in %.0f s",
                    keepDays == 0 ? "всегда" : (std::to_string(keepDays) + " days").c_str(), days,
                    msSince(wrote) / 1000);
    }
    // Measured after the block above has closed the store, so the size is that of the closed
    // files.
    const double mib = fileMiB(path);
    // The file holds at most keepDays (and a day until the next cut) of them.
    const double keptDays = keepDays == 0 ? days : std::min(days, keepDays + 1);
    // For example 62 MiB over 20 members and 31 kept days gives 62 / 20 / (31 / 30), about 3.0
    // MiB.
    const double perMemberMonth = mib / members / (keptDays / 30.0);
    std::printf(", file %.1f MiB, %.2f MiB per member per month of 30 days (bound: about 2)\n", mib,
                perMemberMonth);
    if (keepDays == 0 && days < 365)
        std::printf(
            "    a year at this rate, with \"всегда\" or the default \"1 год\" (which cuts nothing in "
            "the first year): about %.0f MiB\n",
            perMemberMonth * members * 365 / 30);
}

} // namespace

int main(int argc, char **argv) {
    int members = 20, days = 60;
    // Arguments are read in pairs, so a flag with no value after it is ignored; text atoi cannot
    // read gives 0, which is raised to 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--members") == 0)
            members = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--days") == 0)
            days = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string folderName = (std::filesystem::temp_directory_path() / "korvex-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string itself, which is why it is given the string's
    // writable buffer.
    if (::mkdtemp(folderName.data()) == nullptr)
        return 1;
    const std::filesystem::path folder(folderName);
    usualHours(folder);
    std::printf("growth: %d members, 1-minute rounds, a new 1,000-byte activity every round\n", members);
    // Each call writes its own file, named by keepDays, in the same folder.
    growth(folder, members, days, 30);
    growth(folder, members, days, 0);
    std::filesystem::remove_all(folder);
    return 0;
}
