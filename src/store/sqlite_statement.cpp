#include "store/sqlite_statement.h"

#include <algorithm>
#include <cerrno>

namespace korvex::store {

bool UnreadableCode(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

StoreError::Kind KindOfFailure(sqlite3 *db, int rc) {
    using Kind = StoreError::Kind;
    const int systemErrno = db != nullptr ? sqlite3_system_errno(db) : 0;
    switch (rc & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return Kind::Unreadable;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Kind::Busy;
    case SQLITE_FULL:
        return Kind::NoRoom;
    case SQLITE_READONLY:
    case SQLITE_PERM:
        return Kind::ReadOnly;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
        if (systemErrno == ENOSPC || systemErrno == EDQUOT)
            return Kind::NoRoom;
        if (systemErrno == EROFS || systemErrno == EACCES || systemErrno == EPERM)
            return Kind::ReadOnly;
        return Kind::Other;
    default:
        return Kind::Other;
    }
}

std::string NoRoomText(std::int64_t bytesNeeded) {
    constexpr std::int64_t kMiB = 1024 * 1024;
    return "Нет места на диске: нужно около " +
           std::to_string(std::max<std::int64_t>(1, (bytesNeeded + kMiB - 1) / kMiB)) + " МБ";
}

std::string FailureText(sqlite3 *db, StoreError::Kind kind, const std::string &what) {
    switch (kind) {
    case StoreError::Kind::Busy:
        return "Файл истории занят другой программой Korvex";
    case StoreError::Kind::NoRoom:
        // A round or an open writes little: the WAL is cut back to 256 KiB after each checkpoint.
        return NoRoomText(1024 * 1024);
    case StoreError::Kind::ReadOnly:
        return "Файл истории только для чтения";
    default:
        return "history file: " + what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    }
}

StoreError Failure(sqlite3 *db, const std::string &what) {
    const StoreError::Kind kind =
        db != nullptr ? KindOfFailure(db, sqlite3_extended_errcode(db)) : StoreError::Kind::Other;
    return StoreError(FailureText(db, kind, what), kind);
}

[[noreturn]] void Fail(sqlite3 *db, const std::string &what) {
    throw Failure(db, what);
}

void Check(int rc, sqlite3 *db, const char *what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        Fail(db, what);
}

void Exec(sqlite3 *db, const char *sql) {
    Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

} // namespace korvex::store
