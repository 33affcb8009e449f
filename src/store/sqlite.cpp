/*
 * Wraps SQLite connections and statements so that failures come back as Error values and SQLite's
 * memory is wiped before release. A Db owns the connection and a Health record; each Stmt prepared
 * from it borrows both through plain pointers, so a statement must not outlive its Db. Failing
 * result codes from statements and batches go through failure_of, which words the error and raises
 * the at-risk flag that the owner later collects with take_risk. The allocator hooks go in during
 * static initialisation, because SQLite refuses them once it has started.
 */
#include "store/sqlite.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zorvi::store::sql {

// A null handle is what sqlite3_open_v2 leaves when it can't allocate the connection, hence the
// out-of-memory code. Otherwise the text describes the connection's most recent call, so ask
// before making another one.
Error from_sql_error(sqlite3* db) {
    if (!db) return from_sql_code(SQLITE_NOMEM);
    return Error(sqlite3_errmsg(db), fmt::format("sqlite error {}", sqlite3_extended_errcode(db)));
}

Error from_sql_code(int rc) { return Error(sqlite3_errstr(rc), fmt::format("sqlite error {}", rc)); }

// The low byte of a result code is its primary code and the higher bits add detail:
// SQLITE_IOERR_WRITE is 778 (0x30A), which masks to 10, SQLITE_IOERR.
bool may_damage(int rc) {
    switch (rc & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOMEM: return true;
    default: return false;
    }
}

namespace {

// Histories live whole in SQLite's memory: every block it lets go (the in-memory file when it
// grows or closes, pages, a serialised copy) is wiped first, so no freed memory keeps plaintext.
// Set before SQLite starts, which is why it runs as the program loads.
sqlite3_mem_methods base_memory{};

// xSize reports the block's usable size, which can exceed what was asked for, so the slack at its
// end is wiped as well.
void wiping_free(void* p) {
    if (!p) return;
    sodium_memzero(p, static_cast<std::size_t>(base_memory.xSize(p)));
    base_memory.xFree(p);
}

void* wiping_realloc(void* p, int size) {
    if (!p) return base_memory.xMalloc(size);
    // A copy rather than the C library's realloc, which may release the old block as it stands.
    void* grown = base_memory.xMalloc(size);
    // The old block stays valid and unchanged when growing fails, as SQLite expects of a realloc.
    if (!grown) return nullptr;
    // The smaller size bounds the copy: going from 64 to 128 bytes copies 64, going from 128 to 64
    // copies 64 too.
    std::memcpy(grown, p, static_cast<std::size_t>(std::min(size, base_memory.xSize(p))));
    wiping_free(p);
    return grown;
}

void* plain_malloc(int size) { return base_memory.xMalloc(size); }
int plain_size(void* p) { return base_memory.xSize(p); }
int plain_roundup(int size) { return base_memory.xRoundup(size); }
int plain_init(void*) { return base_memory.xInit(base_memory.pAppData); }
void plain_shutdown(void*) { base_memory.xShutdown(base_memory.pAppData); }

// The defaults are fetched first because the wrappers forward to them. Either call fails if SQLite
// is already running, and memory_is_wiped then reports false.
const bool memory_wiped = [] {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base_memory) != SQLITE_OK || !base_memory.xMalloc) return false;
    static const sqlite3_mem_methods wiping{plain_malloc, wiping_free,  wiping_realloc, plain_size,
                                            plain_roundup, plain_init, plain_shutdown, nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &wiping) == SQLITE_OK;
}();

// The connection's failure with what its owner asked for: the full-database sentence, and the
// note that the image may be damaged.
Error failure_of(sqlite3* db, Db::Health* health, int rc) {
    // Without a Health record, or with no sentence set, a full database falls through to SQLite's
    // own message.
    if (health) {
        if (may_damage(rc)) health->at_risk.store(true);
        if ((rc & 0xff) == SQLITE_FULL && !health->full_text.empty())
            return Error(health->full_text, fmt::format("sqlite error {}: {}", rc, sqlite3_errstr(rc)));
    }
    return from_sql_error(db);
}

}  // namespace

// The source is left with a null handle and no Health, which is why the other members test health_
// before using it.
Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)), health_(std::move(other.health_)) {}

Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        // With statements still unfinalised, sqlite3_close_v2 defers the close until the last one
        // goes, where sqlite3_close would refuse.
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        health_ = std::move(other.health_);
    }
    return *this;
}

void Db::set_full_text(std::string text) {
    if (health_) health_->full_text = std::move(text);
}

void Db::note(int rc) noexcept {
    if (health_ && may_damage(rc)) health_->at_risk.store(true);
}

Error Db::failure(int rc) const { return failure_of(db_, health_.get(), rc); }

Db::~Db() {
    if (db_) sqlite3_close_v2(db_);
}

bool memory_is_wiped() noexcept { return memory_wiped; }

Result<Db> Db::open_memory() {
    sqlite3* raw = nullptr;
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // Pins the combination: 0x2 read-write, 0x4 create, 0x40 URI and 0x8000 no mutex add up to
    // 0x8046.
    static_assert(flags == 0x8046);
    int rc = sqlite3_open_v2(":memory:", &raw, flags, nullptr);
    // Owned before rc is looked at, since SQLite can return a handle along with an error and that
    // handle must be closed too.
    Db db(raw);
    if (rc != SQLITE_OK) return fail(raw ? from_sql_error(raw) : from_sql_code(rc));
    // The image holds plaintext: a VACUUM or a large statement journal must not spill it to /tmp.
    TRY(db.exec("PRAGMA temp_store = MEMORY"));
    return db;
}

Status Db::exec(const char* sql) {
    if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) return fail(failure(rc));
    return {};
}

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      health_(std::exchange(other.health_, nullptr)) {}

Stmt::~Stmt() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// Compiles the first statement in sql and ignores text after it, as no tail pointer is passed. The
// length is explicit, so the view needs no terminator.
Result<Stmt> Stmt::prepare(Db& db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        if (raw) sqlite3_finalize(raw);
        return fail(db.failure(rc));
    }
    return Stmt(raw, db.get(), db.health_.get());
}

Error Stmt::failure(int rc) const { return failure_of(db_, health_, rc); }

Status Stmt::check(int rc) const {
    if (rc != SQLITE_OK) return fail(failure(rc));
    return {};
}

Status Stmt::bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }
Status Stmt::bind(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }
// SQLITE_TRANSIENT makes SQLite take its own copy before the call returns, so callers may bind
// temporaries. The same holds for bind_blob.
Status Stmt::bind(int index, std::string_view text) {
    return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Stmt::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }
Status Stmt::bind_blob(int index, std::string_view bytes) {
    return check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}
// An absent value binds SQL NULL, while an empty string stays an empty text.
Status Stmt::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}
Status Stmt::bind(int index, std::optional<std::int64_t> value) {
    return value ? bind(index, *value) : bind_null(index);
}
Status Stmt::bind(int index, std::optional<double> value) {
    return value ? bind(index, *value) : bind_null(index);
}

Result<bool> Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(failure(rc));
}

Status Stmt::run() {
    for (;;) {
        auto more = step();
        if (!more) return fail(more.error());
        if (!*more) return {};
    }
}

// SQLite numbers its storage classes 1 to 5, so they index the table directly: SQLITE_TEXT is 3
// and gives "Text". Slot 0 catches other values.
Error Stmt::column_type_error(int col) const {
    static constexpr const char* names[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
    int type = sqlite3_column_type(stmt_, col);
    const char* name = sqlite3_column_name(stmt_, col);
    return Error(fmt::format("Invalid column type {} at index: {}, name: {}", names[type >= 1 && type <= 5 ? type : 0],
                             col, name ? name : "?"));
}

// The type is tested before the value is fetched because SQLite would otherwise convert silently,
// turning the text "12" into 12.
Result<std::int64_t> Stmt::int64(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return fail(column_type_error(col));
    return sqlite3_column_int64(stmt_, col);
}

Result<std::optional<std::int64_t>> Stmt::optional_int64(int col) const {
    if (is_null(col)) return std::optional<std::int64_t>();
    auto v = int64(col);
    if (!v) return fail(v.error());
    return std::optional<std::int64_t>(*v);
}

// Whole numbers are accepted as well, so a stored 5 reads as 5.0; text and blobs are errors.
Result<std::optional<double>> Stmt::optional_real(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL: return std::optional<double>();
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return std::optional<double>(sqlite3_column_double(stmt_, col));
    default: return fail(column_type_error(col));
    }
}

Result<std::string> Stmt::text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail(column_type_error(col));
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The length is asked for after sqlite3_column_text, so it counts UTF-8 bytes, and passing it
    // keeps zero bytes inside the text.
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::string> Stmt::blob(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return fail(column_type_error(col));
    auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    // SQLite returns a null pointer for a zero-length blob, which has to become an empty string.
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<std::string>> Stmt::optional_text(int col) const {
    if (is_null(col)) return std::optional<std::string>();
    auto v = text(col);
    if (!v) return fail(v.error());
    return std::optional<std::string>(std::move(*v));
}

}  // namespace zorvi::store::sql
