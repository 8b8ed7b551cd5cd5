// The history store: one round of 1,000 changes written, the week-strip query over a year of one
// member's changes, and the on-line periods of a year of rounds every 5 minutes with the file's size.
#include "store/history_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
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

// User and system CPU time of the process so far.
struct Cpu {
    double user = 0;
    double system = 0;
};

Cpu cpuNow() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {ms(usage.ru_utime), ms(usage.ru_stime)};
}

// The store's part of a round as a watcher runs it, rounds 5 minutes apart with `changes` members
// changing state each round: the list read (kept between rounds) and the round written.
struct Rounds {
    korvex::HistoryStore &store;
    int members;
    int changes;
    std::vector<bool> on;
    int run = 0;
};

void oneRound(Rounds &r) {
    constexpr korvex::UnixTime kStep = 300;
    const korvex::NickState offline{korvex::WatchState::Offline, {}};
    const korvex::NickState online{korvex::WatchState::Online, "reading the wall of someone"};
    korvex::RoundResult round;
    round.time = 1'766'000'000 + r.run * kStep;
    round.members = r.store.WatchList();
    // A different few each round, spread over the list.
    for (int c = 0; c < r.changes && r.run > 0; ++c) {
        const auto at = static_cast<std::size_t>((c * 7919 + r.run * 104729) % r.members);
        r.on[at] = !r.on[at];
    }
    round.states.reserve(round.members.size());
    for (std::size_t i = 0; i < round.members.size(); ++i)
        round.states.push_back(r.on[i] ? online : offline);
    r.store.RecordRound(round, kStep);
    ++r.run;
}

// The rounds measured, apart from the first, which makes every member's row: callgrind counts the
// instructions of this function alone (bench/watch/round_instructions.sh).
[[gnu::noinline]] Cpu measuredRound(Rounds &r) {
    const Cpu begun = cpuNow();
    oneRound(r);
    const Cpu now = cpuNow();
    return {now.user - begun.user, now.system - begun.system};
}

// Medians of the user and the system CPU time of kRuns rounds.
Cpu roundCpuMs(const std::string &path, int members, int changes) {
    std::filesystem::remove(path);
    korvex::HistoryStore store(path);
    for (int i = 0; i < members; ++i)
        store.AddNick("nick" + std::to_string(i), 1'766'000'000);
    Rounds rounds{store, members, changes, std::vector<bool>(static_cast<std::size_t>(members), false)};
    oneRound(rounds);
    std::vector<double> user, system;
    for (int run = 0; run < kRuns; ++run) {
        const Cpu cpu = measuredRound(rounds);
        user.push_back(cpu.user);
        system.push_back(cpu.system);
    }
    return {median(user), median(system)};
}

// A round's cost against the list's length and against what changed.
void scaleBench(const std::string &folder) {
    const std::string path = folder + "/scale.sqlite3";
    const Cpu at100 = roundCpuMs(path, 100, 30);
    const Cpu at1k = roundCpuMs(path, 1000, 30);
    const Cpu at10k = roundCpuMs(path, 10000, 30);
    // The system time is the WAL's writes and the checkpoints: it follows the pages the changes land
    // on, which lie further apart in a longer list.
    std::printf("round (list read, 30 changes written), user + system CPU, medians of %d: 100 members "
                "%.2f + %.2f ms, 1,000 %.2f + %.2f ms, 10,000 %.2f + %.2f ms\n",
                kRuns, at100.user, at100.system, at1k.user, at1k.system, at10k.user, at10k.system);
    const auto total = [](const Cpu &c) { return c.user + c.system; };
    std::printf("  10,000 against 1,000 members: user %.2f x, all %.2f x (target <= 3); 1,000 against 100: "
                "user %.2f x, all %.2f x (target <= 1.2)\n",
                at10k.user / at1k.user, total(at10k) / total(at1k), at1k.user / at100.user,
                total(at1k) / total(at100));
}

} // namespace

int main(int argc, char **argv) {
    std::string folder = (std::filesystem::temp_directory_path() / "korvex-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        return 1;
    if (argc > 2 && std::string(argv[1]) == "--round-of") {
        // One list length alone, for callgrind.
        roundCpuMs(folder + "/scale.sqlite3", std::atoi(argv[2]), 30);
        std::filesystem::remove_all(folder);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--rounds-only") {
        scaleBench(folder);
        std::filesystem::remove_all(folder);
        return 0;
    }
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

    scaleBench(folder);
    std::filesystem::remove_all(folder);
    return 0;
}
