// A year-long history file beside a fresh one: one round, the open, a member's periods and adding
// nicks. The year is seeded as a file of schema version 2 (the first with watched time) in one
// transaction, then opened with the store, which upgrades it as it would upgrade a user's file.
//
//   bench_year [--members N] [--days D] [--rounds R] [--cli PATH-OF-KORVEX-CLI] [--seed-only FILE] [--cut]
//
// With --cut: the year file is upgraded, then cut to a month ("1 месяц") while another connection tries
// the write lock every millisecond and korvex-cli history reads a member over and over.
#include "store/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <vector>

extern char **environ;

namespace {

using korvex::UnixTime;

constexpr UnixTime kStep = 300; // a round every 5 minutes
constexpr UnixTime kDay = 24 * 3600;
constexpr UnixTime kOpensAt = 6 * 3600; // closed from midnight to 6 o'clock
// Draws a member gets each day. Draws that land on the same round are merged, so fewer rows may be
// written. oneRound uses the same number as a chance of 7 in 216 per member per round.
constexpr int kChangesADay = 7;

// Steady time, kept as a double so that fractions of a millisecond survive.
double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the whole process, all threads, so waiting on the disk is not counted.
double cpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Bytes this process handed to write calls: the file and its WAL (the -shm is a mapping).
long long writtenBytes() {
    // Yields 0 when the file cannot be read or has no wchar line, and then every difference taken
    // from it is 0 as well.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

// Takes its copy by value so the caller's order is kept. For an even count it gives the upper
// middle, e.g. index 24 of 48, and 0 for an empty vector.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Zero-padded to five digits, e.g. 42 gives member00042, so indexes below 100000 all have the same
// length.
std::string nickOf(int i) {
    char name[24];
    std::snprintf(name, sizeof name, "member%05d", i);
    return name;
}

// Runs one statement or several. Any failure prints the SQL and ends the process with status 1, so
// nothing carries on from a half-written file.
void exec(sqlite3 *db, const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "seed: %s: %s\n", sql, error ? error : "?");
        std::exit(1);
    }
}

// Has the same exit-on-failure rule. rowsInOrder and countOf use it too, so their errors are also
// printed under the seed: prefix.
sqlite3_stmt *prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "seed: %s: %s\n", sql, sqlite3_errmsg(db));
        std::exit(1);
    }
    return stmt;
}

// Only for statements that return no rows. The reset lets the same prepared insert be bound and
// run again; bindings stay until they are replaced.
void step(sqlite3 *db, sqlite3_stmt *stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        std::fprintf(stderr, "seed: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    sqlite3_reset(stmt);
}

// Binds a blob, not text, because the nick columns hold blobs; the sqlite3 queries in main cast
// the nick to BLOB to match them. SQLITE_TRANSIENT makes SQLite copy the bytes, which the
// temporaries from nickOf need.
void bindText(sqlite3_stmt *stmt, int index, const std::string &bytes) {
    sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// The layout of schema version 2, as a user's file of that version holds it.
constexpr const char *kVersion2 =
    "CREATE TABLE watch_list(nick BLOB PRIMARY KEY NOT NULL, position INTEGER NOT NULL, number BLOB,"
    " wall_checked_at INTEGER, blocked INTEGER NOT NULL DEFAULT 0, added_at INTEGER NOT NULL);"
    "CREATE TABLE watch_settings(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);"
    "CREATE TABLE history(nick BLOB NOT NULL, time INTEGER NOT NULL, state TEXT NOT NULL,"
    " activity BLOB NOT NULL DEFAULT x'');"
    "CREATE INDEX history_by_nick_time ON history(nick, time);"
    "CREATE TABLE rounds_seen(nick BLOB PRIMARY KEY NOT NULL, round_at INTEGER NOT NULL, online_at INTEGER);"
    "CREATE TABLE observed(nick BLOB NOT NULL, from_at INTEGER NOT NULL, to_at INTEGER NOT NULL,"
    " max_gap INTEGER NOT NULL);"
    "CREATE INDEX observed_by_nick_time ON observed(nick, to_at);"
    "CREATE TABLE watch_clock(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);"
    "INSERT INTO watch_settings VALUES ('interval_minutes', 5), ('notify', 1);"
    "PRAGMA user_version=2;";

struct Seeded {
    // The time of the final day's last round, 23:55 on the last day.
    UnixTime lastRound = 0;
    // The number of history rows written.
    long long changes = 0;
};

// members x days of rounds every 5 minutes from 6 to 24 o'clock, each member changing about 7 times
// a day between on-line (with an activity) and off-line. Rows go in in the order rounds write them.
Seeded seed(const std::string &path, int members, int days, UnixTime start) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        std::exit(1);
    // journal_mode=WAL stays in the file. synchronous=OFF and the 256 MiB cache (a negative
    // cache_size counts KiB) hold only for this seeding connection.
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144");
    exec(db, kVersion2);
    // Every insert goes into one transaction, so the whole history is written in a single commit
    // rather than one commit per row.
    exec(db, "BEGIN");
    // ?3 fills both wall_checked_at and added_at with the start time.
    sqlite3_stmt *list = prepare(db, "INSERT INTO watch_list VALUES (?1, ?2, '100500', ?3, 0, ?3)");
    sqlite3_stmt *row = prepare(db, "INSERT INTO history VALUES (?1, ?2, ?3, ?4)");
    sqlite3_stmt *stretch = prepare(db, "INSERT INTO observed VALUES (?1, ?2, ?3, 610)");
    sqlite3_stmt *seen = prepare(db, "INSERT INTO rounds_seen VALUES (?1, ?2, ?3)");
    for (int m = 0; m < members; ++m) {
        bindText(list, 1, nickOf(m));
        // Positions are 1-based; the wall update below spreads the fetch times by position.
        sqlite3_bind_int64(list, 2, m + 1);
        sqlite3_bind_int64(list, 3, start);
        step(db, list);
    }
    // (86400 − 21600) / 300 = 216 rounds, from 06:00 to 23:55.
    const int roundsADay = static_cast<int>((kDay - kOpensAt) / kStep);
    // A fixed seed, so every run seeds exactly the same rows.
    std::mt19937 random(26);
    std::uniform_int_distribution<int> roundOfDay(0, roundsADay - 1);
    std::vector<bool> online(members, false);
    std::vector<UnixTime> onlineAt(members, 0);
    Seeded seeded;
    struct Change {
        int round;
        int member;
    };
    std::vector<Change> changes;
    for (int d = 0; d < days; ++d) {
        const UnixTime opens = start + d * kDay + kOpensAt;
        // 06:00 + 215 × 300 s = 23:55.
        const UnixTime last = opens + (roundsADay - 1) * kStep;
        changes.clear();
        for (int m = 0; m < members; ++m) {
            // Each member is observed in one stretch per day, covering every round from opening to
            // the last round.
            bindText(stretch, 1, nickOf(m));
            sqlite3_bind_int64(stretch, 2, opens);
            sqlite3_bind_int64(stretch, 3, last);
            step(db, stretch);
            for (int c = 0; c < kChangesADay; ++c)
                changes.push_back({roundOfDay(random), m});
        }
        // Rows then go in time order, and by member within a round, just as rounds write them.
        std::sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) {
            return std::tie(a.round, a.member) < std::tie(b.round, b.member);
        });
        // Duplicates are adjacent after the sort. Without dropping them, a member drawn twice for
        // one round would toggle twice at the same time.
        changes.erase(std::unique(changes.begin(), changes.end(),
                                  [](const Change &a, const Change &b) {
                                      return a.round == b.round && a.member == b.member;
                                  }),
                      changes.end());
        for (const Change &c : changes) {
            const UnixTime time = opens + c.round * kStep;
            // The state carries across days: a member on-line at 23:55 is still on-line the next
            // morning, and nothing is written at closing.
            online[c.member] = !online[c.member];
            bindText(row, 1, nickOf(c.member));
            sqlite3_bind_int64(row, 2, time);
            sqlite3_bind_text(row, 3, online[c.member] ? "online" : "offline", -1, SQLITE_STATIC);
            bindText(row, 4, online[c.member] ? "reading the wall of member" + std::to_string(c.round) : "");
            step(db, row);
            ++seeded.changes;
        }
        // Members on-line at the day's end get that day's last round. The value is never cleared,
        // so it holds the latest day that ended with them on-line.
        for (int m = 0; m < members; ++m)
            if (online[m])
                onlineAt[m] = last;
        seeded.lastRound = last;
    }
    // One rounds_seen row per member; online_at stays NULL for members who never ended a day
    // on-line.
    for (int m = 0; m < members; ++m) {
        bindText(seen, 1, nickOf(m));
        sqlite3_bind_int64(seen, 2, seeded.lastRound);
        if (onlineAt[m] != 0)
            sqlite3_bind_int64(seen, 3, onlineAt[m]);
        else
            sqlite3_bind_null(seen, 3);
        step(db, seen);
    }
    const std::string clock =
        "INSERT INTO watch_clock VALUES ('last_round_at', " + std::to_string(seeded.lastRound) + ")";
    exec(db, clock.c_str());
    // Each wall is fetched again a day after the last time, so after a year the last fetches are
    // spread over the last day.
    const std::string walls = "UPDATE watch_list SET wall_checked_at = " + std::to_string(seeded.lastRound) +
                              " - position * 86400 / " + std::to_string(members);
    // SQL evaluates left to right, so the multiply happens first: with 1000 members, position 1
    // gets lastRound − 86 and position 1000 gets lastRound − 86400.
    exec(db, walls.c_str());
    for (sqlite3_stmt *stmt : {list, row, stretch, seen})
        sqlite3_finalize(stmt);
    exec(db, "COMMIT");
    // TRUNCATE moves the WAL into the main file and empties it, so fileMiB measures the file alone
    // and the first open has no WAL to replay.
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    return seeded;
}

// A round as the window runs one: the list read, the walls due fetched again, the round written,
// then the list and the changes read back for the table and the notices.
struct RoundCost {
    // CPU time of the process during the round, in milliseconds.
    double cpuMs = 0;
    // Bytes passed to write calls during the round, in KiB.
    double kib = 0;
};

RoundCost oneRound(korvex::HistoryStore &store, int members, UnixTime time, std::mt19937 &random) {
    korvex::RoundResult round;
    round.time = time;
    // Draws from 0 to 215; below kChangesADay the member flips, so with 1000 members about 32
    // change each round.
    std::uniform_int_distribution<int> change(0, static_cast<int>((kDay - kOpensAt) / kStep) - 1);
    // What the site will say comes from the states kept, read before the round's cost is taken: the
    // window's round does not read them.
    const std::map<korvex::PageText, korvex::NickState> states = store.LatestStates();
    // The measured part starts here, after the states have been read.
    const double cpu = cpuMs();
    const long long written = writtenBytes();
    // Taken before the round, so ChangesSince returns only the rows this round adds.
    const std::int64_t lastId = store.LastChangeId();
    // The list as stored; the walls due again are fetched, as a round does (a few a round).
    round.members = store.WatchList();
    for (korvex::WatchedMember &member : round.members)
        if (korvex::WallDue(member, time))
            member.wallCheckedAt = time;
    for (const korvex::WatchedMember &member : round.members) {
        const korvex::PageText &nick = member.nick;
        const auto it = states.find(nick);
        // A member with no stored state counts as off-line with no activity.
        korvex::NickState state =
            it != states.end() ? it->second : korvex::NickState{korvex::WatchState::Offline, {}};
        if (change(random) < kChangesADay)
            state = state.state == korvex::WatchState::Online
                        ? korvex::NickState{korvex::WatchState::Offline, {}}
                        : korvex::NickState{korvex::WatchState::Online, "writing a note"};
        round.states.push_back(state);
    }
    store.RecordRound(round, kStep);
    const std::vector<korvex::MemberView> views = store.Members();
    const std::vector<korvex::StoredChange> changes = store.ChangesSince(lastId);
    // The cost is taken before the size check, so that any stderr line it prints is not counted in
    // the bytes written.
    RoundCost cost{cpuMs() - cpu, static_cast<double>(writtenBytes() - written) / 1024};
    if (views.size() != static_cast<std::size_t>(members))
        std::fprintf(stderr, "round: %zu members read back\n", views.size());
    (void)changes;
    return cost;
}

// The wall time of a program run with XDG_DATA_HOME set to data, its output dropped.
double runMs(const std::vector<std::string> &argv, const std::string &data) {
    // The child gets only these three variables. HOME points into the data folder as well, so
    // nothing it writes under home leaves the bench folder.
    std::vector<std::string> env{"XDG_DATA_HOME=" + data, "HOME=" + data, "LANG=C.UTF-8"};
    std::vector<char *> args, envp;
    // The argument vectors are char*, hence the const_cast; the strings outlive the spawn.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout and stderr go to /dev/null, so no terminal output is timed.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The time covers the spawn, the whole run and the wait.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot run %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms = msSince(start);
    posix_spawn_file_actions_destroy(&actions);
    // Exit statuses 0 and 1 both count as normal ends. Anything else is reported, but its time is
    // still returned.
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1))
        std::fprintf(stderr, "%s ended with %d\n", args[0], status);
    return ms;
}

// Runs one after another; with 5 runs the result is the third fastest.
double medianRunMs(const std::vector<std::string> &argv, const std::string &data, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(runMs(argv, data));
    return median(times);
}

double addNicksMs(const std::string &path, int nicks) {
    // Each call starts from an empty file, so the 10,000-nick run does not build on the 1,000-nick
    // one.
    std::filesystem::remove(path);
    korvex::HistoryStore store(path);
    // The clock starts after the store is open, so only the adds are timed.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nicks; ++i)
        store.AddNick(nickOf(i), 1'766'000'000);
    return msSince(start);
}

// Adds the main file and the WAL; a missing file counts as 0, and the -shm is left out.
double fileMiB(const std::string &path) {
    std::uintmax_t bytes = 0;
    for (const char *suffix : {"", "-wal"}) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path + suffix, ec);
        if (!ec)
            bytes += size;
    }
    return static_cast<double>(bytes) / (1 << 20);
}

// Every history row in id order, folded into one number, with their count: the same before and after
// the upgrade when every row is kept in its order.
std::pair<long long, long long> rowsInOrder(const std::string &path, const char *id) {
    sqlite3 *db = nullptr;
    // The id column is named by the caller: rowid before the upgrade, id after it.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const std::string sql =
        std::string("SELECT ") + id + ", time, length(nick), state FROM history ORDER BY " + id;
    sqlite3_stmt *stmt = prepare(db, sql.c_str());
    long long count = 0;
    // FNV-1a 64 over the id, time and nick length, then the state's byte length. The fold depends
    // on order, so any reordered or changed row alters it, while the nick's content is not
    // included.
    unsigned long long fold = 1469598103934665603ull;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++count;
        for (int c = 0; c < 3; ++c)
            fold = (fold ^ static_cast<unsigned long long>(sqlite3_column_int64(stmt, c))) * 1099511628211ull;
        fold = (fold ^ static_cast<unsigned long long>(sqlite3_column_bytes(stmt, 3))) * 1099511628211ull;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return {count, static_cast<long long>(fold)};
}

long long countOf(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = prepare(db, sql);
    // Gives -1 when the query returns no row.
    const long long n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

int cutBench(const std::string &folder, const std::string &cli, int members, int days) {
    const std::string data = folder + "/year";
    // The file sits under data/korvex, so XDG_DATA_HOME=data points korvex-cli at this same file.
    const std::string path = data + "/korvex/history.sqlite3";
    std::filesystem::create_directories(data + "/korvex");
    const UnixTime now = static_cast<UnixTime>(std::time(nullptr));
    auto begun = std::chrono::steady_clock::now();
    // now / kDay × kDay is 00:00 UTC today, so the history ends on the last round of yesterday in
    // UTC.
    const Seeded seeded = seed(path, members, days, now / kDay * kDay - days * kDay);
    std::printf("seeded %d members x %d days: %lld changes, %.1f MiB, in %.1f s\n", members, days,
                seeded.changes, fileMiB(path), msSince(begun) / 1000);
    const auto before = rowsInOrder(path, "rowid");
    begun = std::chrono::steady_clock::now();
    { korvex::HistoryStore upgrade(path); }
    const auto after = rowsInOrder(path, "id");
    std::printf("first open (upgraded from schema 2 to %d): %.2f s, %.1f MiB; rows %lld before, %lld after, "
                "in the same order: %s\n",
                korvex::HistoryStore::SchemaVersion(), msSince(begun) / 1000, fileMiB(path), before.first,
                after.first, before == after ? "yes" : "NO");
    {
        korvex::HistoryStore store(path);
        korvex::WatchSettings settings = store.Settings();
        // A keepDays of 30 is what makes the cut below keep a month.
        settings.keepDays = 30;
        store.SaveSettings(settings);
    }

    // The cut runs on a connection of its own; once it has taken the day's cut, another writer tries the
    // write lock every millisecond (the longest time it found it taken), and korvex-cli history reads a
    // member again and again (it finds the cut taken and only reads).
    const long long rowsBefore = countOf(path, "SELECT COUNT(*) FROM history");
    // Set only by the cutter; the waiting loop, the prober and the korvex-cli loop all stop on it.
    std::atomic<bool> done{false};
    double walMiB = 0, cutS = 0;
    korvex::HistoryStore::CutReport report;
    // walMiB, cutS and report are written here and read only after join.
    std::thread cutter([&] {
        const auto started = std::chrono::steady_clock::now();
        korvex::HistoryStore store(path);
        store.CutOldHistory(now);
        report = store.LastCut();
        std::error_code ec;
        walMiB = static_cast<double>(std::filesystem::file_size(path + "-wal", ec)) / (1 << 20);
        cutS = msSince(started) / 1000;
        done = true;
    });
    // Opens a fresh read-only connection every millisecond until history_cut_at appears or the cut
    // has already ended.
    while (!done && countOf(path, "SELECT COUNT(*) FROM watch_clock WHERE key = 'history_cut_at'") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double longestRefusedMs = 0;
    long long lockTaken = 0;
    std::thread prober([&] {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        std::optional<std::chrono::steady_clock::time_point> refusedSince;
        while (!done) {
            // With no busy timeout set, BEGIN IMMEDIATE gets the write lock at once or fails at
            // once, so every refusal is seen.
            if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                ++lockTaken;
                // A refused stretch ends at the next success. A stretch still refused when done is
                // set is never measured.
                if (refusedSince)
                    longestRefusedMs = std::max(longestRefusedMs, msSince(*refusedSince));
                refusedSince.reset();
            } else if (!refusedSince) {
                refusedSince = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sqlite3_close(db);
    });
    std::vector<double> answers;
    // Each answer is a new process, run back to back until the cut ends.
    while (!done)
        answers.push_back(runMs({cli, "history", nickOf(members / 2)}, data));
    cutter.join();
    prober.join();
    std::printf("cut to a month: %lld rows to %lld in %.1f s (removing %.1f s, giving space back %.1f s), %d "
                "slices, the longest %.1f ms; WAL after it %.2f MiB, file %.1f MiB%s\n",
                rowsBefore, countOf(path, "SELECT COUNT(*) FROM history"), cutS,
                static_cast<double>(report.removing.count()) / 1000,
                static_cast<double>(report.givingBack.count()) / 1000, report.slices,
                static_cast<double>(report.longestSlice.count()) / 1000, walMiB, fileMiB(path),
                report.stoppedForRoom ? " (stopped for want of room)" : "");
    std::printf("another writer during the cut: the lock taken %lld times, refused at most %.1f ms in a row "
                "(target < 100 ms)\n",
                lockTaken, longestRefusedMs);
    // Sorted so back() is the slowest; median sorts its own copy.
    std::sort(answers.begin(), answers.end());
    if (!answers.empty())
        std::printf("korvex-cli history during the cut: %zu answers, median %.0f ms, slowest %.0f ms "
                    "(target < 1 s)\n",
                    answers.size(), median(answers), answers.back());
    std::filesystem::remove_all(folder);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Line buffering makes each result line appear as soon as its step ends, even when piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int members = 1000, days = 365, rounds = 48;
    // KORVEX_CLI_PATH comes from the build.
    std::string cli = KORVEX_CLI_PATH, seedOnly;
    bool cut = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cut") == 0) {
            cut = true;
            continue;
        }
        // A flag that needs a value is ignored when it is last. An unknown flag also skips the
        // argument after it.
        if (i + 1 >= argc)
            break;
        if (std::strcmp(argv[i], "--members") == 0)
            members = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--days") == 0)
            days = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--cli") == 0)
            cli = argv[i + 1];
        else if (std::strcmp(argv[i], "--seed-only") == 0)
            seedOnly = argv[i + 1];
        ++i;
    }
    // atoi gives 0 for a value that is not a number, which this check rejects.
    if (members < 1 || days < 1 || rounds < 1) {
        std::fprintf(stderr,
                     "usage: bench_year [--members N] [--days D] [--rounds R] [--seed-only FILE] [--cut]\n");
        // 64 is the usual exit status for a usage error.
        return 64;
    }
    if (!seedOnly.empty()) {
        // The file alone, left at schema 2 for the program's own first open to upgrade.
        const UnixTime now = static_cast<UnixTime>(std::time(nullptr));
        const Seeded seeded = seed(seedOnly, members, days, now / kDay * kDay - days * kDay);
        std::printf("seeded %d members x %d days: %lld changes, %.1f MiB\n", members, days, seeded.changes,
                    fileMiB(seedOnly));
        return 0;
    }
    // mkdtemp replaces the XXXXXX in place in the string's own buffer.
    std::string folder = (std::filesystem::temp_directory_path() / "korvex-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        return 1;
    if (cut)
        return cutBench(folder, cli, members, days);
    const std::string yearData = folder + "/year", freshData = folder + "/fresh", weekData = folder + "/week";
    const std::string yearPath = yearData + "/korvex/history.sqlite3";
    const std::string freshPath = freshData + "/korvex/history.sqlite3";
    const std::string weekPath = weekData + "/korvex/history.sqlite3";
    for (const std::string &data : {yearData, freshData, weekData})
        std::filesystem::create_directories(data + "/korvex");

    const UnixTime now = static_cast<UnixTime>(std::time(nullptr));
    // Midnight UTC today minus days, the same start that seed-only and the cut use.
    const UnixTime start = now / kDay * kDay - days * kDay;
    auto begun = std::chrono::steady_clock::now();
    const Seeded seeded = seed(yearPath, members, days, start);
    std::printf("seeded %d members x %d days: %lld changes, %.1f MiB, in %.1f s\n", members, days,
                seeded.changes, fileMiB(yearPath), msSince(begun) / 1000);
    begun = std::chrono::steady_clock::now();
    { korvex::HistoryStore upgrade(yearPath); }
    std::printf("first open of the seeded file (schema %d, upgraded from 2): %.2f s, %.1f MiB\n",
                korvex::HistoryStore::SchemaVersion(), msSince(begun) / 1000, fileMiB(yearPath));

    // A week of the same rounds, ending where the year does: by then each member's rows fill pages of
    // their own, as in the year file.
    constexpr int kWeek = 7;
    // Seven days ending on the same last round as the year file, upgraded the same way.
    const Seeded week = seed(weekPath, members, kWeek, now / kDay * kDay - kWeek * kDay);
    { korvex::HistoryStore upgrade(weekPath); }
    {
        // Holds just the nicks and one all-off-line round at lastRound − kStep, so its timed
        // rounds fall at the same clock times as the year's.
        korvex::HistoryStore fresh(freshPath);
        for (int m = 0; m < members; ++m)
            fresh.AddNick(nickOf(m), start);
        korvex::RoundResult first;
        first.time = seeded.lastRound - kStep;
        for (int m = 0; m < members; ++m) {
            first.members.push_back({nickOf(m), korvex::PageText("100500"), first.time, false});
            first.states.push_back({korvex::WatchState::Offline, {}});
        }
        fresh.RecordRound(first, kStep);
    }
    struct File {
        const char *name;
        std::string path;
        UnixTime lastRound;
        double meanKib = 0;
    };
    // The fresh file uses seeded.lastRound because its last round sits just before it.
    std::vector<File> files = {{"year file", yearPath, seeded.lastRound},
                               {"fresh file", freshPath, seeded.lastRound},
                               {"week-old file", weekPath, week.lastRound}};
    for (File &file : files) {
        const char *name = file.name;
        korvex::HistoryStore store(file.path);
        // The same seed for each file gives the same draws, so the same members flip in the same
        // rounds; the states they flip from still depend on each file.
        std::mt19937 random(7);
        std::vector<double> cpu, kib;
        for (int r = 0; r < rounds; ++r) {
            // r = 0 is the round five minutes after the file's last stored round.
            const RoundCost cost = oneRound(store, members, file.lastRound + (r + 1) * kStep, random);
            cpu.push_back(cost.cpuMs);
            kib.push_back(cost.kib);
        }
        std::string each;
        // Each round's KiB, rounded to the nearest whole number.
        for (std::size_t r = 0; r < kib.size(); ++r)
            each += (r == 0 ? "" : ", ") + std::to_string(static_cast<long long>(kib[r] + 0.5));
        // The WAL is checkpointed every few rounds, and that round writes back the pages of those
        // before it too: the mean carries that share, the median does not.
        double sum = 0;
        for (double k : kib)
            sum += k;
        std::printf("one round of %d members, %s: median %.1f ms CPU, %.0f KiB written, mean %.0f KiB, "
                    "most %.0f KiB (of %d rounds: %s KiB)\n",
                    members, name, median(cpu), median(kib), sum / static_cast<double>(kib.size()),
                    *std::max_element(kib.begin(), kib.end()), rounds, each.c_str());
        file.meanKib = sum / static_cast<double>(kib.size());
    }
    // The week-old file shows how much of the year's cost comes from size rather than age of
    // layout.
    std::printf("written a round, means: year against fresh %.2f x (target <= 1.5), year against week-old "
                "%.2f x\n",
                files[0].meanKib / files[1].meanKib, files[0].meanKib / files[2].meanKib);

    // The middle member, e.g. member00500 of 1000.
    const std::string nick = nickOf(members / 2);
    const double yearOpen = medianRunMs({cli, "history", nick}, yearData, 5);
    const double freshOpen = medianRunMs({cli, "history", nick}, freshData, 5);
    std::printf("korvex-cli history %s: year file %.1f ms, fresh file %.1f ms (+%.1f ms), median of 5\n",
                nick.c_str(), yearOpen, freshOpen, yearOpen - freshOpen);
    // A nick with no rows in either file: the open alone.
    const double yearBare = medianRunMs({cli, "history", "nobody"}, yearData, 5);
    const double freshBare = medianRunMs({cli, "history", "nobody"}, freshData, 5);
    std::printf(
        "korvex-cli history of a nick without rows: year file %.1f ms, fresh file %.1f ms (+%.1f ms), "
        "median of 5\n",
        yearBare, freshBare, yearBare - freshBare);
    const double periods = medianRunMs({cli, "history", "--periods", nick}, yearData, 5);
    // A baseline: the shell reads the same rows a --periods answer needs, with the nick cast to
    // BLOB to match the stored blobs.
    const std::string sql =
        "SELECT time, state, activity FROM history WHERE nick = CAST('" + nick +
        "' AS BLOB) ORDER BY time, rowid; SELECT from_at, to_at, max_gap FROM observed WHERE "
        "nick = CAST('" +
        nick + "' AS BLOB) ORDER BY from_at;";
    const double sqlite = medianRunMs({"sqlite3", yearPath, sql}, yearData, 5);
    std::printf(
        "korvex-cli history --periods %s on the year file: %.1f ms, sqlite3 reading the same rows %.1f ms "
        "(%.2f x, target <= 1.3), median of 5\n",
        nick.c_str(), periods, sqlite, periods / sqlite);
    // The usual hours read the last 8 weeks: the state they start in, the rows and the stretches.
    const double usual = medianRunMs({cli, "history", "--usual", nick}, yearData, 5);
    // Eight weeks back from now, taken a moment after the korvex-cli runs.
    const std::string since = std::to_string(static_cast<UnixTime>(std::time(nullptr)) - 8 * 7 * kDay);
    const std::string blob = "CAST('" + nick + "' AS BLOB)";
    // Three reads: the last row before the window, the rows inside it, and the stretches that end
    // inside it.
    const std::string usualSql =
        "SELECT time, state, activity FROM history WHERE nick = " + blob + " AND time < " + since +
        " ORDER BY time DESC, rowid DESC LIMIT 1; SELECT time, state, activity FROM history WHERE nick = " +
        blob + " AND time >= " + since +
        " ORDER BY time, rowid; SELECT from_at, to_at, max_gap FROM observed " + "WHERE nick = " + blob +
        " AND to_at >= " + since + " ORDER BY to_at;";
    const double usualSqlite = medianRunMs({"sqlite3", yearPath, usualSql}, yearData, 5);
    std::printf(
        "korvex-cli history --usual %s on the year file: %.1f ms, sqlite3 reading the same rows %.1f ms "
        "(%.2f x, target <= 1.3), median of 5\n",
        nick.c_str(), usual, usualSqlite, usual / usualSqlite);

    const std::string addPath = folder + "/add.sqlite3";
    // The ratio shows how adding grows with the list: near 10 means each add costs about the same.
    const double add1k = addNicksMs(addPath, 1000);
    const double add10k = addNicksMs(addPath, 10000);
    std::printf("adding 1,000 nicks %.0f ms, 10,000 nicks %.0f ms (%.1f x)\n", add1k, add10k, add10k / add1k);
    // Removes every file the bench made, the add file included.
    std::filesystem::remove_all(folder);
    return 0;
}
