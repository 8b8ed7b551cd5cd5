#pragma once
// The SQLite statements of the history store: every code checked, failures thrown as StoreError.
#include "store/history_store.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::store {

bool UnreadableCode(int rc);
// What a failed call's code says, with the errno behind an I/O error (a full disk is often one).
StoreError::Kind KindOfFailure(sqlite3 *db, int rc);
// The user's words for a file that is busy, lacks room or cannot be written; else what failed and
// SQLite's message.
std::string FailureText(sqlite3 *db, StoreError::Kind kind, const std::string &what);
// "Нет места на диске: нужно около N МБ".
std::string NoRoomText(std::int64_t bytesNeeded);
// The connection's last failure as an error, made before anything else (a ROLLBACK) replaces it.
StoreError Failure(sqlite3 *db, const std::string &what);
[[noreturn]] void Fail(sqlite3 *db, const std::string &what);
void Check(int rc, sqlite3 *db, const char *what);
void Exec(sqlite3 *db, const char *sql);

// A failed statement with SQLite's code and message, for the open to tell an unreadable file from
// any other failure.
class QueryError : public StoreError {
  public:
    QueryError(sqlite3 *db, int code, const std::string &what)
        : StoreError(FailureText(db, KindOfFailure(db, code), what), KindOfFailure(db, code)), code_(code),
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
    // SQLITE_INTEGER, SQLITE_BLOB, ...: the column's type as stored.
    int Type(int column) const { return sqlite3_column_type(stmt_, column); }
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

} // namespace korvex::store
