#include "store/history_store.h"

#include "core/online_list.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvex {
namespace {

constexpr int kSchemaVersion = 2;
constexpr int kBusyTimeoutMs = 5000;

// Each step takes the file from version (index) to version (index + 1).
constexpr const char *kUpgrades[kSchemaVersion] = {
    // 0 -> 1: a new or empty file; tables of other programs in it are left alone.
    "CREATE TABLE IF NOT EXISTS watch_list("
    "  nick BLOB PRIMARY KEY NOT NULL,"
    "  position INTEGER NOT NULL,"
    "  number BLOB,"
    "  wall_checked_at INTEGER,"
    "  blocked INTEGER NOT NULL DEFAULT 0,"
    "  added_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS watch_settings(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS history("
    "  nick BLOB NOT NULL,"
    "  time INTEGER NOT NULL,"
    "  state TEXT NOT NULL,"
    "  activity BLOB NOT NULL DEFAULT x'');"
    "CREATE INDEX IF NOT EXISTS history_by_nick_time ON history(nick, time);"
    "CREATE TABLE IF NOT EXISTS rounds_seen("
    "  nick BLOB PRIMARY KEY NOT NULL,"
    "  round_at INTEGER NOT NULL,"
    "  online_at INTEGER);",
    // 1 -> 2: watched time, and the times every watcher of the file goes by. A file of version 1
    // kept no watched time: each member counts as watched from its first change to its last round,
    // which is what that version drew.
    "CREATE TABLE IF NOT EXISTS observed("
    "  nick BLOB NOT NULL,"
    "  from_at INTEGER NOT NULL,"
    "  to_at INTEGER NOT NULL,"
    "  max_gap INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS observed_by_nick_time ON observed(nick, to_at);"
    "CREATE TABLE IF NOT EXISTS watch_clock(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);"
    "INSERT INTO observed(nick, from_at, to_at, max_gap)"
    "  SELECT h.nick, h.first, MAX(h.last, COALESCE(r.round_at, h.last)), 610"
    "  FROM (SELECT nick, MIN(time) AS first, MAX(time) AS last FROM history GROUP BY nick) AS h"
    "  LEFT JOIN rounds_seen AS r ON r.nick = h.nick;"
    "INSERT OR REPLACE INTO watch_clock(key, value)"
    "  SELECT 'last_round_at', MAX(round_at) FROM rounds_seen HAVING MAX(round_at) IS NOT NULL;",
};

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

[[noreturn]] void fail(sqlite3 *db, const std::string &what) {
    throw StoreError("history file: " + what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

void check(int rc, sqlite3 *db, const char *what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail(db, what);
}

Statement prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, sql);
    return Statement(stmt, &sqlite3_finalize);
}

void bindBytes(sqlite3_stmt *stmt, int index, const PageText &bytes) {
    // A zero-length blob still binds as a blob, never as NULL.
    sqlite3_bind_blob(stmt, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
}

PageText columnBytes(sqlite3_stmt *stmt, int column) {
    const void *data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    return data == nullptr ? PageText()
                           : PageText(static_cast<const char *>(data), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> columnOptionalInt(sqlite3_stmt *stmt, int column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(stmt, column);
}

// Steps a statement that returns no rows, then resets it for the next binding.
void run(sqlite3_stmt *stmt, sqlite3 *db, const char *what) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        fail(db, what);
}

void exec(sqlite3 *db, const char *sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

HistoryRow readRow(sqlite3_stmt *stmt) {
    HistoryRow row;
    row.time = sqlite3_column_int64(stmt, 0);
    const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
    row.state.state = StateFromName(name != nullptr ? name : "").value_or(WatchState::Unknown);
    // Rows written before activities were bounded are cut as new ones are.
    if (row.state.state == WatchState::Online)
        row.state.activity = WatchActivity(columnBytes(stmt, 2));
    return row;
}

constexpr const char *kLatestRowSql =
    "SELECT time, state, activity FROM history WHERE nick = ?1 ORDER BY time DESC, rowid DESC LIMIT 1";

std::optional<HistoryRow> latestRow(sqlite3_stmt *stmt, const PageText &nick) {
    bindBytes(stmt, 1, nick);
    std::optional<HistoryRow> row;
    if (sqlite3_step(stmt) == SQLITE_ROW)
        row = readRow(stmt);
    sqlite3_reset(stmt);
    return row;
}

std::optional<std::int64_t> clockValue(sqlite3 *db, const char *key) {
    const Statement stmt = prepare(db, "SELECT value FROM watch_clock WHERE key = ?1");
    sqlite3_bind_text(stmt.get(), 1, key, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(stmt.get());
    check(rc, db, "cannot read the round times");
    if (rc != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(stmt.get(), 0);
}

void setClockValue(sqlite3 *db, const char *key, std::int64_t value) {
    const Statement stmt = prepare(db, "INSERT OR REPLACE INTO watch_clock(key, value) VALUES (?1, ?2)");
    sqlite3_bind_text(stmt.get(), 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt.get(), 2, value);
    run(stmt.get(), db, "cannot write the round times");
}

// The file and what SQLite writes beside it hold whom the user follows: for the user alone.
void narrowToOwner(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), st.st_mode & 0700);
}

// Rolls back unless committed, so a throw in the middle leaves the file as it was.
class Transaction {
  public:
    explicit Transaction(sqlite3 *db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (db_ != nullptr)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit() {
        exec(db_, "COMMIT");
        db_ = nullptr;
    }

  private:
    sqlite3 *db_;
};

std::string homeFolder() {
    if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    if (const passwd *pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    throw StoreError("history file: no home folder to keep it in");
}

std::string compactUtc(UnixTime time) {
    std::string text = FormatUtc(time); // 2026-12-16T04:31:00Z
    std::erase(text, '-');
    std::erase(text, ':');
    return text; // 20261216T043100Z
}

// Steps sql once; the first column of its first row goes to value.
int firstValue(sqlite3 *db, const char *sql, std::string &value) {
    sqlite3_stmt *raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    const Statement stmt(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK)
        return rc;
    rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(raw, 0));
        value = text != nullptr ? text : "";
    }
    return rc;
}

bool unreadableCode(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

} // namespace

std::string HistoryStore::DefaultPath() {
    std::string base;
    // Relative values are to be ignored, as the XDG base-directory rules say.
    if (const char *data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
        base = data;
    else
        base = homeFolder() + "/.local/share";
    return base + "/korvex/history.sqlite3";
}

int HistoryStore::SchemaVersion() {
    return kSchemaVersion;
}

HistoryStore::HistoryStore(const std::string &path) : path_(path) {
    const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder.parent_path(), ec);
            if (!ec && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
                ec = std::error_code(errno, std::generic_category());
        }
        if (ec)
            throw StoreError("history file: cannot create " + folder.string() + ": " + ec.message());
        if (folder.filename() == "korvex")
            narrowToOwner(folder.string());
    }
    // The destructor does not run for a constructor that throws; the connection is closed here.
    try {
        std::string why;
        if (tryOpen(why))
            return;
        close();
        putAside(why);
        if (!tryOpen(why))
            throw StoreError("history file: a fresh file is unreadable too: " + why);
    } catch (...) {
        close();
        throw;
    }
}

HistoryStore::~HistoryStore() {
    close();
}

void HistoryStore::close() {
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool HistoryStore::tryOpen(std::string &why) {
    // SQLite gives its journals the rights of the file, so the file is made private before it opens,
    // also the fresh one that follows a file put aside.
    if (const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0)
        ::close(fd);
    for (const char *suffix : {"", "-wal", "-shm"})
        narrowToOwner(path_ + suffix);
    const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK)
        fail(db_, "cannot open " + path_);
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // A file that turns out unreadable is put aside as found: closing must not checkpoint its WAL.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (sqlite3_db_readonly(db_, "main") == 1)
        throw StoreError("history file: " + path_ + " cannot be written");

    // Nothing is written before the file is known to be sound, so a file put aside is the file found.
    const auto unreadable = [this, &why](int code) {
        if (!unreadableCode(code))
            fail(db_, "cannot read " + path_);
        why = sqlite3_errmsg(db_);
        return false;
    };
    std::string value;
    if (const int code = firstValue(db_, "PRAGMA user_version", value); code != SQLITE_ROW)
        return unreadable(code);
    if (const int code = firstValue(db_, "PRAGMA quick_check", value); code != SQLITE_ROW)
        return unreadable(code);
    if (value != "ok") {
        why = value;
        return false;
    }
    if (!upgrade(why))
        return false;
    exec(db_, "PRAGMA journal_mode=WAL");
    exec(db_, "PRAGMA synchronous=NORMAL");
    // Found out before any request is made for it: a file that can be read but not written.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE; COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        fail(db_, "cannot write " + path_);
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return true;
}

int HistoryStore::userVersion() {
    const Statement stmt = prepare(db_, "PRAGMA user_version");
    const int rc = sqlite3_step(stmt.get());
    check(rc, db_, "cannot read the schema version");
    return rc == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : 0;
}

bool HistoryStore::upgrade(std::string &why) {
    const auto newer = [&why](int version) {
        why = "schema version " + std::to_string(version) + " is newer than this program's " +
              std::to_string(kSchemaVersion);
        return false;
    };
    int version = userVersion();
    if (version > kSchemaVersion || version < 0)
        return newer(version);
    if (version == kSchemaVersion)
        return true;
    // Read again under the write lock, so two programs starting together upgrade once.
    Transaction transaction(db_);
    version = userVersion();
    if (version > kSchemaVersion || version < 0)
        return newer(version);
    for (int step = version; step < kSchemaVersion; ++step) {
        const int rc = sqlite3_exec(db_, kUpgrades[step], nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            // A table of the same name laid out otherwise: this file is not one of ours.
            if ((rc & 0xff) != SQLITE_ERROR && !unreadableCode(rc))
                fail(db_, "cannot upgrade " + path_);
            why = sqlite3_errmsg(db_);
            return false;
        }
    }
    exec(db_, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    transaction.commit();
    return true;
}

void HistoryStore::putAside(const std::string &why) {
    const std::string stem = path_ + ".unreadable-" + compactUtc(NowUtc());
    std::string aside = stem;
    for (int n = 2; std::filesystem::exists(aside); ++n)
        aside = stem + "-" + std::to_string(n);
    std::error_code ec;
    std::filesystem::rename(path_, aside, ec);
    if (ec)
        throw StoreError("history file " + path_ + " is unreadable (" + why +
                         ") and cannot be renamed: " + ec.message());
    // Its journals go with it, or the fresh file would replay them.
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        std::error_code ignored;
        if (std::filesystem::exists(path_ + suffix))
            std::filesystem::rename(path_ + suffix, aside + suffix, ignored);
    }
    setAside_ = aside;
}

std::vector<WatchedMember> HistoryStore::WatchList() {
    const Statement stmt =
        prepare(db_, "SELECT nick, number, wall_checked_at, blocked FROM watch_list ORDER BY position");
    std::vector<WatchedMember> list;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        WatchedMember m;
        m.nick = columnBytes(stmt.get(), 0);
        if (sqlite3_column_type(stmt.get(), 1) != SQLITE_NULL)
            m.number = columnBytes(stmt.get(), 1);
        m.wallCheckedAt = columnOptionalInt(stmt.get(), 2);
        m.blocked = sqlite3_column_int(stmt.get(), 3) != 0;
        list.push_back(std::move(m));
    }
    check(rc, db_, "cannot read the watch list");
    return list;
}

bool HistoryStore::AddNick(const PageText &nick, UnixTime now) {
    const Statement stmt =
        prepare(db_, "INSERT OR IGNORE INTO watch_list(nick, position, added_at) "
                     "VALUES (?1, (SELECT COALESCE(MAX(position), 0) + 1 FROM watch_list), ?2)");
    bindBytes(stmt.get(), 1, nick);
    sqlite3_bind_int64(stmt.get(), 2, now);
    run(stmt.get(), db_, "cannot add to the watch list");
    return sqlite3_changes(db_) == 1;
}

bool HistoryStore::RemoveNick(const PageText &nick, bool withHistory) {
    Transaction transaction(db_);
    const Statement stmt = prepare(db_, "DELETE FROM watch_list WHERE nick = ?1");
    bindBytes(stmt.get(), 1, nick);
    run(stmt.get(), db_, "cannot remove from the watch list");
    const bool removed = sqlite3_changes(db_) == 1;
    if (withHistory)
        for (const char *sql : {"DELETE FROM history WHERE nick = ?1", "DELETE FROM observed WHERE nick = ?1",
                                "DELETE FROM rounds_seen WHERE nick = ?1"}) {
            const Statement history = prepare(db_, sql);
            bindBytes(history.get(), 1, nick);
            run(history.get(), db_, "cannot remove the history");
        }
    transaction.commit();
    return removed;
}

WatchSettings HistoryStore::Settings() {
    WatchSettings settings;
    const Statement stmt = prepare(db_, "SELECT key, value FROM watch_settings");
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto *key = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
        const std::int64_t value = sqlite3_column_int64(stmt.get(), 1);
        if (key == nullptr)
            continue;
        // Values out of range (a file edited by hand) fall back to the defaults.
        if (std::string_view(key) == "interval_minutes" && value >= kMinIntervalSteps && value <= kMaxIntervalSteps)
            settings.intervalMinutes = static_cast<int>(value);
        else if (std::string_view(key) == "notify")
            settings.notify = value != 0;
    }
    check(rc, db_, "cannot read the watch settings");
    return settings;
}

void HistoryStore::SaveSettings(const WatchSettings &settings) {
    if (settings.intervalMinutes < kMinIntervalSteps || settings.intervalMinutes > kMaxIntervalSteps)
        throw StoreError("history file: the interval must be 1 to 60 minutes");
    Transaction transaction(db_);
    const Statement stmt = prepare(db_, "INSERT OR REPLACE INTO watch_settings(key, value) VALUES (?1, ?2)");
    for (const auto &[key, value] : {std::pair{"interval_minutes", settings.intervalMinutes},
                                     std::pair{"notify", settings.notify ? 1 : 0}}) {
        sqlite3_bind_text(stmt.get(), 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt.get(), 2, value);
        run(stmt.get(), db_, "cannot save the watch settings");
    }
    transaction.commit();
}

void HistoryStore::RecordRound(const RoundResult &round) {
    RecordRound(round, static_cast<UnixTime>(Settings().intervalMinutes) * 60);
}

void HistoryStore::RecordRound(const RoundResult &round, UnixTime intervalSeconds) {
    Transaction transaction(db_);
    const std::optional<std::int64_t> lastRound = clockValue(db_, "last_round_at");
    const UnixTime time = lastRound ? std::max<UnixTime>(round.time, *lastRound) : round.time;
    setClockValue(db_, "last_round_at", time);
    const UnixTime maxGap = MaxRoundGap(intervalSeconds);
    const Statement lastStretch = prepare(
        db_, "SELECT rowid, to_at, max_gap FROM observed WHERE nick = ?1 ORDER BY to_at DESC, rowid DESC "
             "LIMIT 1");
    const Statement extend = prepare(db_, "UPDATE observed SET to_at = ?2, max_gap = ?3 WHERE rowid = ?1");
    const Statement begin =
        prepare(db_, "INSERT INTO observed(nick, from_at, to_at, max_gap) VALUES (?1, ?2, ?2, ?3)");
    const Statement wall =
        prepare(db_, "UPDATE watch_list SET number = ?2, wall_checked_at = ?3, blocked = ?4 WHERE nick = ?1");
    const Statement seen =
        prepare(db_, "INSERT INTO rounds_seen(nick, round_at, online_at) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT(nick) DO UPDATE SET round_at = excluded.round_at, "
                     "online_at = COALESCE(excluded.online_at, online_at)");
    const Statement latest = prepare(db_, kLatestRowSql);
    const Statement insert =
        prepare(db_, "INSERT INTO history(nick, time, state, activity) VALUES (?1, ?2, ?3, ?4)");
    for (std::size_t i = 0; i < round.members.size() && i < round.states.size(); ++i) {
        const WatchedMember &member = round.members[i];
        const NickState &state = round.states[i];

        bindBytes(wall.get(), 1, member.nick);
        if (member.number)
            bindBytes(wall.get(), 2, *member.number);
        else
            sqlite3_bind_null(wall.get(), 2);
        if (member.wallCheckedAt)
            sqlite3_bind_int64(wall.get(), 3, *member.wallCheckedAt);
        else
            sqlite3_bind_null(wall.get(), 3);
        sqlite3_bind_int(wall.get(), 4, member.blocked ? 1 : 0);
        run(wall.get(), db_, "cannot record the round");

        bindBytes(seen.get(), 1, member.nick);
        sqlite3_bind_int64(seen.get(), 2, time);
        if (state.state == WatchState::Online)
            sqlite3_bind_int64(seen.get(), 3, time);
        else
            sqlite3_bind_null(seen.get(), 3);
        run(seen.get(), db_, "cannot record the round");

        bindBytes(lastStretch.get(), 1, member.nick);
        const int found = sqlite3_step(lastStretch.get());
        check(found, db_, "cannot record the round");
        const bool goesOn =
            found == SQLITE_ROW && time - sqlite3_column_int64(lastStretch.get(), 1) <= maxGap;
        const std::int64_t stretch = found == SQLITE_ROW ? sqlite3_column_int64(lastStretch.get(), 0) : 0;
        sqlite3_reset(lastStretch.get());
        sqlite3_stmt *observe = goesOn ? extend.get() : begin.get();
        if (goesOn)
            sqlite3_bind_int64(observe, 1, stretch);
        else
            bindBytes(observe, 1, member.nick);
        sqlite3_bind_int64(observe, 2, time);
        sqlite3_bind_int64(observe, 3, maxGap);
        run(observe, db_, "cannot record the round");

        // Only changes are kept, whatever the caller took for the previous state.
        const std::optional<HistoryRow> last = latestRow(latest.get(), member.nick);
        const NickState stored{state.state, state.state == WatchState::Online ? WatchActivity(state.activity)
                                                                              : PageText()};
        if (last && last->state == stored)
            continue;
        bindBytes(insert.get(), 1, member.nick);
        sqlite3_bind_int64(insert.get(), 2, time);
        const std::string_view name = StateName(stored.state);
        sqlite3_bind_text(insert.get(), 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        bindBytes(insert.get(), 4, stored.activity);
        run(insert.get(), db_, "cannot record the round");
    }
    transaction.commit();
}

std::map<PageText, NickState> HistoryStore::LatestStates() {
    std::vector<PageText> nicks;
    {
        const Statement stmt = prepare(db_, "SELECT DISTINCT nick FROM history");
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
            nicks.push_back(columnBytes(stmt.get(), 0));
        check(rc, db_, "cannot read the latest states");
    }
    const Statement latest = prepare(db_, kLatestRowSql);
    std::map<PageText, NickState> states;
    for (PageText &nick : nicks)
        if (std::optional<HistoryRow> row = latestRow(latest.get(), nick))
            states.emplace(std::move(nick), std::move(row->state));
    return states;
}

std::vector<MemberView> HistoryStore::Members() {
    std::vector<MemberView> views;
    const Statement latest = prepare(db_, kLatestRowSql);
    const Statement seen = prepare(db_, "SELECT online_at FROM rounds_seen WHERE nick = ?1");
    // The first change of the latest run of one state (activity changes while on-line do not start a
    // run), but no earlier than the stretch of watching that is going on.
    const Statement runStart = prepare(
        db_, "SELECT MAX(time, COALESCE((SELECT from_at FROM observed WHERE nick = ?1 "
             "ORDER BY to_at DESC, rowid DESC LIMIT 1), time)) FROM history WHERE nick = ?1 AND rowid > "
             "COALESCE((SELECT MAX(rowid) FROM history WHERE nick = ?1 AND state != ?2), 0) "
             "ORDER BY rowid LIMIT 1");
    for (WatchedMember &member : WatchList()) {
        MemberView view;
        if (const std::optional<HistoryRow> row = latestRow(latest.get(), member.nick)) {
            view.state = row->state;
            view.since = row->time;
            bindBytes(runStart.get(), 1, member.nick);
            const std::string_view name = StateName(row->state.state);
            sqlite3_bind_text(runStart.get(), 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            const int rc = sqlite3_step(runStart.get());
            check(rc, db_, "cannot read the watch list");
            if (rc == SQLITE_ROW)
                view.since = sqlite3_column_int64(runStart.get(), 0);
            sqlite3_reset(runStart.get());
        }
        bindBytes(seen.get(), 1, member.nick);
        if (sqlite3_step(seen.get()) == SQLITE_ROW)
            view.lastOnline = columnOptionalInt(seen.get(), 0);
        sqlite3_reset(seen.get());
        view.member = std::move(member);
        views.push_back(std::move(view));
    }
    return views;
}

std::vector<HistoryRow> HistoryStore::History(const PageText &nick, UnixTime from, UnixTime to) {
    std::vector<HistoryRow> rows;
    {
        const Statement before = prepare(db_, "SELECT time, state, activity FROM history WHERE nick = ?1 AND "
                                              "time < ?2 ORDER BY time DESC, rowid DESC LIMIT 1");
        bindBytes(before.get(), 1, nick);
        sqlite3_bind_int64(before.get(), 2, from);
        const int rc = sqlite3_step(before.get());
        check(rc, db_, "cannot read the history");
        if (rc == SQLITE_ROW)
            rows.push_back(readRow(before.get()));
    }
    const Statement range = prepare(db_, "SELECT time, state, activity FROM history WHERE nick = ?1 AND "
                                         "time >= ?2 AND time < ?3 ORDER BY time, rowid");
    bindBytes(range.get(), 1, nick);
    sqlite3_bind_int64(range.get(), 2, from);
    sqlite3_bind_int64(range.get(), 3, to);
    int rc;
    while ((rc = sqlite3_step(range.get())) == SQLITE_ROW)
        rows.push_back(readRow(range.get()));
    check(rc, db_, "cannot read the history");
    return rows;
}

std::vector<HistoryRow> HistoryStore::History(const PageText &nick) {
    const Statement stmt =
        prepare(db_, "SELECT time, state, activity FROM history WHERE nick = ?1 ORDER BY time, rowid");
    bindBytes(stmt.get(), 1, nick);
    std::vector<HistoryRow> rows;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        rows.push_back(readRow(stmt.get()));
    check(rc, db_, "cannot read the history");
    return rows;
}

bool HistoryStore::ClaimRound(UnixTime now, UnixTime intervalSeconds) {
    Transaction transaction(db_);
    const std::optional<std::int64_t> claimed = clockValue(db_, "round_claimed_at");
    // A claim more than an interval in the future is a clock set back, not a round that ran; a
    // little in the future is another watcher that read the clock just after this one.
    if (claimed && now - *claimed < intervalSeconds && *claimed - now <= intervalSeconds)
        return false;
    setClockValue(db_, "round_claimed_at", now);
    transaction.commit();
    return true;
}

void HistoryStore::ReleaseRound(UnixTime claimedAt) {
    const Statement stmt =
        prepare(db_, "DELETE FROM watch_clock WHERE key = 'round_claimed_at' AND value = ?1");
    sqlite3_bind_int64(stmt.get(), 1, claimedAt);
    run(stmt.get(), db_, "cannot give the round back");
}

std::optional<UnixTime> HistoryStore::LastRoundTime() {
    return clockValue(db_, "last_round_at");
}

std::int64_t HistoryStore::LastChangeId() {
    const Statement stmt = prepare(db_, "SELECT COALESCE(MAX(rowid), 0) FROM history");
    const int rc = sqlite3_step(stmt.get());
    check(rc, db_, "cannot read the history");
    return rc == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
}

std::vector<StoredChange> HistoryStore::ChangesSince(std::int64_t afterId) {
    const Statement stmt =
        prepare(db_, "SELECT time, state, activity, rowid, nick FROM history WHERE rowid > ?1 "
                     "ORDER BY rowid");
    const Statement before = prepare(db_, "SELECT time, state, activity FROM history WHERE nick = ?1 AND "
                                          "rowid < ?2 ORDER BY rowid DESC LIMIT 1");
    sqlite3_bind_int64(stmt.get(), 1, afterId);
    std::vector<StoredChange> changes;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        StoredChange change;
        change.row = readRow(stmt.get());
        change.id = sqlite3_column_int64(stmt.get(), 3);
        change.nick = columnBytes(stmt.get(), 4);
        bindBytes(before.get(), 1, change.nick);
        sqlite3_bind_int64(before.get(), 2, change.id);
        const int found = sqlite3_step(before.get());
        check(found, db_, "cannot read the history");
        if (found == SQLITE_ROW)
            change.before = readRow(before.get()).state;
        sqlite3_reset(before.get());
        changes.push_back(std::move(change));
    }
    check(rc, db_, "cannot read the history");
    return changes;
}

std::int64_t HistoryStore::DataVersion() {
    const Statement stmt = prepare(db_, "PRAGMA data_version");
    const int rc = sqlite3_step(stmt.get());
    check(rc, db_, "cannot read the history");
    return rc == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
}

std::vector<ObservedStretch> HistoryStore::Stretches(const PageText &nick, UnixTime from) {
    const Statement stmt = prepare(db_, "SELECT from_at, to_at, max_gap FROM observed WHERE nick = ?1 AND "
                                        "to_at >= ?2 ORDER BY to_at, rowid");
    bindBytes(stmt.get(), 1, nick);
    sqlite3_bind_int64(stmt.get(), 2, from);
    std::vector<ObservedStretch> stretches;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        stretches.push_back({sqlite3_column_int64(stmt.get(), 0), sqlite3_column_int64(stmt.get(), 1),
                             sqlite3_column_int64(stmt.get(), 2)});
    check(rc, db_, "cannot read the watched time");
    return stretches;
}

std::vector<WatchPeriod> HistoryStore::Periods(const PageText &nick, UnixTime from, UnixTime to) {
    return WatchPeriods(History(nick, from, to), Stretches(nick, from), from, to);
}

} // namespace korvex
