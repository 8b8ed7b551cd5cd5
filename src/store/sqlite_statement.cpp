/*
 * Turns SQLite result codes into thrown StoreError values, so each call is checked in one line.
 */
#include "store/sqlite_statement.h"

namespace korvex::store {

bool UnreadableCode(int rc) {
    // The low byte of an extended result code is its primary code, so every extended corrupt or
    // not-a-database code counts.
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

[[noreturn]] void Fail(sqlite3 *db, const std::string &what) {
    throw StoreError("history file: " + what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"),
                     db != nullptr && UnreadableCode(sqlite3_extended_errcode(db)));
}

// SQLITE_ROW and SQLITE_DONE are successes of sqlite3_step, so they pass like SQLITE_OK.
void Check(int rc, sqlite3 *db, const char *what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        Fail(db, what);
}

void Exec(sqlite3 *db, const char *sql) {
    Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

} // namespace korvex::store
