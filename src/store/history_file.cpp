#include "store/history_file.h"

#include "core/xdg_folders.h"
#include "store/held_folder.h"
#include "store/sqlite_statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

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

// The file's folder, held by its descriptor from its parent down: the folder is opened in its parent's
// descriptor without following a link and checked by fstat, and all that follows (SQLite's files, the
// markers, the renames) goes through it, so a folder swapped for a link or for another folder while it
// is opened is never used. The parent, the data folder the user named, may be reached through links.
StoreError::Kind KindOfErrno(int error);

class FolderHandle {
  public:
    explicit FolderHandle(const std::filesystem::path &folder) {
        const std::filesystem::path name = folder.filename();
        FolderTrust trust = FolderTrust::Own;
        if (name.empty() || name == "." || name == "..") {
            fd_ = OpenOwnFolderAt(AT_FDCWD, folder, trust); // never a link
        } else {
            const int above = OpenParent(folder);
            fd_ = OpenOwnFolderAt(above, name, trust);
            if (fd_ < 0 && trust == FolderTrust::Missing) {
                if (::mkdirat(above, name.c_str(), 0700) != 0 && errno != EEXIST) {
                    const int error = errno;
                    ::close(above);
                    throw StoreError("history file: cannot create " + folder.string() + ": " +
                                         std::strerror(error),
                                     KindOfErrno(error));
                }
                fd_ = OpenOwnFolderAt(above, name, trust);
            }
            const int error = errno;
            ::close(above);
            errno = error;
        }
        if (fd_ < 0)
            Refuse(folder, trust == FolderTrust::Own
                               ? std::string("cannot be opened: ") + std::strerror(errno)
                               : std::string(FolderTrustText(trust)));
        struct stat st {};
        ::fstat(fd_, &st);
        mode_ = st.st_mode;
        // SQLite is handed the folder as /proc/self/fd/N: that must be the folder held.
        struct stat reached {};
        if (::stat(HeldFolderPath(fd_, ".").c_str(), &reached) != 0 || reached.st_dev != st.st_dev ||
            reached.st_ino != st.st_ino) {
            ::close(fd_);
            Refuse(folder, "cannot be reached through /proc/self/fd");
        }
    }
    ~FolderHandle() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;
    int fd() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

    // Takes away every right of group and others.
    void NarrowToOwner() const {
        if ((mode_ & 077) != 0)
            ::fchmod(fd_, mode_ & 0700);
    }

    [[noreturn]] static void Refuse(const std::filesystem::path &path, std::string_view why) {
        throw StoreError("history file: " + path.string() + " " + std::string(why) + "; it is not used",
                         StoreError::Kind::Refused);
    }

  private:
    // The data folder, made when missing (through links, as the user named it).
    static int OpenParent(const std::filesystem::path &folder) {
        const std::filesystem::path parent = folder.has_parent_path() ? folder.parent_path() : ".";
        int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec)
                throw StoreError("history file: cannot create " + folder.string() + ": " + ec.message(),
                                 KindOfErrno(ec.value()));
            fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0)
            throw StoreError("history file: cannot create " + folder.string() + ": " + std::strerror(errno),
                             KindOfErrno(errno));
        return fd;
    }

    int fd_ = -1;
    mode_t mode_ = 0;
};

// Whether anything, a link too, stands at the name of path in the held folder.
bool InFolder(int folder, const std::string &path) {
    struct stat st {};
    return ::fstatat(folder, std::filesystem::path(path).filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Renames within the held folder, by the names of the two paths.
std::error_code RenameInFolder(int folder, const std::string &from, const std::string &to) {
    if (::renameat(folder, std::filesystem::path(from).filename().c_str(), folder,
                   std::filesystem::path(to).filename().c_str()) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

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

StoreError::Kind KindOfErrno(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return StoreError::Kind::NoRoom;
    case EACCES:
    case EPERM:
    case EROFS:
        return StoreError::Kind::ReadOnly;
    default:
        return StoreError::Kind::Refused;
    }
}

// Bytes the file system of path has free for this user; unset when it cannot be told.
std::optional<std::int64_t> FreeRoom(const std::string &path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

// The folder SQLite puts a VACUUM's temporary copy in: the first of these it can write to.
std::string TempFolder() {
    for (const char *name : {"SQLITE_TMPDIR", "TMPDIR"})
        if (const char *value = std::getenv(name); value != nullptr && ::access(value, W_OK | X_OK) == 0)
            return value;
    for (const char *folder : {"/var/tmp", "/usr/tmp", "/tmp"})
        if (::access(folder, W_OK | X_OK) == 0)
            return folder;
    return ".";
}

// Every busy wait of this process's connections gives up at once once this is set: the program is
// on its way out.
std::atomic<bool> giveUpWaiting{false};

// SQLite's busy timeout, ended early by giveUpWaiting; limitMs is the wait in milliseconds.
int WaitForTheLock(void *limitMs, int tries) {
    constexpr int kSliceMs = 10;
    if (giveUpWaiting || tries * kSliceMs >= reinterpret_cast<std::intptr_t>(limitMs))
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    return 1;
}

constexpr int kNoWait = 0;
void SetBusyWait(sqlite3 *db, int limitMs) {
    sqlite3_busy_handler(db, WaitForTheLock, reinterpret_cast<void *>(static_cast<std::intptr_t>(limitMs)));
}

// The markers this process holds, for an exit that runs no destructor.
std::mutex markersMutex;
// Each open file's folder and marker name.
std::vector<std::pair<int, std::string>> &OpenMarkers() {
    static auto *markers =
        new std::vector<std::pair<int, std::string>>; // never destroyed: used up to the exit
    return *markers;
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
    FolderHandle handle(folder);
    if (folder.filename() == "korvex")
        handle.NarrowToOwner();
    folder_ = handle.Release();
    // The destructor does not run for a constructor that throws; the connection is closed here.
    try {
        std::string why;
        if (!TryOpen(folder_, why)) {
            const bool damaged = foundDamaged_;
            Close();
            PutAside(why);
            if (!TryOpen(folder_, why))
                throw StoreError("history file: a fresh file is unreadable too: " + why);
            if (damaged)
                Salvage(*setAside_);
        }
        MarkOpen();
    } catch (...) {
        Close();
        ::close(folder_);
        throw;
    }
}

HistoryFile::~HistoryFile() {
    Close();
    if (!marker_.empty()) {
        ::unlinkat(folder_, marker_.c_str(), 0);
        const std::scoped_lock lock(markersMutex);
        std::erase(OpenMarkers(), std::pair(folder_, marker_));
    }
    if (folder_ >= 0)
        ::close(folder_);
}

void HistoryFile::GiveUpWaiting() {
    giveUpWaiting = true;
}

void HistoryFile::RemoveMarkersBeforeExit() {
    const std::scoped_lock lock(markersMutex);
    for (const auto &[folder, marker] : OpenMarkers())
        ::unlinkat(folder, marker.c_str(), 0);
}

std::vector<std::string> HistoryFile::TakeNotices() {
    return std::exchange(notices_, {});
}

// Calls each(name, pid) for every "<file>.open-<pid>-<n>" beside the file.
template <typename Each> void HistoryFile::ForEachMarker(Each each) const {
    const std::string prefix = std::filesystem::path(path_).filename().string() + ".open-";
    // Listed through a descriptor of its own: the listing moves the offset of the one it reads.
    if (DIR *folder = ::fdopendir(::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
        while (const dirent *entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name.rfind(prefix, 0) != 0)
                continue;
            const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0)
                each(name, static_cast<pid_t>(pid));
        }
        ::closedir(folder);
    }
}

bool HistoryFile::OthersHaveItOpen() const {
    bool others = false;
    ForEachMarker([&others](const std::string &, pid_t pid) {
        if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH))
            others = true;
    });
    return others;
}

void HistoryFile::StartAfresh(const std::string &why) {
    // What this connection wrote since goes aside in the WAL beside the file, never into its pages.
    if (db_ != nullptr)
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    Close();
    PutAside(why);
    std::string again;
    if (!TryOpen(folder_, again))
        throw StoreError("history file: a fresh file is unreadable too: " + again);
    Salvage(*setAside_);
    checkDue_ = false;
}

// "<file>.open-<pid>-<n>" beside the file for as long as this object has it open; one of a process
// no longer running is an end without closing.
void HistoryFile::MarkOpen() {
    static std::atomic<unsigned> opened{0};
    std::vector<std::string> staleMarkers;
    ForEachMarker([&staleMarkers](const std::string &name, pid_t pid) {
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            staleMarkers.push_back(name);
    });
    // A marker of a process gone is an end without closing: the file keeps that the check is due, and
    // the marker goes, so that no open after this one has to look at it again.
    if (!staleMarkers.empty()) {
        checkDue_ = true;
        if (sqlite3_exec(db_, "INSERT OR REPLACE INTO watch_clock(key, value) VALUES ('whole_check_due', 1)",
                         nullptr, nullptr, nullptr) == SQLITE_OK)
            for (const std::string &stale : staleMarkers)
                ::unlinkat(folder_, stale.c_str(), 0);
    } else {
        checkDue_ = FirstInteger(db_, "SELECT COUNT(*) FROM watch_clock WHERE key = 'whole_check_due'") > 0;
    }
    marker_ = std::filesystem::path(path_).filename().string() + ".open-" + std::to_string(::getpid()) + "-" +
              std::to_string(opened++);
    if (const int fd = ::openat(folder_, marker_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        fd >= 0) {
        ::close(fd);
        const std::scoped_lock lock(markersMutex);
        OpenMarkers().emplace_back(folder_, marker_);
    } else {
        marker_.clear(); // no marker: the next start just checks nothing
    }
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
    else // not done now (a busy file), the check comes again at the next open
        sqlite3_exec(db_, "DELETE FROM watch_clock WHERE key = 'whole_check_due'", nullptr, nullptr, nullptr);
    checkDue_ = false;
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
    // Through the held folder: SQLite never looks the folder up by its path.
    const int rc =
        sqlite3_open_v2(HeldFolderPath(folder, name).c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, HeldFolderVfs());
    if (rc == SQLITE_CANTOPEN_SYMLINK)
        FolderHandle::Refuse(path_, "is a link");
    if (rc != SQLITE_OK)
        Fail(db_, "cannot open " + path_);
    NarrowToOwner(folder, name, path_);
    sqlite3_extended_result_codes(db_, 1);
    SetBusyWait(db_, kBusyTimeoutMs);
    // A file that turns out unreadable is put aside as found: closing must not checkpoint its WAL.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (sqlite3_db_readonly(db_, "main") == 1)
        throw StoreError("Файл истории только для чтения: " + path_, StoreError::Kind::ReadOnly);
    foundDamaged_ = false;
    // Shorter than the header of a database: what SQLite reads of it would be zeros or garbage.
    if (struct stat st{}; ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > 0 &&
                          st.st_size < 100) {
        foundDamaged_ = true;
        why = "only " + std::to_string(st.st_size) + " bytes long";
        return false;
    }

    // Nothing is written before the file is known to be sound, so a file put aside is the file found.
    const auto unreadable = [this, &why](int code, const std::string &message = {}) {
        if ((code & 0xff) == SQLITE_READONLY)
            Fail(db_, "cannot write " + path_);
        if (!UnreadableCode(code))
            Fail(db_, "cannot read " + path_);
        foundDamaged_ = true;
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
    bool empty = false;
    try {
        empty = version == 0 && SchemaIsEmpty();
    } catch (const QueryError &error) {
        return unreadable(error.code(), error.message());
    }
    if (empty) {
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
        foundDamaged_ = true;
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
        const StoreError failure = Failure(db_, "cannot write " + path_); // before the ROLLBACK's own
        if (sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw failure;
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
            if ((rc & 0xff) == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline && !giveUpWaiting) {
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

namespace {

std::atomic<HistoryFile::ConversionProgress> conversionProgress{nullptr};

// While it lives the conversion is told of: at once, then from SQLite's progress handler.
class ConversionTold {
  public:
    explicit ConversionTold(sqlite3 *db) : db_(db), progress_(conversionProgress.load()) {
        if (progress_ == nullptr)
            return;
        progress_(std::chrono::milliseconds(0));
        sqlite3_progress_handler(db_, 10000, &ConversionTold::Step, this);
    }
    ~ConversionTold() {
        if (progress_ != nullptr)
            sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    }
    ConversionTold(const ConversionTold &) = delete;
    ConversionTold &operator=(const ConversionTold &) = delete;

  private:
    static int Step(void *self) {
        auto &told = *static_cast<ConversionTold *>(self);
        const auto now = std::chrono::steady_clock::now();
        if (now - told.lastTold_ >= std::chrono::milliseconds(250)) {
            told.lastTold_ = now;
            told.progress_(std::chrono::duration_cast<std::chrono::milliseconds>(now - told.begun_));
        }
        return 0; // never cut short
    }

    sqlite3 *db_;
    HistoryFile::ConversionProgress progress_;
    std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastTold_ = begun_;
};

} // namespace

void HistoryFile::SetConversionProgress(ConversionProgress progress) {
    conversionProgress.store(progress);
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
    // A file of an older build, not one being made.
    std::optional<ConversionTold> told;
    if (version > 0)
        told.emplace(db_);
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
    // The VACUUM writes the whole file twice: a copy in the temporary folder, and the journal of every
    // page it replaces beside the file, whose pages take up to an eighth more once small. A try that
    // failed waits a day, or for that room when room was what it lacked; the file works meanwhile.
    const UnixTime now = NowUtc();
    struct stat file {};
    if (::stat(path_.c_str(), &file) != 0)
        return;
    const std::string temp = TempFolder();
    struct stat tempFolder {};
    const bool tempBeside = ::stat(temp.c_str(), &tempFolder) != 0 || tempFolder.st_dev == file.st_dev;
    const std::int64_t size = file.st_size;
    const std::int64_t besideNeed = size + size / 8 + 1024 * 1024 + (tempBeside ? size : 0);
    const std::int64_t besideFree = FreeRoom(path_).value_or(std::numeric_limits<std::int64_t>::max());
    const std::int64_t tempFree = tempBeside
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : FreeRoom(temp).value_or(std::numeric_limits<std::int64_t>::max());
    const bool room = besideFree >= besideNeed && tempFree >= size;
    const std::optional<std::int64_t> triedAt = [this] {
        Query query(db_, "SELECT value FROM watch_clock WHERE key = 'layout_tried_at'");
        return query.First("cannot read the file's layout", [](const Query &q) { return q.Integer(0); });
    }();
    if (triedAt && now - *triedAt < 86400 && *triedAt - now < 86400 &&
        !(room && FirstInteger(db_, "SELECT value FROM watch_clock WHERE key = 'layout_lacked_room'") != 0))
        return;
    // Kept in the file so that no open before the day is out pays for another try; a disk too full
    // for even this leaves the room check above as the only cost.
    const auto remember = [this, now](bool lackedRoom, std::int64_t need) {
        sqlite3_exec(db_,
                     ("INSERT OR REPLACE INTO watch_clock(key, value) VALUES ('layout_tried_at', " +
                      std::to_string(now) + "), ('layout_lacked_room', " +
                      std::to_string(lackedRoom ? 1 : 0) + ")")
                         .c_str(),
                     nullptr, nullptr, nullptr);
        if (lackedRoom)
            notices_.push_back(NoRoomText(need) +
                               ", чтобы переложить файл истории; до тех пор он работает как есть");
    };
    if (!room) {
        remember(true, besideFree < besideNeed ? besideNeed : size);
        return;
    }
    // Converting rewrites the file once, and SQLite changes the page size only out of WAL mode. While
    // another program has the file open, that fails at once: the file stays as it is, to be converted
    // at a later open, and the window is not kept waiting. TryOpen goes back to WAL after this.
    // The usual busy timeout comes back however this ends, a throw included.
    struct WaitForNobody {
        sqlite3 *db;
        explicit WaitForNobody(sqlite3 *d) : db(d) { SetBusyWait(db, kNoWait); }
        ~WaitForNobody() { SetBusyWait(db, kBusyTimeoutMs); }
        WaitForNobody(const WaitForNobody &) = delete;
        WaitForNobody &operator=(const WaitForNobody &) = delete;
    } const waitForNobody(db_);
    if (JournalMode(db_, "PRAGMA journal_mode=DELETE").second != "delete")
        return;
    Exec(db_, ("PRAGMA page_size=" + std::to_string(kPageSize)).c_str());
    Exec(db_, "PRAGMA auto_vacuum=INCREMENTAL");
    const ConversionTold told(db_);
    if (const int rc = sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        remember(KindOfFailure(db_, sqlite3_extended_errcode(db_)) == StoreError::Kind::NoRoom, besideNeed);
        return;
    }
    sqlite3_exec(db_, "DELETE FROM watch_clock WHERE key IN ('layout_tried_at', 'layout_lacked_room')",
                 nullptr, nullptr, nullptr);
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

namespace {

// Copies the rows of table that select's filter lets through from the file put aside into the fresh
// one, by rowid and in transactions of a bounded size: a page that cannot be read costs its rows, and
// the scan goes on past it (ever further ahead, since a broken inner page hides a whole run of rows).
// The rows copied; a write that fails ends the copy with what was committed.
std::int64_t CopyRows(sqlite3 *from, sqlite3 *to, const std::string &table, const std::string &columns,
                      const std::string &filter = "1") {
    constexpr std::int64_t kBatch = 20000;
    constexpr int kMaxSkips = 512;
    sqlite3_stmt *read = nullptr;
    sqlite3_stmt *write = nullptr;
    const std::string select = "SELECT rowid, " + columns + " FROM " + table + " WHERE rowid > ?1 AND (" +
                               filter + ") ORDER BY rowid";
    const int count = static_cast<int>(std::count(columns.begin(), columns.end(), ',')) + 1;
    std::string values = "?1";
    for (int i = 2; i <= count; ++i)
        values += ", ?" + std::to_string(i);
    const std::string insert = "INSERT OR IGNORE INTO " + table + "(" + columns + ") VALUES (" + values + ")";
    std::int64_t copied = 0;
    if (sqlite3_prepare_v2(from, select.c_str(), -1, &read, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(to, insert.c_str(), -1, &write, nullptr) == SQLITE_OK &&
        sqlite3_exec(to, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        std::int64_t after = 0; // the program's rows all have positive ids
        std::int64_t skip = 1;
        std::int64_t inBatch = 0;
        bool writing = true;
        for (int skips = 0; writing && skips < kMaxSkips; ++skips) {
            sqlite3_reset(read);
            sqlite3_bind_int64(read, 1, after);
            int rc = SQLITE_ROW;
            while (writing && (rc = sqlite3_step(read)) == SQLITE_ROW) {
                after = sqlite3_column_int64(read, 0);
                skip = 1;
                for (int i = 1; i <= count; ++i)
                    sqlite3_bind_value(write, i, sqlite3_column_value(read, i));
                writing = sqlite3_step(write) == SQLITE_DONE;
                sqlite3_reset(write);
                copied += writing;
                if (writing && ++inBatch == kBatch) {
                    writing = sqlite3_exec(to, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
                    if (writing)
                        inBatch = 0;
                    writing = writing &&
                              sqlite3_exec(to, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
                }
            }
            if (rc == SQLITE_DONE || after > std::numeric_limits<std::int64_t>::max() - skip)
                break;
            after += skip;
            skip = skip > std::numeric_limits<std::int64_t>::max() / 2
                       ? std::numeric_limits<std::int64_t>::max()
                       : skip * 2;
        }
        if (!writing || sqlite3_exec(to, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            if (sqlite3_get_autocommit(to) == 0)
                sqlite3_exec(to, "ROLLBACK", nullptr, nullptr, nullptr);
            copied -= inBatch;
        }
    }
    sqlite3_finalize(read);
    sqlite3_finalize(write);
    return copied;
}

} // namespace

void HistoryFile::Salvage(const std::string &aside) {
    sqlite3 *old = nullptr;
    std::int64_t members = 0;
    std::int64_t rows = 0;
    std::int64_t stretches = 0;
    std::int64_t settings = 0;
    // Through the held folder, as the file itself.
    const std::string asideName = std::filesystem::path(aside).filename().string();
    if (sqlite3_open_v2(HeldFolderPath(folder_, asideName).c_str(), &old,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, HeldFolderVfs()) == SQLITE_OK) {
        sqlite3_busy_timeout(old, kBusyTimeoutMs);
        const std::string states = "state IN ('online', 'offline', 'blocked', 'unknown')";
        members =
            CopyRows(old, db_, "watch_list", "nick, position, number, wall_checked_at, blocked, added_at",
                     "typeof(nick) = 'blob' AND typeof(position) = 'integer'");
        CopyRows(old, db_, "member_notify", "nick, choice", "choice IN ('in_and_out', 'in_only', 'none')");
        settings = CopyRows(old, db_, "watch_settings", "key, value", "typeof(value) = 'integer'");
        CopyRows(old, db_, "watch_clock", "key, value", "key IN ('last_round_at', 'history_cut_at')");
        // Each member's latest state and open watched stretch.
        CopyRows(old, db_, "rounds_seen",
                 "nick, round_at, online_at, stretch_from, max_gap, state, activity, run_from",
                 "state IS NULL OR " + states);
        rows = CopyRows(old, db_, "history", "nick, time, state, activity",
                        "typeof(nick) = 'blob' AND typeof(time) = 'integer' AND " + states);
        stretches =
            CopyRows(old, db_, "observed", "nick, from_at, to_at, max_gap",
                     "typeof(from_at) = 'integer' AND typeof(to_at) = 'integer' AND from_at <= to_at");
        // The members that went through the latest round take its time from watch_clock.
        sqlite3_exec(
            db_,
            "INSERT OR IGNORE INTO watch_clock(key, value) SELECT 'last_round_at', MAX(t) FROM ("
            " SELECT MAX(stretch_from) AS t FROM rounds_seen UNION ALL SELECT MAX(round_at) FROM rounds_seen"
            " UNION ALL SELECT MAX(time) FROM history UNION ALL SELECT MAX(to_at) FROM observed)"
            " HAVING MAX(t) IS NOT NULL",
            nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(old);
    notices_.push_back(members + rows + stretches + settings == 0
                           ? std::string("Из повреждённого файла истории ничего не удалось перенести")
                           : "Из повреждённого файла истории перенесено: участников списка " +
                                 std::to_string(members) + ", записей истории " + std::to_string(rows) +
                                 ", отрезков наблюдения " + std::to_string(stretches) + ", настроек " +
                                 std::to_string(settings));
}

void HistoryFile::PutAside(const std::string &why) {
    const std::string stem = path_ + ".unreadable-" + CompactUtc(NowUtc());
    std::string aside = stem;
    for (int n = 2; InFolder(folder_, aside); ++n)
        aside = stem + "-" + std::to_string(n);
    std::error_code ec = RenameInFolder(folder_, path_, aside);
    if (ec)
        throw StoreError("history file " + path_ + " is unreadable (" + why +
                         ") and cannot be renamed: " + ec.message());
    // Its journals go with it, or the fresh file would replay them.
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        if (InFolder(folder_, path_ + suffix))
            RenameInFolder(folder_, path_ + suffix, aside + suffix);
    }
    setAside_ = aside;
}

} // namespace korvex::store
