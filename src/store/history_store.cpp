#include "store/history_store.h"

#include "core/nick_lookup.h"
#include "core/online_list.h"
#include "core/xdg_folders.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace korvex {
namespace {

constexpr int kSchemaVersion = 5;
constexpr int kIncrementalVacuum = 2; // PRAGMA auto_vacuum's value for INCREMENTAL
constexpr int kBusyTimeoutMs = 5000;
constexpr std::int64_t kWalBytes = 256 * 1024;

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
    // 2 -> 3: what a round reads and writes moves into each member's rounds_seen row, so a round
    // never walks older history: the latest state, the start of its run and the open watched stretch
    // (round_at is its end, extended in place). observed keeps the closed stretches only, which never
    // change once written; the list gets an index for its order.
    "ALTER TABLE rounds_seen ADD COLUMN stretch_from INTEGER;"
    "ALTER TABLE rounds_seen ADD COLUMN max_gap INTEGER;"
    "ALTER TABLE rounds_seen ADD COLUMN state TEXT;"
    "ALTER TABLE rounds_seen ADD COLUMN activity BLOB;"
    "ALTER TABLE rounds_seen ADD COLUMN run_from INTEGER;"
    "INSERT OR IGNORE INTO rounds_seen(nick, round_at)"
    "  SELECT nick, MAX(time) FROM history GROUP BY nick;"
    "INSERT OR IGNORE INTO rounds_seen(nick, round_at)"
    "  SELECT nick, MAX(to_at) FROM observed GROUP BY nick;"
    "CREATE TEMP TABLE open_stretch(nick BLOB PRIMARY KEY NOT NULL, id INTEGER);"
    "INSERT INTO open_stretch SELECT r.nick, (SELECT o.rowid FROM observed AS o WHERE o.nick = r.nick"
    "  ORDER BY o.to_at DESC, o.rowid DESC LIMIT 1) FROM rounds_seen AS r;"
    "UPDATE rounds_seen SET (stretch_from, round_at, max_gap) ="
    "  (SELECT o.from_at, o.to_at, o.max_gap FROM open_stretch AS s JOIN observed AS o ON o.rowid = s.id"
    "   WHERE s.nick = rounds_seen.nick)"
    "  WHERE (SELECT id FROM open_stretch AS s WHERE s.nick = rounds_seen.nick) IS NOT NULL;"
    "DELETE FROM observed WHERE rowid IN (SELECT id FROM open_stretch WHERE id IS NOT NULL);"
    "DROP TABLE open_stretch;"
    "UPDATE rounds_seen SET (state, activity) ="
    "  (SELECT h.state, h.activity FROM history AS h WHERE h.nick = rounds_seen.nick"
    "   ORDER BY h.time DESC, h.rowid DESC LIMIT 1);"
    // The run began with the first change after the latest one of another state, found walking back.
    "UPDATE rounds_seen SET run_from = COALESCE("
    "  (SELECT h.time FROM history AS h WHERE h.nick = rounds_seen.nick AND (h.time, h.rowid) >"
    "     (SELECT d.time, d.rowid FROM history AS d WHERE d.nick = rounds_seen.nick"
    "       AND d.state != rounds_seen.state ORDER BY d.time DESC, d.rowid DESC LIMIT 1)"
    "   ORDER BY h.time, h.rowid LIMIT 1),"
    "  (SELECT MIN(h.time) FROM history AS h WHERE h.nick = rounds_seen.nick))"
    "  WHERE state IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS watch_list_by_position ON watch_list(position);",
    // Each member's notifications ("in_and_out", "in_only", "none"). Members listed before keep
    // being told of both directions; a member added later starts with "in_only".
    ("CREATE TABLE IF NOT EXISTS member_notify(nick BLOB PRIMARY KEY NOT NULL, choice TEXT NOT NULL);"
     "INSERT OR IGNORE INTO member_notify(nick, choice) SELECT nick, 'in_and_out' FROM watch_list;"),
    // 4 -> 5: removed rows give their space back (auto_vacuum = INCREMENTAL). That cannot change inside
    // a transaction on a file with tables: Upgrade converts the file with one VACUUM after the commit.
    "",
};

bool UnreadableCode(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

[[noreturn]] void Fail(sqlite3 *db, const std::string &what) {
    throw StoreError("history file: " + what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"),
                     db != nullptr && UnreadableCode(sqlite3_extended_errcode(db)));
}

void Check(int rc, sqlite3 *db, const char *what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        Fail(db, what);
}

void Exec(sqlite3 *db, const char *sql) {
    Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// A failed statement with SQLite's code and message, for the open to tell an unreadable file from
// any other failure.
class QueryError : public StoreError {
  public:
    QueryError(sqlite3 *db, int code, const std::string &what)
        : StoreError("history file: " + what + ": " + sqlite3_errmsg(db), UnreadableCode(code)), code_(code),
          message_(sqlite3_errmsg(db)) {}
    int code() const { return code_; }
    const std::string &message() const { return message_; }

  private:
    int code_;
    std::string message_;
};

// One prepared statement: every step's code is checked, and a failure throws with the statement
// left reset for the next use.
class Query {
  public:
    Query(sqlite3 *db, std::string_view sql) : db_(db) {
        const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK)
            throw QueryError(db_, rc, std::string(sql));
    }
    ~Query() { sqlite3_finalize(stmt_); }
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    void Bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    void Bind(int index, std::optional<std::int64_t> value) {
        if (value)
            Bind(index, *value);
        else
            sqlite3_bind_null(stmt_, index);
    }
    void BindBytes(int index, const PageText &bytes) {
        // A zero-length blob still binds as a blob, never as NULL.
        sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT);
    }
    void BindBytes(int index, const std::optional<PageText> &bytes) {
        if (bytes)
            BindBytes(index, *bytes);
        else
            sqlite3_bind_null(stmt_, index);
    }
    void BindText(int index, std::string_view text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }

    // The next row: true when there is one, false when the rows are done.
    bool Step(const char *what) {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        QueryError error(db_, rc, what);
        sqlite3_reset(stmt_);
        throw error;
    }
    // Steps a statement that returns no rows, then resets it for the next binding.
    void Run(const char *what) {
        Step(what);
        Reset();
    }
    // The first row as read makes it, then reset for the next binding; nothing when there is no row.
    template <typename Read> auto First(const char *what, Read read) -> std::optional<decltype(read(*this))> {
        std::optional<decltype(read(*this))> value;
        if (Step(what))
            value = read(*this);
        Reset();
        return value;
    }
    void Reset() { sqlite3_reset(stmt_); }

    bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::int64_t Integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::optional<std::int64_t> OptionalInteger(int column) const {
        return IsNull(column) ? std::nullopt : std::optional(Integer(column));
    }
    std::string Text(int column) const {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
        return text != nullptr ? text : "";
    }
    PageText Bytes(int column) const {
        const void *data = sqlite3_column_blob(stmt_, column);
        const int size = sqlite3_column_bytes(stmt_, column);
        return data == nullptr ? PageText()
                               : PageText(static_cast<const char *>(data), static_cast<std::size_t>(size));
    }

  private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

// The columns of a history row, in the order ReadRow takes them; every query of rows starts so.
std::string SelectHistoryRows(std::string_view rest) {
    return "SELECT time, state, activity" + std::string(rest);
}

HistoryRow ReadRow(const Query &query) {
    HistoryRow row;
    row.time = query.Integer(0);
    row.state.state = StateFromName(query.Text(1)).value_or(WatchState::Unknown);
    // Rows written before activities were bounded are cut as new ones are.
    if (row.state.state == WatchState::Online)
        row.state.activity = WatchActivity(query.Bytes(2));
    return row;
}

// A state and its activity as two columns hold them, bounded as ReadRow bounds them.
NickState ReadState(const Query &query, int stateColumn, int activityColumn) {
    NickState state;
    state.state = StateFromName(query.Text(stateColumn)).value_or(WatchState::Unknown);
    if (state.state == WatchState::Online)
        state.activity = WatchActivity(query.Bytes(activityColumn));
    return state;
}

std::optional<std::int64_t> ClockValue(sqlite3 *db, const char *key) {
    Query query(db, "SELECT value FROM watch_clock WHERE key = ?1");
    query.BindText(1, key);
    return query.First("cannot read the round times", [](const Query &q) { return q.Integer(0); });
}

void SetClockValue(sqlite3 *db, const char *key, std::int64_t value) {
    Query query(db, "INSERT OR REPLACE INTO watch_clock(key, value) VALUES (?1, ?2)");
    query.BindText(1, key);
    query.Bind(2, value);
    query.Run("cannot write the round times");
}

// The descriptor of the file's folder, opened without following a link: the rights and checks
// below act on it, so a link swapped in for the folder is never followed.
class FolderHandle {
  public:
    explicit FolderHandle(const std::filesystem::path &folder) {
        const FolderTrust trust = TrustOfFolder(folder);
        if (trust == FolderTrust::Own)
            fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || TrustOfFolder(st) != FolderTrust::Own)
            Refuse(folder, trust == FolderTrust::Own ? "cannot be opened" : FolderTrustText(trust));
        mode_ = st.st_mode;
    }
    ~FolderHandle() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;
    int fd() const { return fd_; }

    // Takes away every right of group and others.
    void NarrowToOwner() const {
        if ((mode_ & 077) != 0)
            ::fchmod(fd_, mode_ & 0700);
    }

    [[noreturn]] static void Refuse(const std::filesystem::path &path, std::string_view why) {
        throw StoreError("history file: " + path.string() + " " + std::string(why) + "; it is not used");
    }

  private:
    int fd_ = -1;
    mode_t mode_ = 0;
};

// The file and what SQLite writes beside it hold whom the user follows: for the user alone. A link,
// or a file of another user's, is refused rather than followed or read. The descriptor is an O_PATH
// one: closing it drops none of the POSIX locks SQLite's connections of this process hold on the file.
void NarrowToOwner(int folder, const std::string &name, const std::string &path) {
    const int fd = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            FolderHandle::Refuse(path, std::string("cannot be looked at: ") + std::strerror(errno));
        return;
    }
    struct stat st {};
    const bool found = ::fstat(fd, &st) == 0;
    const char *why = !found                     ? "cannot be looked at"
                      : S_ISLNK(st.st_mode)      ? "is a link"
                      : !S_ISREG(st.st_mode)     ? "is not a file"
                      : st.st_uid != ::geteuid() ? "belongs to another user"
                                                 : nullptr;
    // fchmod does not take an O_PATH descriptor; its entry in /proc is the file opened, never a link.
    if (why == nullptr && (st.st_mode & 077) != 0)
        ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), st.st_mode & 0700);
    ::close(fd);
    if (why != nullptr)
        FolderHandle::Refuse(path, why);
}

// Rolls back unless committed, so a throw in the middle leaves the file as it was.
class Transaction {
  public:
    explicit Transaction(sqlite3 *db) : db_(db) { Exec(db_, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (db_ != nullptr)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void Commit() {
        Exec(db_, "COMMIT");
        db_ = nullptr;
    }

  private:
    sqlite3 *db_;
};

std::string CompactUtc(UnixTime time) {
    std::string text = FormatUtc(time); // 2026-12-16T04:31:00Z
    std::erase(text, '-');
    std::erase(text, ':');
    return text; // 20261216T043100Z
}

} // namespace

std::string HistoryStore::DefaultPath() {
    const std::filesystem::path data = DataHome();
    if (data.empty())
        throw StoreError("history file: no home folder to keep it in");
    return (data / "korvex" / "history.sqlite3").string();
}

int HistoryStore::SchemaVersion() {
    return kSchemaVersion;
}

HistoryStore::HistoryStore(const std::string &path) : path_(path) {
    std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    if (folder.empty())
        folder = ".";
    if (TrustOfFolder(folder) == FolderTrust::Missing) {
        std::error_code ec;
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (!ec && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            ec = std::error_code(errno, std::generic_category());
        if (ec)
            throw StoreError("history file: cannot create " + folder.string() + ": " + ec.message());
    }
    const FolderHandle handle(folder);
    if (folder.filename() == "korvex")
        handle.NarrowToOwner();
    // The destructor does not run for a constructor that throws; the connection is closed here.
    try {
        std::string why;
        if (!TryOpen(handle.fd(), why)) {
            Close();
            PutAside(why);
            if (!TryOpen(handle.fd(), why))
                throw StoreError("history file: a fresh file is unreadable too: " + why);
        }
        MarkOpen();
    } catch (...) {
        Close();
        throw;
    }
}

HistoryStore::~HistoryStore() {
    Close();
    if (!marker_.empty())
        ::unlink(marker_.c_str());
}

void HistoryStore::StartAfresh(const std::string &why) {
    Close();
    PutAside(why);
    std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    if (folder.empty())
        folder = ".";
    const FolderHandle handle(folder);
    std::string again;
    if (!TryOpen(handle.fd(), again))
        throw StoreError("history file: a fresh file is unreadable too: " + again);
}

// "<file>.open-<pid>-<n>" beside the file for as long as this object has it open; one of a process
// no longer running is an end without closing.
void HistoryStore::MarkOpen() {
    static std::atomic<unsigned> opened{0};
    const std::filesystem::path file(path_);
    const std::string prefix = file.filename().string() + ".open-";
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(
             file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            staleMarkers_.push_back(entry.path().string());
    }
    marker_ = path_ + ".open-" + std::to_string(::getpid()) + "-" + std::to_string(opened++);
    if (const int fd = ::open(marker_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0)
        ::close(fd);
    else
        marker_.clear(); // no marker: the next start just checks nothing
}

bool HistoryStore::CheckWhole() {
    std::string verdict;
    try {
        Query query(db_, "PRAGMA quick_check");
        verdict = query.Step("cannot check the file") ? query.Text(0) : "no answer";
    } catch (const QueryError &error) {
        if (!error.unreadable())
            throw;
        verdict = error.message();
    }
    if (verdict != "ok")
        StartAfresh(verdict);
    for (const std::string &marker : staleMarkers_)
        ::unlink(marker.c_str());
    staleMarkers_.clear();
    return verdict == "ok";
}

bool HistoryStore::SetAsideIfUnreadable(const StoreError &error) {
    if (!error.unreadable() || db_ == nullptr)
        return false;
    StartAfresh(error.what());
    return true;
}

void HistoryStore::Close() {
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool HistoryStore::TryOpen(int folder, std::string &why) {
    const std::string name = std::filesystem::path(path_).filename().string();
    // SQLite gives its journals the rights of the file, so the file is made private before they are
    // made, also the fresh one that follows a file put aside.
    for (const char *suffix : {"", "-wal", "-shm"})
        NarrowToOwner(folder, name + suffix, path_ + suffix);
    const int rc = sqlite3_open_v2(
        path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_CANTOPEN_SYMLINK)
        FolderHandle::Refuse(path_, "is a link");
    if (rc != SQLITE_OK)
        Fail(db_, "cannot open " + path_);
    NarrowToOwner(folder, name, path_);
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // A file that turns out unreadable is put aside as found: closing must not checkpoint its WAL.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (sqlite3_db_readonly(db_, "main") == 1)
        throw StoreError("history file: cannot write " + path_ + ": it is read-only");

    // Nothing is written before the file is known to be sound, so a file put aside is the file found.
    const auto unreadable = [this, &why](int code, const std::string &message = {}) {
        if ((code & 0xff) == SQLITE_READONLY)
            Fail(db_, "cannot write " + path_);
        if (!UnreadableCode(code))
            Fail(db_, "cannot read " + path_);
        why = message;
        return false;
    };
    // The header and the schema only: reading the whole file is for CheckWhole, after an unclean end.
    int version = 0;
    try {
        Query query(db_, "PRAGMA user_version");
        if (!query.Step("PRAGMA user_version"))
            return unreadable(SQLITE_DONE);
        version = static_cast<int>(query.Integer(0));
    } catch (const QueryError &error) {
        return unreadable(error.code(), error.message());
    }
    // A new file goes to WAL before its upgrade, so that a second first open waits for the first's
    // transaction like any writer. A file with tables may turn out not to be ours and is then put aside
    // as found: it changes its mode only once upgraded.
    if (version == 0 && SchemaIsEmpty())
        UseWal();
    if (!Upgrade(why))
        return false;
    UseWal();
    // Checkpoints come once the WAL holds some 256 KiB, and it is cut back to that size after them, so
    // a small history needs little room on the disk (SQLite's defaults let it grow to about 4 MB).
    const std::int64_t page =
        Query(db_, "PRAGMA page_size")
            .First("cannot read the page size", [](const Query &q) { return q.Integer(0); })
            .value_or(4096);
    const std::int64_t pages = std::max<std::int64_t>(1, kWalBytes / std::max<std::int64_t>(1, page));
    Exec(db_, ("PRAGMA wal_autocheckpoint=" + std::to_string(pages)).c_str());
    Exec(db_, ("PRAGMA journal_size_limit=" + std::to_string(kWalBytes)).c_str());
    Exec(db_, "PRAGMA synchronous=NORMAL");
    // Found out before any request is made for it: a file that can be read but not written.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE; COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        Fail(db_, "cannot write " + path_);
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return true;
}

void HistoryStore::UseWal() {
    const auto journalMode = [this](const char *sql) {
        std::string mode;
        const int rc = sqlite3_exec(
            db_, sql,
            [](void *sink, int columns, char **values, char **) {
                if (columns > 0 && values[0] != nullptr)
                    *static_cast<std::string *>(sink) = values[0];
                return 0;
            },
            &mode, nullptr);
        return std::pair(rc, mode);
    };
    if (journalMode("PRAGMA journal_mode").second != "wal") {
        // SQLite applies no busy timeout to this switch: a writer of the file in the old mode makes it
        // fail at once, so it is tried again until the timeout has passed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            const auto [rc, mode] = journalMode("PRAGMA journal_mode=WAL");
            if ((rc & 0xff) == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (rc != SQLITE_OK)
                Fail(db_, "cannot write " + path_);
            if (mode != "wal")
                throw StoreError("history file: " + path_ + " cannot be switched to WAL mode");
            break;
        }
    }
}

bool HistoryStore::SchemaIsEmpty() {
    Query query(db_, "SELECT COUNT(*) FROM sqlite_schema");
    return query.Step("cannot read the schema") && query.Integer(0) == 0;
}

int HistoryStore::UserVersion() {
    Query query(db_, "PRAGMA user_version");
    return query.Step("cannot read the schema version") ? static_cast<int>(query.Integer(0)) : 0;
}

bool HistoryStore::Upgrade(std::string &why) {
    const auto newer = [&why](int version) {
        why = "schema version " + std::to_string(version) + " is newer than this program's " +
              std::to_string(kSchemaVersion);
        return false;
    };
    int version = UserVersion();
    if (version > kSchemaVersion || version < 0)
        return newer(version);
    if (version == kSchemaVersion) {
        UseIncrementalVacuum();
        return true;
    }
    // A file without tables takes it at once, before the first page is written.
    if (version == 0)
        Exec(db_, "PRAGMA auto_vacuum=INCREMENTAL");
    // Read again under the write lock, so two programs starting together upgrade once.
    Transaction transaction(db_);
    version = UserVersion();
    if (version > kSchemaVersion || version < 0)
        return newer(version);
    for (int step = version; step < kSchemaVersion; ++step) {
        const int rc = sqlite3_exec(db_, kUpgrades[step], nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            // A table of the same name laid out otherwise: this file is not one of ours.
            if ((rc & 0xff) != SQLITE_ERROR && !UnreadableCode(rc))
                Fail(db_, "cannot upgrade " + path_);
            why = sqlite3_errmsg(db_);
            return false;
        }
    }
    Exec(db_, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    transaction.Commit();
    UseIncrementalVacuum();
    return true;
}

void HistoryStore::UseIncrementalVacuum() {
    Query mode(db_, "PRAGMA auto_vacuum");
    if (mode.First("cannot read the file's vacuum mode", [](const Query &q) { return q.Integer(0); })
            .value_or(0) == kIncrementalVacuum)
        return;
    // Converting rewrites the file once. Another program reading it makes VACUUM fail after the busy
    // timeout; the file is as it was then, and the next open tries again.
    Exec(db_, "PRAGMA auto_vacuum=INCREMENTAL");
    sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr);
}

void HistoryStore::PutAside(const std::string &why) {
    const std::string stem = path_ + ".unreadable-" + CompactUtc(NowUtc());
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

namespace {

// The list is read once into vectors of its exact size: with a long list, a second copy or the
// spare room of a growing vector shows in the program's peak memory.
std::size_t WatchListSize(sqlite3 *db) {
    Query query(db, "SELECT COUNT(*) FROM watch_list");
    return static_cast<std::size_t>(
        query.First("cannot read the watch list", [](const Query &q) { return q.Integer(0); }).value_or(0));
}

// The first four columns: nick, number, wall_checked_at, blocked.
WatchedMember ReadMember(const Query &query) {
    WatchedMember m;
    m.nick = query.Bytes(0);
    // A stored number that is not one (written before numbers were bounded) counts as none.
    if (!query.IsNull(1))
        if (PageText number = query.Bytes(1); IsAccountNumber(number))
            m.number = std::move(number);
    m.wallCheckedAt = query.OptionalInteger(2);
    m.blocked = query.Integer(3) != 0;
    return m;
}

template <typename Take> void ReadWatchList(sqlite3 *db, Take take) {
    Query query(db, "SELECT nick, number, wall_checked_at, blocked FROM watch_list ORDER BY position");
    while (query.Step("cannot read the watch list"))
        take(ReadMember(query));
}

} // namespace

std::vector<WatchedMember> HistoryStore::WatchList() {
    std::vector<WatchedMember> list;
    list.reserve(WatchListSize(db_));
    ReadWatchList(db_, [&list](WatchedMember &&member) { list.push_back(std::move(member)); });
    return list;
}

bool HistoryStore::AddNick(const PageText &nick, UnixTime now) {
    Transaction transaction(db_);
    Query query(db_, "INSERT OR IGNORE INTO watch_list(nick, position, added_at) "
                     "VALUES (?1, (SELECT COALESCE(MAX(position), 0) + 1 FROM watch_list), ?2)");
    query.BindBytes(1, nick);
    query.Bind(2, now);
    query.Run("cannot add to the watch list");
    if (sqlite3_changes(db_) != 1)
        return false;
    Query notify(db_, "INSERT OR REPLACE INTO member_notify(nick, choice) VALUES (?1, ?2)");
    notify.BindBytes(1, nick);
    notify.BindText(2, NotifyChoiceName(NotifyChoice::InOnly));
    notify.Run("cannot add to the watch list");
    transaction.Commit();
    return true;
}

void HistoryStore::SetNotifyChoice(const PageText &nick, NotifyChoice choice) {
    Query query(db_, "UPDATE member_notify SET choice = ?2 WHERE nick = ?1");
    query.BindBytes(1, nick);
    query.BindText(2, NotifyChoiceName(choice));
    query.Run("cannot save the notifications");
    if (sqlite3_changes(db_) == 1)
        return;
    Query insert(db_,
                 "INSERT INTO member_notify(nick, choice) SELECT nick, ?2 FROM watch_list WHERE nick = ?1");
    insert.BindBytes(1, nick);
    insert.BindText(2, NotifyChoiceName(choice));
    insert.Run("cannot save the notifications");
}

bool HistoryStore::RemoveNick(const PageText &nick, bool withHistory) {
    Transaction transaction(db_);
    Query query(db_, "DELETE FROM watch_list WHERE nick = ?1");
    query.BindBytes(1, nick);
    query.Run("cannot remove from the watch list");
    const bool removed = sqlite3_changes(db_) == 1;
    {
        Query notify(db_, "DELETE FROM member_notify WHERE nick = ?1");
        notify.BindBytes(1, nick);
        notify.Run("cannot remove from the watch list");
    }
    if (withHistory)
        for (const char *sql : {"DELETE FROM history WHERE nick = ?1", "DELETE FROM observed WHERE nick = ?1",
                                "DELETE FROM rounds_seen WHERE nick = ?1"}) {
            Query history(db_, sql);
            history.BindBytes(1, nick);
            history.Run("cannot remove the history");
        }
    transaction.Commit();
    return removed;
}

WatchSettings HistoryStore::Settings() {
    WatchSettings settings;
    Query query(db_, "SELECT key, value FROM watch_settings");
    while (query.Step("cannot read the watch settings")) {
        const std::string key = query.Text(0);
        const std::int64_t value = query.Integer(1);
        // Values out of range (a file edited by hand) fall back to the defaults.
        if (key == "interval_minutes" && value >= kMinIntervalSteps && value <= kMaxIntervalSteps)
            settings.intervalMinutes = static_cast<int>(value);
        else if (key == "notify")
            settings.notify = value != 0;
        else if (key == "quiet_on")
            settings.quiet.on = value != 0;
        else if (key == "quiet_from" && value >= 0 && value < 24 * 60)
            settings.quiet.fromMinute = static_cast<int>(value);
        else if (key == "quiet_to" && value >= 0 && value < 24 * 60)
            settings.quiet.toMinute = static_cast<int>(value);
        else if (key == "stay_in_tray")
            settings.stayInTray = value != 0;
        else if (key == "keep_days" &&
                 std::ranges::find(kKeepDaysChoices, value) != std::end(kKeepDaysChoices))
            settings.keepDays = static_cast<int>(value);
    }
    return settings;
}

void HistoryStore::SaveSettings(const WatchSettings &settings) {
    if (settings.intervalMinutes < kMinIntervalSteps || settings.intervalMinutes > kMaxIntervalSteps)
        throw StoreError("history file: the interval must be 1 to 60 minutes");
    if (std::ranges::find(kKeepDaysChoices, settings.keepDays) == std::end(kKeepDaysChoices))
        throw StoreError("history file: history is kept 30, 90 or 365 days or always (0)");
    Transaction transaction(db_);
    Query query(db_, "INSERT OR REPLACE INTO watch_settings(key, value) VALUES (?1, ?2)");
    const int quietFrom = std::clamp(settings.quiet.fromMinute, 0, 24 * 60 - 1);
    const int quietTo = std::clamp(settings.quiet.toMinute, 0, 24 * 60 - 1);
    for (const auto &[key, value] :
         {std::pair{"interval_minutes", settings.intervalMinutes},
          std::pair{"notify", settings.notify ? 1 : 0}, std::pair{"quiet_on", settings.quiet.on ? 1 : 0},
          std::pair{"quiet_from", quietFrom}, std::pair{"quiet_to", quietTo},
          std::pair{"stay_in_tray", settings.stayInTray ? 1 : 0},
          std::pair{"keep_days", settings.keepDays}}) {
        query.BindText(1, key);
        query.Bind(2, value);
        query.Run("cannot save the watch settings");
    }
    transaction.Commit();
}

namespace {

// An activity that changes while the member stays on-line would add a row each round (about 1.3 KB
// with a long activity): within kActivityKeptEvery of the member's latest on-line row, the newer
// activity replaces that row's instead.
class ActivityCoalescing {
  public:
    explicit ActivityCoalescing(sqlite3 *db)
        : latest_(db, "SELECT rowid, time, state FROM history WHERE nick = ?1 ORDER BY time DESC, rowid DESC "
                      "LIMIT 1"),
          replace_(db, "UPDATE history SET activity = ?2 WHERE rowid = ?1") {}

    // True when activity went into the latest row of nick, so no row is to be added.
    bool Replace(const PageText &nick, UnixTime time, const PageText &activity) {
        latest_.BindBytes(1, nick);
        struct Latest {
            std::int64_t id;
            UnixTime time;
            bool online;
        };
        const std::optional<Latest> row = latest_.First("cannot record the round", [](const Query &q) {
            return Latest{q.Integer(0), q.Integer(1), q.Text(2) == StateName(WatchState::Online)};
        });
        if (!row || !row->online || time - row->time >= HistoryStore::kActivityKeptEvery || time < row->time)
            return false;
        replace_.Bind(1, row->id);
        replace_.BindBytes(2, activity);
        replace_.Run("cannot record the round");
        return true;
    }

  private:
    Query latest_;
    Query replace_;
};

} // namespace

bool HistoryStore::CutOldHistory(UnixTime now) {
    const int keepDays = Settings().keepDays;
    if (keepDays == 0)
        return false;
    // Once a day; a clock set back by more than a day makes it due again.
    const auto due = [this, now] {
        const std::optional<std::int64_t> last = ClockValue(db_, "history_cut_at");
        return !last || now - *last >= 86400 || *last - now >= 86400;
    };
    // Looked at first without the write lock, which a round would otherwise take twice.
    if (!due())
        return false;
    {
        Transaction transaction(db_);
        if (!due())
            return false;
        const UnixTime cut = now - static_cast<UnixTime>(keepDays) * 86400;
        Query rows(db_,
                   "DELETE FROM history WHERE time < ?1 AND rowid != (SELECT k.rowid FROM history AS k "
                   "WHERE k.nick = history.nick AND k.time < ?1 ORDER BY k.time DESC, k.rowid DESC LIMIT 1)");
        rows.Bind(1, cut);
        rows.Run("cannot remove old history");
        Query stretches(db_, "DELETE FROM observed WHERE to_at < ?1");
        stretches.Bind(1, cut);
        stretches.Run("cannot remove old history");
        SetClockValue(db_, "history_cut_at", now);
        transaction.Commit();
    }
    Exec(db_, "PRAGMA incremental_vacuum");
    return true;
}

void HistoryStore::RecordRound(const RoundResult &round) {
    RecordRound(round, static_cast<UnixTime>(Settings().intervalMinutes) * 60);
}

void HistoryStore::RecordRound(const RoundResult &round, UnixTime intervalSeconds) {
    Transaction transaction(db_);
    const std::optional<std::int64_t> lastRound = ClockValue(db_, "last_round_at");
    const UnixTime time = roundTimes_.StoredTime(round.time, lastRound, std::chrono::steady_clock::now());
    SetClockValue(db_, "last_round_at", time);
    const UnixTime maxGap = MaxRoundGap(intervalSeconds);
    // Only what changed is written: a member's wall data as the round found it, and the member's
    // one row of what rounds go by; older history only gains a row when the state changed.
    Query wall(db_, "UPDATE watch_list SET number = ?2, wall_checked_at = ?3, blocked = ?4 WHERE nick = ?1 "
                    "AND (number IS NOT ?2 OR wall_checked_at IS NOT ?3 OR blocked IS NOT ?4)");
    Query current(db_, "SELECT round_at, stretch_from, max_gap, state, activity, run_from FROM rounds_seen "
                       "WHERE nick = ?1");
    Query close(db_, "INSERT INTO observed(nick, from_at, to_at, max_gap) VALUES (?1, ?2, ?3, ?4)");
    Query seen(db_,
               "INSERT INTO rounds_seen(nick, round_at, online_at, stretch_from, max_gap, state, activity, "
               "run_from) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
               "ON CONFLICT(nick) DO UPDATE SET round_at = excluded.round_at, "
               "online_at = COALESCE(excluded.online_at, online_at), stretch_from = excluded.stretch_from, "
               "max_gap = excluded.max_gap, state = excluded.state, activity = excluded.activity, "
               "run_from = excluded.run_from");
    Query insert(db_, "INSERT INTO history(nick, time, state, activity) VALUES (?1, ?2, ?3, ?4)");
    ActivityCoalescing coalescing(db_);
    for (std::size_t i = 0; i < round.members.size() && i < round.states.size(); ++i) {
        const WatchedMember &member = round.members[i];
        const NickState &state = round.states[i];

        wall.BindBytes(1, member.nick);
        wall.BindBytes(2, member.number);
        wall.Bind(3, member.wallCheckedAt);
        wall.Bind(4, member.blocked ? 1 : 0);
        wall.Run("cannot record the round");

        struct Current {
            UnixTime roundAt;
            std::optional<UnixTime> stretchFrom;
            UnixTime maxGap;
            std::optional<NickState> state;
            std::optional<UnixTime> runFrom;
        };
        current.BindBytes(1, member.nick);
        const std::optional<Current> was = current.First("cannot record the round", [](const Query &q) {
            Current c{q.Integer(0), q.OptionalInteger(1), q.Integer(2), std::nullopt, q.OptionalInteger(5)};
            if (!q.IsNull(3))
                c.state = ReadState(q, 3, 4);
            return c;
        });

        // The open stretch goes on, or is closed as it stands and a new one begins.
        std::optional<UnixTime> stretchFrom = was ? was->stretchFrom : std::nullopt;
        if (stretchFrom && time - was->roundAt > maxGap) {
            close.BindBytes(1, member.nick);
            close.Bind(2, *stretchFrom);
            close.Bind(3, was->roundAt);
            close.Bind(4, was->maxGap);
            close.Run("cannot record the round");
            stretchFrom.reset();
        }
        if (!stretchFrom)
            stretchFrom = time;

        // Only changes are kept, whatever the caller took for the previous state.
        const NickState stored{state.state, state.state == WatchState::Online ? WatchActivity(state.activity)
                                                                              : PageText()};
        std::optional<UnixTime> runFrom = was ? was->runFrom : std::nullopt;
        const bool changed = !was || !was->state || *was->state != stored;
        if (changed) {
            // A new activity while on-line goes on with the run; another state starts one.
            if (!was || !was->state || was->state->state != stored.state || !runFrom)
                runFrom = time;
        }
        const bool activityOnly = changed && was && was->state && was->state->state == WatchState::Online &&
                                  stored.state == WatchState::Online;
        if (changed && !(activityOnly && coalescing.Replace(member.nick, time, stored.activity))) {
            insert.BindBytes(1, member.nick);
            insert.Bind(2, time);
            insert.BindText(3, StateName(stored.state));
            insert.BindBytes(4, stored.activity);
            insert.Run("cannot record the round");
        }

        seen.BindBytes(1, member.nick);
        seen.Bind(2, time);
        seen.Bind(3, state.state == WatchState::Online ? std::optional<std::int64_t>(time) : std::nullopt);
        seen.Bind(4, stretchFrom);
        seen.Bind(5, maxGap);
        seen.BindText(6, StateName(stored.state));
        seen.BindBytes(7, stored.activity);
        seen.Bind(8, runFrom);
        seen.Run("cannot record the round");
    }
    transaction.Commit();
    // The round is kept whatever the cut does; a cut that fails is tried again after the next round.
    try {
        CutOldHistory(time);
    } catch (const StoreError &error) {
        if (error.unreadable())
            throw;
    }
}

std::map<PageText, NickState> HistoryStore::LatestStates() {
    Query query(db_, "SELECT nick, state, activity FROM rounds_seen WHERE state IS NOT NULL");
    std::map<PageText, NickState> states;
    while (query.Step("cannot read the latest states"))
        states.emplace(query.Bytes(0), ReadState(query, 1, 2));
    return states;
}

std::vector<MemberView> HistoryStore::Members() {
    std::vector<MemberView> views;
    views.reserve(WatchListSize(db_));
    Query query(
        db_, "SELECT w.nick, w.number, w.wall_checked_at, w.blocked, r.state, r.activity, r.run_from, "
             "r.stretch_from, r.online_at, n.choice FROM watch_list AS w "
             "LEFT JOIN rounds_seen AS r ON r.nick = w.nick LEFT JOIN member_notify AS n ON n.nick = w.nick "
             "ORDER BY w.position");
    while (query.Step("cannot read the watch list")) {
        MemberView view;
        view.member = ReadMember(query);
        if (!query.IsNull(4)) {
            view.state = ReadState(query, 4, 5);
            // When the run began, but no earlier than the stretch of watching that is going on.
            view.since = query.OptionalInteger(6);
            if (const std::optional<UnixTime> from = query.OptionalInteger(7); from && view.since)
                view.since = std::max(*view.since, *from);
        }
        view.lastOnline = query.OptionalInteger(8);
        if (!query.IsNull(9))
            view.notify = NotifyChoiceFromName(query.Text(9)).value_or(NotifyChoice::InAndOut);
        views.push_back(std::move(view));
    }
    return views;
}

std::vector<HistoryRow> HistoryStore::History(const PageText &nick, UnixTime from, UnixTime to) {
    std::vector<HistoryRow> rows;
    {
        Query before(db_, SelectHistoryRows(" FROM history WHERE nick = ?1 AND time < ?2 "
                                            "ORDER BY time DESC, rowid DESC LIMIT 1"));
        before.BindBytes(1, nick);
        before.Bind(2, from);
        if (std::optional<HistoryRow> row = before.First("cannot read the history", ReadRow))
            rows.push_back(std::move(*row));
    }
    Query range(db_, SelectHistoryRows(" FROM history WHERE nick = ?1 AND time >= ?2 AND time < ?3 "
                                       "ORDER BY time, rowid"));
    range.BindBytes(1, nick);
    range.Bind(2, from);
    range.Bind(3, to);
    while (range.Step("cannot read the history"))
        rows.push_back(ReadRow(range));
    return rows;
}

std::vector<HistoryRow> HistoryStore::History(const PageText &nick) {
    Query query(db_, SelectHistoryRows(" FROM history WHERE nick = ?1 ORDER BY time, rowid"));
    query.BindBytes(1, nick);
    std::vector<HistoryRow> rows;
    while (query.Step("cannot read the history"))
        rows.push_back(ReadRow(query));
    return rows;
}

bool HistoryStore::ClaimRound(UnixTime now, UnixTime intervalSeconds) {
    Transaction transaction(db_);
    const auto steadyNow = std::chrono::steady_clock::now();
    if (const std::optional<std::int64_t> claimed = ClockValue(db_, "round_claimed_at")) {
        const RoundClaim claim{*claimed,
                               static_cast<std::uint64_t>(ClockValue(db_, "round_claimer").value_or(0))};
        if (claims_.Holds(claim, now, steadyNow, std::chrono::seconds(intervalSeconds)))
            return false;
    }
    SetClockValue(db_, "round_claimed_at", now);
    SetClockValue(db_, "round_claimer", static_cast<std::int64_t>(claims_.Self()));
    transaction.Commit();
    claims_.Claimed(now, steadyNow);
    return true;
}

void HistoryStore::ReleaseRound(UnixTime claimedAt) {
    Query query(db_, "DELETE FROM watch_clock WHERE key = 'round_claimed_at' AND value = ?1");
    query.Bind(1, claimedAt);
    query.Run("cannot give the round back");
}

std::optional<UnixTime> HistoryStore::LastRoundTime() {
    return ClockValue(db_, "last_round_at");
}

std::int64_t HistoryStore::LastChangeId() {
    Query query(db_, "SELECT COALESCE(MAX(rowid), 0) FROM history");
    return query.Step("cannot read the history") ? query.Integer(0) : 0;
}

std::vector<StoredChange> HistoryStore::ChangesSince(std::int64_t afterId) {
    Query query(db_, SelectHistoryRows(", rowid, nick FROM history WHERE rowid > ?1 ORDER BY rowid"));
    // A member's times never go down, so the row before is found walking the index back from the change.
    Query before(db_, SelectHistoryRows(" FROM history WHERE nick = ?1 AND time <= ?3 AND rowid < ?2 "
                                        "ORDER BY time DESC, rowid DESC LIMIT 1"));
    query.Bind(1, afterId);
    std::vector<StoredChange> changes;
    while (query.Step("cannot read the history")) {
        StoredChange change;
        change.row = ReadRow(query);
        change.id = query.Integer(3);
        change.nick = query.Bytes(4);
        before.BindBytes(1, change.nick);
        before.Bind(2, change.id);
        before.Bind(3, change.row.time);
        if (const std::optional<HistoryRow> row = before.First("cannot read the history", ReadRow))
            change.before = row->state;
        changes.push_back(std::move(change));
    }
    return changes;
}

std::int64_t HistoryStore::DataVersion() {
    Query query(db_, "PRAGMA data_version");
    return query.Step("cannot read the history") ? query.Integer(0) : 0;
}

std::vector<ObservedStretch> HistoryStore::Stretches(const PageText &nick, UnixTime from) {
    // The closed stretches, then the open one.
    Query query(db_,
                "SELECT from_at, to_at, max_gap, 0 AS open, rowid AS id FROM observed "
                "WHERE nick = ?1 AND to_at >= ?2 UNION ALL "
                "SELECT stretch_from, round_at, max_gap, 1, 0 FROM rounds_seen "
                "WHERE nick = ?1 AND round_at >= ?2 AND stretch_from IS NOT NULL ORDER BY open, to_at, id");
    query.BindBytes(1, nick);
    query.Bind(2, from);
    std::vector<ObservedStretch> stretches;
    while (query.Step("cannot read the watched time"))
        stretches.push_back({query.Integer(0), query.Integer(1), query.Integer(2)});
    return stretches;
}

std::optional<UnixTime> HistoryStore::FirstKeptTime(const PageText &nick) {
    Query query(db_, "SELECT MIN(t) FROM (SELECT MIN(time) AS t FROM history WHERE nick = ?1 UNION ALL "
                     "SELECT MIN(from_at) FROM observed WHERE nick = ?1 UNION ALL "
                     "SELECT stretch_from FROM rounds_seen WHERE nick = ?1)");
    query.BindBytes(1, nick);
    return query.First("cannot read the history", [](const Query &q) { return q.OptionalInteger(0); })
        .value_or(std::nullopt);
}

std::vector<WatchPeriod> HistoryStore::Periods(const PageText &nick, UnixTime from, UnixTime to) {
    return WatchPeriods(History(nick, from, to), Stretches(nick, from), from, to);
}

} // namespace korvex
