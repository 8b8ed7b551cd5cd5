#include "store/sqlite_statement.h"

namespace korvex::store {

bool UnreadableCode(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

[[noreturn]] void Fail(sqlite3 *db, const std::string &what) {
    if (db == nullptr)
        throw StoreError("history file: " + what + ": out of memory");
    // With its code, so that a full disk can be told from other failures.
    throw QueryError(db, sqlite3_extended_errcode(db), what);
}

bool DiskFull(const StoreError &error) {
    const auto *query = dynamic_cast<const QueryError *>(&error);
    return query != nullptr && (query->code() & 0xff) == SQLITE_FULL;
}

void Check(int rc, sqlite3 *db, const char *what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        Fail(db, what);
}

void Exec(sqlite3 *db, const char *sql) {
    Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

} // namespace korvex::store
