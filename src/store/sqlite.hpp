#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zorvi::store::sql {

// The database layer's own message for the connection's last failure.
Error from_sql_error(sqlite3* db);
// For a result code without a connection to ask (allocation failures, misuse).
Error from_sql_code(int rc);

// True when SQLite wipes every block of memory before it frees it (set up as the program loads;
// false only if SQLite had started before that).
bool memory_is_wiped() noexcept;

// Whether a failure with this result code may have left a database image damaged: a write to the
// in-memory file that failed half-way drops the rollback journal, which lives in memory too.
bool may_damage(int rc);

// One connection; closing it frees any image SQLite owns.
class Db {
public:
    Db() = default;
    explicit Db(sqlite3* db) : db_(db) {}
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;
    ~Db();

    // ":memory:" with read-write, create, URI names and no internal mutex: the owner serialises use.
    static Result<Db> open_memory();

    sqlite3* get() const noexcept { return db_; }

    // Runs a batch of statements without parameters.
    Status exec(const char* sql);
    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    std::int64_t changes() const { return sqlite3_changes64(db_); }

    // The sentence for a database that reached its size cap, in place of SQLite's "database or
    // disk is full" (which blames the disk).
    void set_full_text(std::string text);
    // Takes a result code of a call made outside this wrapper into account (see at_risk).
    void note(int rc) noexcept;
    // True once a failure that may_damage the image happened; cleared by taking it.
    bool take_risk() noexcept { return health_ && health_->at_risk.exchange(false); }

    // What statements and batches report and record when they fail.
    struct Health {
        std::string full_text;
        std::atomic<bool> at_risk{false};
    };

private:
    friend class Stmt;
    Error failure(int rc) const;

    sqlite3* db_ = nullptr;
    // On the heap so that statements keep reaching it when the connection is moved.
    std::unique_ptr<Health> health_ = std::make_unique<Health>();
};

// A prepared statement. Values are only ever bound as parameters, never spliced into the text.
class Stmt {
public:
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& other) noexcept;
    ~Stmt();

    static Result<Stmt> prepare(Db& db, std::string_view sql);

    int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

    Status bind(int index, std::int64_t value);
    Status bind(int index, double value);
    Status bind(int index, std::string_view text);
    Status bind_null(int index);
    Status bind_blob(int index, std::string_view bytes);
    Status bind(int index, const std::optional<std::string>& text);
    Status bind(int index, std::optional<std::int64_t> value);
    Status bind(int index, std::optional<double> value);

    // True while a row is available; false once the statement is done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();
    // Makes the statement ready to run again with new values.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

    // Checked column reads: a value of another storage class is an error, as is NULL where a
    // value is required.
    Result<std::int64_t> int64(int col) const;
    Result<std::optional<std::int64_t>> optional_int64(int col) const;
    Result<std::optional<double>> optional_real(int col) const;
    Result<std::string> text(int col) const;
    Result<std::optional<std::string>> optional_text(int col) const;
    Result<std::string> blob(int col) const;

private:
    Stmt(sqlite3_stmt* stmt, sqlite3* db, Db::Health* health) : stmt_(stmt), db_(db), health_(health) {}
    Status check(int rc) const;
    Error failure(int rc) const;
    Error column_type_error(int col) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    Db::Health* health_ = nullptr;
};

}  // namespace zorvi::store::sql
