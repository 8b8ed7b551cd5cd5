#include "store/history_file.h"

#include "core/xdg_folders.h"
#include "store/sqlite_statement.h"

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
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace korvex::store {
namespace {

constexpr int kSchemaVersion = 7;
constexpr int kIncrementalVacuum = 2; // PRAGMA auto_vacuum's value for INCREMENTAL
// A round's changes land on pages spread over a long history, one page of the (nick, time) index and
// one of rounds_seen a change; small pages keep what a round writes small.
constexpr int kPageSize = 1024;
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
    // 5 -> 6: a member in the latest round has no round_at of its own (NULL: the round time in
    // watch_clock), so a round rewrites only the rows of members whose state or stretch changed. The
    // pages get smaller with the same VACUUM as the step before (kPageSize).
    ("CREATE TABLE rounds_seen_6("
     "  nick BLOB PRIMARY KEY NOT NULL,"
     "  round_at INTEGER,"
     "  online_at INTEGER,"
     "  stretch_from INTEGER,"
     "  max_gap INTEGER,"
     "  state TEXT,"
     "  activity BLOB,"
     "  run_from INTEGER);"
     "INSERT INTO rounds_seen_6(nick, round_at, online_at, stretch_from, max_gap, state, activity, run_from)"
     "  SELECT nick, NULLIF(round_at, (SELECT value FROM watch_clock WHERE key = 'last_round_at')),"
     "  online_at, stretch_from, max_gap, state, activity, run_from FROM rounds_seen;"
     "DROP TABLE rounds_seen;"
     "ALTER TABLE rounds_seen_6 RENAME TO rounds_seen;"),
    // 6 -> 7: a change's id is its place in the order of changes and is never given out again, so a
    // follower asking for the ids after its last misses nothing when the newest rows are removed (a
    // plain rowid goes back to the highest one left). The rows keep their rowids as ids, in order, so a
    // follower of the old build goes on where it was.
    ("CREATE TABLE history_7("
     "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "  nick BLOB NOT NULL,"
     "  time INTEGER NOT NULL,"
     "  state TEXT NOT NULL,"
     "  activity BLOB NOT NULL DEFAULT x'');"
     "INSERT INTO history_7(id, nick, time, state, activity)"
     "  SELECT rowid, nick, time, state, activity FROM history ORDER BY rowid;"
     "DROP TABLE history;"
     "ALTER TABLE history_7 RENAME TO history;"
     "CREATE INDEX history_by_nick_time ON history(nick, time);"),
};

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

// Sets or reads the journal mode: SQLite's answer and the mode it is in afterwards.
std::pair<int, std::string> JournalMode(sqlite3 *db, const char *sql) {
    std::string mode;
    const int rc = sqlite3_exec(
        db, sql,
        [](void *sink, int columns, char **values, char **) {
            if (columns > 0 && values[0] != nullptr)
                *static_cast<std::string *>(sink) = values[0];
            return 0;
        },
        &mode, nullptr);
    return {rc, mode};
}

// The first column of a one-number query (a pragma's value, a MAX), 0 when it gives no row.
std::int64_t FirstInteger(sqlite3 *db, const char *sql) {
    return Query(db, sql)
        .First("cannot read the file's layout", [](const Query &q) { return q.Integer(0); })
        .value_or(0);
}

std::string CompactUtc(UnixTime time) {
    std::string text = FormatUtc(time); // 2026-12-16T04:31:00Z
    std::erase(text, '-');
    std::erase(text, ':');
    return text; // 20261216T043100Z
}

} // namespace

std::string HistoryFile::DefaultPath() {
    const std::filesystem::path data = DataHome();
    if (data.empty())
        throw StoreError("history file: no home folder to keep it in");
    return (data / "korvex" / "history.sqlite3").string();
}

int HistoryFile::SchemaVersion() {
    return kSchemaVersion;
}

HistoryFile::HistoryFile(const std::string &path) : path_(path) {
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

HistoryFile::~HistoryFile() {
    Close();
    if (!marker_.empty())
        ::unlink(marker_.c_str());
}

void HistoryFile::StartAfresh(const std::string &why) {
    // What this connection wrote since goes aside in the WAL beside the file, never into its pages.
    if (db_ != nullptr)
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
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
void HistoryFile::MarkOpen() {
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

bool HistoryFile::CheckWhole() {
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

bool HistoryFile::SetAsideIfUnreadable(const StoreError &error) {
    if (!error.unreadable() || db_ == nullptr)
        return false;
    StartAfresh(error.what());
    return true;
}

void HistoryFile::Close() {
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool HistoryFile::TryOpen(int folder, std::string &why) {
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
    if (version == 0 && SchemaIsEmpty()) {
        Exec(db_, ("PRAGMA page_size=" + std::to_string(kPageSize)).c_str());
        Exec(db_, "PRAGMA auto_vacuum=INCREMENTAL");
        UseWal();
    }
    // The schema is first read here: a file that turns out unreadable now is put aside as well.
    try {
        if (!Upgrade(why))
            return false;
    } catch (const StoreError &error) {
        if (!error.unreadable())
            throw;
        why = error.what();
        return false;
    }
    UseWal();
    // Checkpoints come once the WAL holds some 256 KiB, and it is cut back to that size after them, so
    // a small history needs little room on the disk (SQLite's defaults let it grow to about 4 MB).
    const std::int64_t page = FirstInteger(db_, "PRAGMA page_size");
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

void HistoryFile::UseWal() {
    if (JournalMode(db_, "PRAGMA journal_mode").second != "wal") {
        // SQLite applies no busy timeout to this switch: a writer of the file in the old mode makes it
        // fail at once, so it is tried again until the timeout has passed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            const auto [rc, mode] = JournalMode(db_, "PRAGMA journal_mode=WAL");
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

bool HistoryFile::SchemaIsEmpty() {
    Query query(db_, "SELECT COUNT(*) FROM sqlite_schema");
    return query.Step("cannot read the schema") && query.Integer(0) == 0;
}

int HistoryFile::UserVersion() {
    Query query(db_, "PRAGMA user_version");
    return query.Step("cannot read the schema version") ? static_cast<int>(query.Integer(0)) : 0;
}

bool HistoryFile::Upgrade(std::string &why) {
    const auto newer = [&why](int version) {
        why = "schema version " + std::to_string(version) + " is newer than this program's " +
              std::to_string(kSchemaVersion);
        return false;
    };
    int version = UserVersion();
    if (version > kSchemaVersion || version < 0)
        return newer(version);
    if (version == kSchemaVersion) {
        UseFileLayout();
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
    UseFileLayout();
    return true;
}

void HistoryFile::UseFileLayout() {
    if (FirstInteger(db_, "PRAGMA auto_vacuum") == kIncrementalVacuum &&
        FirstInteger(db_, "PRAGMA page_size") == kPageSize)
        return;
    // Converting rewrites the file once, and SQLite changes the page size only out of WAL mode. While
    // another program has the file open, that fails at once: the file stays as it is, to be converted
    // at a later open, and the window is not kept waiting. TryOpen goes back to WAL after this.
    // The usual busy timeout comes back however this ends, a throw included.
    struct WaitForNobody {
        sqlite3 *db;
        explicit WaitForNobody(sqlite3 *d) : db(d) { sqlite3_busy_timeout(db, 0); }
        ~WaitForNobody() { sqlite3_busy_timeout(db, kBusyTimeoutMs); }
        WaitForNobody(const WaitForNobody &) = delete;
        WaitForNobody &operator=(const WaitForNobody &) = delete;
    } const waitForNobody(db_);
    if (JournalMode(db_, "PRAGMA journal_mode=DELETE").second != "delete")
        return;
    Exec(db_, ("PRAGMA page_size=" + std::to_string(kPageSize)).c_str());
    Exec(db_, "PRAGMA auto_vacuum=INCREMENTAL");
    if (sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK)
        MakeRoomAtMembersEnds();
}

// VACUUM fills every page, and a member's rows only grow at their end: each member's next change would
// split the full page its rows end on, and the rounds of the hours after the conversion would write
// three or four pages a change. One row put at each member's end and taken away again splits those
// pages now, in one transaction, leaving room behind.
void HistoryFile::MakeRoomAtMembersEnds() {
    Transaction transaction(db_);
    const std::int64_t lastRow = FirstInteger(db_, "SELECT COALESCE(MAX(rowid), 0) FROM history");
    const std::int64_t lastStretch = FirstInteger(db_, "SELECT COALESCE(MAX(rowid), 0) FROM observed");
    const std::string end = std::to_string(std::numeric_limits<std::int64_t>::max());
    Exec(db_,
         ("INSERT INTO history(nick, time, state) SELECT nick, " + end + ", '' FROM rounds_seen").c_str());
    Exec(db_, ("DELETE FROM history WHERE rowid > " + std::to_string(lastRow)).c_str());
    Exec(db_, ("INSERT INTO observed(nick, from_at, to_at, max_gap) SELECT nick, " + end + ", " + end +
               ", 0 FROM rounds_seen")
                  .c_str());
    Exec(db_, ("DELETE FROM observed WHERE rowid > " + std::to_string(lastStretch)).c_str());
    transaction.Commit();
}

void HistoryFile::PutAside(const std::string &why) {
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

} // namespace korvex::store
