// The history store: one round of 1,000 changes written, the week-strip query over a year of one
// member's changes, and the on-line periods of a year of rounds every 5 minutes with the file's size.
#include "store/history_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kRuns = 21;

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

korvex::RoundResult roundOf(korvex::UnixTime time, int nicks, const std::string &prefix, bool online) {
    korvex::RoundResult r;
    r.time = time;
    for (int i = 0; i < nicks; ++i) {
        r.members.push_back({prefix + std::to_string(i), korvex::PageText("100500"), time, false});
        r.states.push_back(online
                               ? korvex::NickState{korvex::WatchState::Online, "reading the wall of someone"}
                               : korvex::NickState{korvex::WatchState::Offline, {}});
    }
    return r;
}

} // namespace

int main() {
    std::string folder = (std::filesystem::temp_directory_path() / "korvex-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        return 1;
    const std::string path = folder + "/history.sqlite3";
    constexpr korvex::UnixTime kYearAgo = 1'766'000'000;
    {
        korvex::HistoryStore store(path);
        for (int i = 0; i < 1000; ++i)
            store.AddNick("nick" + std::to_string(i), kYearAgo);

        std::vector<double> writes;
        for (int run = 0; run < kRuns; ++run) {
            const korvex::RoundResult round = roundOf(kYearAgo + run * 60, 1000, "nick", run % 2 == 0);
            const auto start = std::chrono::steady_clock::now();
            store.RecordRound(round);
            writes.push_back(msSince(start));
        }
        std::printf("round of 1,000 changes written: median %.2f ms of %d (target <= 50 ms)\n",
                    median(writes), kRuns);

        // A year of changes for the member and nine others, about one every 25 minutes each (rounds
        // record listed members only).
        constexpr int kChanges = 365 * 24 * 60 / 25;
        store.AddNick("member", kYearAgo);
        for (int i = 0; i < 9; ++i)
            store.AddNick("other" + std::to_string(i), kYearAgo);
        for (int n = 0; n < kChanges; ++n) {
            korvex::RoundResult round = roundOf(kYearAgo + 3600 + n * 25 * 60, 9, "other", n % 2 == 0);
            round.members.push_back({"member", korvex::PageText("100777"), round.time, false});
            round.states.push_back(n % 2 == 0
                                       ? korvex::NickState{korvex::WatchState::Online, "writing a note"}
                                       : korvex::NickState{korvex::WatchState::Offline, {}});
            store.RecordRound(round);
        }
        const korvex::UnixTime end = kYearAgo + 3600 + static_cast<korvex::UnixTime>(kChanges) * 25 * 60;
        std::vector<double> queries;
        std::size_t rows = 0;
        for (int run = 0; run < kRuns; ++run) {
            korvex::HistoryStore reader(path); // as the window's thread opens its own
            const auto start = std::chrono::steady_clock::now();
            rows = reader.History("member", end - 7 * 24 * 3600, end).size();
            queries.push_back(msSince(start));
        }
        std::printf(
            "week-strip query over %d changes of the member (%d in the file): %zu rows, median %.3f ms "
            "(target <= 20 ms)\n",
            kChanges, kChanges * 10 + kRuns * 1000, rows, median(queries));
        std::vector<double> years;
        for (int run = 0; run < kRuns; ++run) {
            const auto start = std::chrono::steady_clock::now();
            rows = store.History("member").size();
            years.push_back(msSince(start));
        }
        std::printf("whole year of the member: %zu rows, median %.2f ms\n", rows, median(years));
    }

    // A year of one member watched every 5 minutes: on-line two hours each evening with a new activity
    // every quarter of an hour, and the program closed for an hour once a week.
    const std::string yearPath = folder + "/year.sqlite3";
    {
        korvex::HistoryStore store(yearPath);
        store.AddNick("member", kYearAgo);
        constexpr korvex::UnixTime kStep = 300;
        constexpr korvex::UnixTime kYear = 365 * 24 * 3600;
        int rounds = 0;
        const auto start = std::chrono::steady_clock::now();
        for (korvex::UnixTime t = kYearAgo; t < kYearAgo + kYear; t += kStep) {
            const korvex::UnixTime ofDay = (t - kYearAgo) % (24 * 3600);
            const korvex::UnixTime ofWeek = (t - kYearAgo) % (7 * 24 * 3600);
            if (ofWeek >= 3 * 3600 && ofWeek < 4 * 3600)
                continue; // closed
            korvex::RoundResult round;
            round.time = t;
            round.members.push_back({"member", korvex::PageText("100777"), kYearAgo, false});
            if (ofDay >= 19 * 3600 && ofDay < 21 * 3600)
                round.states.push_back(
                    {korvex::WatchState::Online, "activity " + std::to_string(ofDay / 900)});
            else
                round.states.push_back({korvex::WatchState::Offline, {}});
            store.RecordRound(round, kStep);
            ++rounds;
        }
        std::printf("a year of rounds every 5 minutes for one member: %d rounds written in %.1f s\n", rounds,
                    msSince(start) / 1000);
        std::vector<double> times;
        std::size_t periods = 0;
        for (int run = 0; run < kRuns; ++run) {
            korvex::HistoryStore reader(yearPath);
            const auto from = std::chrono::steady_clock::now();
            periods = reader.Periods("member", kYearAgo, kYearAgo + kYear).size();
            times.push_back(msSince(from));
        }
        std::printf(
            "periods of that year (%zu on-line and not observed): median %.2f ms of %d (target <= 20 ms)\n",
            periods, median(times), kRuns);
    }
    std::uintmax_t bytes = 0;
    for (const char *suffix : {"", "-wal"}) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(yearPath + suffix, ec);
        if (!ec)
            bytes += size;
    }
    std::printf("store after that year: %.2f MiB\n", static_cast<double>(bytes) / (1 << 20));
    std::filesystem::remove_all(folder);
    return 0;
}
