/*
 * Keeps one radio's history in an in-memory SQLite database and persists it through the vault as a
 * whole image plus a journal of the changes since. Opening loads the image, caps its size, applies
 * the schema, replays the journal and then prunes. Most changes run under mu_ with a Recording,
 * then call sync_journal and mark_dirty once the lock is gone; save() later serialises the image,
 * writes it and shortens the journal. save_mu_ is taken before mu_, and a periodic flush task
 * drives prune() and save() while holding only a weak reference between ticks.
 */
#include "store/store.hpp"

#include "store/image_buffer.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "util/try.hpp"
#include "vault/journal.hpp"

namespace zorvi::store {
namespace {

// Runs at each open, over a loaded image as well as an empty one, so every statement must tolerate
// what already exists; a table that is already there keeps its old columns. Message ids double as
// the order of arrival for paging and read marks. Receipts are keyed by sender and packet id
// together, so two senders may use the same packet id.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  conv TEXT NOT NULL,
  packet_id INTEGER NOT NULL,
  from_node INTEGER NOT NULL,
  to_node INTEGER NOT NULL,
  channel INTEGER NOT NULL,
  text TEXT NOT NULL,
  time INTEGER NOT NULL,
  outgoing INTEGER NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  snr REAL,
  rssi INTEGER,
  hops INTEGER,
  via_mqtt INTEGER NOT NULL DEFAULT 0,
  pki INTEGER NOT NULL DEFAULT 0,
  reply_id INTEGER NOT NULL DEFAULT 0,
  emoji INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS messages_conv ON messages(conv, id);
CREATE INDEX IF NOT EXISTS messages_packet ON messages(packet_id);
CREATE TABLE IF NOT EXISTS reads (
  conv TEXT PRIMARY KEY,
  last_id INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS nodes (
  num INTEGER PRIMARY KEY,
  info TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_heard INTEGER NOT NULL,
  public_key TEXT,
  previous_key TEXT,
  key_changed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS positions (
  num INTEGER NOT NULL,
  time INTEGER NOT NULL,
  lat REAL NOT NULL,
  lon REAL NOT NULL,
  alt INTEGER,
  precision INTEGER
);
CREATE INDEX IF NOT EXISTS positions_num ON positions(num, time);
CREATE TABLE IF NOT EXISTS telemetry (
  num INTEGER NOT NULL,
  time INTEGER NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS telemetry_num ON telemetry(num, time);
CREATE TABLE IF NOT EXISTS traceroutes (
  id INTEGER PRIMARY KEY,
  num INTEGER NOT NULL,
  time INTEGER NOT NULL,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS waypoints (
  id INTEGER PRIMARY KEY,
  from_node INTEGER NOT NULL,
  channel INTEGER NOT NULL,
  data TEXT NOT NULL,
  updated INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS surveys (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  started INTEGER NOT NULL,
  ended INTEGER
);
CREATE TABLE IF NOT EXISTS survey_samples (
  survey INTEGER NOT NULL,
  time INTEGER NOT NULL,
  from_node INTEGER NOT NULL,
  snr REAL,
  rssi INTEGER,
  hops INTEGER,
  port INTEGER,
  seq INTEGER,
  lat REAL,
  lon REAL,
  alt REAL,
  accuracy REAL,
  source TEXT,
  distance REAL
);
CREATE INDEX IF NOT EXISTS survey_samples_survey ON survey_samples(survey, time);
CREATE TABLE IF NOT EXISTS deliveries (
  packet_id INTEGER PRIMARY KEY,
  from_node INTEGER NOT NULL,
  to_node INTEGER NOT NULL,
  channel INTEGER NOT NULL,
  port INTEGER NOT NULL,
  time INTEGER NOT NULL,
  hop_limit INTEGER NOT NULL,
  pki INTEGER NOT NULL,
  events TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS deliveries_to ON deliveries(to_node, time);
CREATE TABLE IF NOT EXISTS listening (
  id INTEGER PRIMARY KEY,
  start INTEGER NOT NULL,
  last INTEGER NOT NULL,
  open INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS receipts (
  packet_id INTEGER NOT NULL,
  from_node INTEGER NOT NULL,
  time INTEGER NOT NULL,
  port INTEGER NOT NULL,
  pki INTEGER NOT NULL,
  snr REAL,
  hops INTEGER,
  PRIMARY KEY(from_node, packet_id)
);
)sql";

// Widening keeps large node numbers positive: 0xffffffff is stored as 4294967295, not -1.
// read_node_row casts the value back.
std::int64_t i64(std::uint32_t v) { return static_cast<std::int64_t>(v); }

// SQLite frees (and may grow) a deserialized image with its own allocator, so the file is read
// straight into memory from it and handed over as it stands.
Result<std::byte*> allocate_image(std::size_t size) {
    void* p = sqlite3_malloc64(static_cast<sqlite3_uint64>(size));
    if (!p) return fail(sql::from_sql_code(SQLITE_NOMEM));
    return static_cast<std::byte*>(p);
}

// For an image that has not been handed to SQLite yet. It has to pair with sqlite3_malloc64, and
// through the wiping allocator it also clears the plaintext.
void release_image(std::byte* p) { sqlite3_free(p); }

// Hands the image to SQLite, which owns it from then on, even when this fails.
Status load_image(sql::Db& db, vault::PlainBuffer image) {
    // The same number is given as content length and as buffer capacity, so there is no spare room
    // and the first growth reallocates the buffer. That works because the memory came from
    // SQLite's allocator and the image is marked resizeable.
    const auto size = static_cast<sqlite3_int64>(image.size);
    // An empty history is loaded as an empty image too, so every history lives in SQLite's
    // in-memory file and can be serialised without a copy.
    int rc = sqlite3_deserialize(db.get(), "main", reinterpret_cast<unsigned char*>(image.data), size, size,
                                 SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc != SQLITE_OK) return fail(sql::from_sql_error(db.get()));
    return {};
}

// Gibibytes get one decimal, smaller units round down: 1610612736 bytes gives "1.5 GiB" and
// 1572864 bytes gives "1 MiB".
std::string size_text(std::int64_t bytes) {
    if (bytes >= std::int64_t{1} << 30) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1 << 30));
    if (bytes >= std::int64_t{1} << 20) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} KiB", bytes >> 10);
}

// Caps the database at `limit` bytes (at most default_image_limit) by its page count, so that an
// insert beyond it fails before SQLite's in-memory file is asked to grow, and lets that file grow
// as far (its own default cap is 1 GiB).
Status cap_image(sql::Db& db, std::int64_t limit) {
    limit = std::clamp<std::int64_t>(limit, 0, default_image_limit);
    // A copy, because SQLite writes the limit actually in force back through the pointer, while
    // the page count and the message below need the requested one.
    sqlite3_int64 file_limit = limit;
    if (int rc = sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_SIZE_LIMIT, &file_limit); rc != SQLITE_OK)
        return fail(sql::from_sql_code(rc));
    TRY_ASSIGN(page_size, sql::Stmt::prepare(db, "PRAGMA page_size"));
    TRY_ASSIGN(row, page_size.step());
    if (!row) return fail(sql::from_sql_code(SQLITE_INTERNAL));
    TRY_ASSIGN(page, page_size.int64(0));
    // The limit is divided by this, so it must be positive. With 4096-byte pages a limit of 1 MiB
    // (1048576 bytes) becomes 256 pages.
    if (page <= 0) return fail(sql::from_sql_code(SQLITE_INTERNAL));
    // An image already over the cap keeps its pages and grows no further.
    TRY(db.exec(fmt::format("PRAGMA max_page_count = {}", limit / page).c_str()));
    // From here on, statements that fail with SQLITE_FULL on this connection report this sentence
    // with the limit filled in.
    db.set_full_text(fmt::format(fmt::runtime(history_full), size_text(limit)));
    return {};
}

// PRAGMA quick_check over an image, read in place on a connection of its own; an error when the
// check itself couldn't run.
Result<bool> image_is_sound(std::span<const std::byte> image) {
    // This connection only borrows the caller's bytes: without the free-on-close flag it never
    // releases them, and the read-only flag keeps it from writing through the cast pointer. The
    // image must stay alive until the function returns.
    TRY_ASSIGN(db, sql::Db::open_memory());
    const auto size = static_cast<sqlite3_int64>(image.size());
    auto* data = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(image.data()));
    if (sqlite3_deserialize(db.get(), "main", data, size, size, SQLITE_DESERIALIZE_READONLY) != SQLITE_OK)
        return fail(sql::from_sql_error(db.get()));
    // The argument stops the check at the first problem, which is enough for a verdict; a sound
    // image yields the single row "ok".
    TRY_ASSIGN(check, sql::Stmt::prepare(db, "PRAGMA quick_check(1)"));
    auto row = check.step();
    if (!row) {
        // Damage bad enough to stop the check is its verdict too.
        const int rc = sqlite3_errcode(db.get());
        if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) return false;
        // Other failures, such as running out of memory, say nothing about the image. Keeping them
        // apart from false lets save() retry instead of declaring the history damaged.
        return fail(row.error());
    }
    if (!*row) return false;
    auto verdict = check.text(0);
    return verdict && *verdict == "ok";
}

// Collects the rows in the query's own order. The statement must be bound but not stepped yet, or
// the row it stands on would be skipped; an error on one row discards those already read.
Result<std::vector<StoredMessage>> read_messages(sql::Stmt& stmt) {
    std::vector<StoredMessage> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        TRY_ASSIGN(m, read_message_row(stmt));
        out.push_back(std::move(m));
    }
}

// Compares before multiplying, so the product can't overflow. The largest value still converted is
// 9223372036854775 seconds; anything above gives the maximum, and values too far below zero give
// the minimum.
std::int64_t saturating_ms(std::int64_t seconds) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (seconds > max / 1000) return max;
    if (seconds < min / 1000) return min;
    return seconds * 1000;
}

// Points into info, so the result is good only while info lives and stays unmodified. An empty key
// counts as no key, which keeps upsert_node from taking it for a changed one.
const nlohmann::json* public_key_of(const nlohmann::json& info) {
    if (!info.is_object()) return nullptr;
    auto user = info.find("user");
    if (user == info.end() || !user->is_object()) return nullptr;
    auto key = user->find("publicKey");
    if (key == user->end() || !key->is_string() || key->get_ref<const std::string&>().empty()) return nullptr;
    return &*key;
}

}  // namespace

// A system clock set before 1970 yields 0 rather than a negative time.
std::int64_t unix_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The number is zero-padded lower-case hex, so node 0xabc gets 00000abc.vault.
std::filesystem::path Store::file_for(const std::filesystem::path& root, std::uint32_t node) {
    return root / "radios" / fmt::format("{:08x}.vault", node);
}

// Without a clock in the options, unix_ms_now stands in, so now() can call clock_ unconditionally.
Store::Store(std::shared_ptr<vault::Vault> vault, std::uint32_t node, std::filesystem::path path, sql::Db db,
             StoreOptions options)
    : vault_(std::move(vault)),
      node_(node),
      path_(std::move(path)),
      clock_(options.clock ? std::move(options.clock) : std::function<std::int64_t()>(unix_ms_now)),
      db_(std::move(db)) {}

// A destructor can't return an error, so a failed save is only logged. With nothing dirty, save()
// returns at once, which open_file relies on when it drops a store that failed to open.
Store::~Store() {
    if (auto saved = save(); !saved) log::debug(log::store, "final save failed: {}", saved.error().describe());
}

std::int64_t Store::now() const { return clock_(); }

Result<std::shared_ptr<Store>> Store::open(std::shared_ptr<vault::Vault> vault, std::uint32_t node,
                                           StoreOptions options) {
    // Worked out in its own statement because the call below moves vault away, and the order in
    // which arguments are evaluated is not fixed.
    auto path = file_for(vault->root(), node);
    return open_file(std::move(vault), node, std::move(path), std::move(options));
}

// The Store is built only once the image is loaded and the journal replayed. A failure before that
// point returns without a Store, so no destructor can write a half-restored history over the file.
Result<std::shared_ptr<Store>> Store::open_file(std::shared_ptr<vault::Vault> vault, std::uint32_t node,
                                                std::filesystem::path path, StoreOptions options) {
    const auto dir = vault->root() / "radios";
    std::error_code ec;
    // A directory that exists already is not an error here.
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(Error(ec.message(), "creating " + dir.string()));
    (void)::chmod(dir.c_str(), 0700);

    TRY_ASSIGN(db, sql::Db::open_memory());

    TRY_ASSIGN(plain, vault->read_in_place(path, allocate_image, release_image));
    // When the read yields no image, an empty buffer is loaded in its place.
    TRY(load_image(db, plain.value_or(vault::PlainBuffer{})));
    // Before anything writes to the image: the schema and the journal's changes may grow it.
    TRY(cap_image(db, options.image_limit));

    // Must precede the replay, which needs the tables to be there.
    TRY(db.exec(schema));
    // Makes SQLite overwrite deleted content with zeros; otherwise pruned rows would live on in
    // free pages of the saved image.
    TRY(db.exec("PRAGMA secure_delete = ON"));

    // The changes made since the last save, before anything else touches the image.
    const auto journal_path = vault::Journal::path_for(path);
    std::vector<std::string> warnings;
    bool replayed = false;
    TRY_ASSIGN(journal, replay_journal(vault, db, journal_path, node, warnings, replayed));

    std::shared_ptr<Store> store(new Store(vault, node, std::move(path), std::move(db), std::move(options)));
    store->journal_warnings_ = std::move(warnings);
    store->journal_ = std::move(journal);
    // The next save folds the replayed changes into the image.
    if (replayed) store->mark_dirty();
    // Pruning comes after the replay so that rows restored from the journal are held to the
    // retention period too. A survey closed by the second step still had no end during the first,
    // so its age is first judged by a later prune.
    auto ready = store->prune();
    if (ready) ready = store->close_open_surveys();
    if (!ready) {
        // A history that failed to open is dropped without being written back.
        store->dirty_.store(false);
        return fail(ready.error());
    }
    return store;
}

// Reads the cap back from SQLite. An image that was already larger than the cap when it was opened
// reports its own size, since SQLite never sets the limit below the current size.
std::int64_t Store::image_limit() {
    std::lock_guard lock(mu_);
    sqlite3_int64 limit = -1;  // a negative value asks without changing it
    sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
    return limit;
}

// Holds save_mu_ throughout, but mu_ only while the image is taken, so other users of the
// connection wait for the copy and not for the check or the write. Paths that leave the image
// unwritten but worth retrying set dirty_ again.
Status Store::save() {
    std::lock_guard saving(save_mu_);
    // Cleared before the image is taken, not after the write: a change that lands in between
    // raises the flag again and is picked up next time, whereas clearing it late would lose that
    // change.
    if (!dirty_.exchange(false)) return {};
    // Set further down when a check finds the image unsound. Later saves then stop here and leave
    // the last good file and its journal alone.
    if (damaged_) return fail(history_damaged);
    ImageBuffer image;
    vault::Journal::Mark mark;
    bool at_risk = false;
    {
        std::lock_guard lock(mu_);
        // Taking the risk also clears it, so each path below that ends without a verdict has to
        // raise it again. It does so with note(SQLITE_IOERR), a code that may_damage accepts.
        at_risk = db_.take_risk();
        // Every record before the mark, and every deferred change, is in this image.
        if (journal_) mark = journal_->mark();
        // Zeroed by hand, because freeing a std::string doesn't go through SQLite's wiping
        // allocator.
        for (auto& waiting : deferred_) sodium_memzero(waiting.data(), waiting.size());
        deferred_.clear();
        sqlite3_int64 size = 0;
        // With NOCOPY the pointer leads into SQLite's own memory: it must not be freed, and the
        // next change may invalidate it, so the bytes are taken into image before mu_ is released.
        if (unsigned char* view = sqlite3_serialize(db_.get(), "main", &size, SQLITE_SERIALIZE_NOCOPY)) {
            image = ImageBuffer(std::as_bytes(std::span(view, static_cast<std::size_t>(size))));
        } else if (unsigned char* copy = sqlite3_serialize(db_.get(), "main", &size, 0)) {
            image = ImageBuffer(std::as_bytes(std::span(copy, static_cast<std::size_t>(size))));
            // Unlike the view above, this second copy belongs to the caller, so it is wiped and
            // freed here.
            sodium_memzero(copy, static_cast<std::size_t>(size));
            sqlite3_free(copy);
        } else {
            if (at_risk) db_.note(SQLITE_IOERR);  // still to be checked
            dirty_.store(true);
            return fail(sql::from_sql_code(SQLITE_NOMEM));
        }
    }
    // A failure since the last save may have damaged the image; the file keeps the last sound one
    // and the journal the changes since, so nothing more is written.
    if (at_risk) {
        // Checks the copy, not the live database, so the connection stays usable meanwhile.
        auto sound = image_is_sound(image.bytes());
        if (!sound) {
            // Not checked (short of memory, say): tried again by the next save.
            std::lock_guard lock(mu_);
            db_.note(SQLITE_IOERR);
            dirty_.store(true);
            return fail(sound.error());
        }
        if (!*sound) {
            damaged_ = true;
            log::error(log::store, "{}", history_damaged);
            return fail(history_damaged);
        }
    }
    // Written without the connection lock: a change landing meanwhile sets dirty again for the
    // next save, which waits for this one.
    auto written = vault_->write(path_, image.bytes());
    if (!written) {
        // The file lacks the changes in this image, so the next save has to try again even if
        // nothing else changes.
        dirty_.store(true);
        return written;
    }
    // Only now that the image is on disk: a crash before this replays the old records again.
    if (journal_)
        if (auto folded = journal_->fold(mark); !folded) {
            // Tried again by the next save; until then the older records replay harmlessly, since
            // every change they precede is journaled too.
            log::warn(log::store, "couldn't shorten the history journal: {}", folded.error().describe());
            // The image itself is already written; the flag is raised only so that the next save
            // doesn't return early and gets to fold again. The caller still sees success.
            mark_dirty();
        }
    return written;
}

namespace {

// Holds a weak pointer so that the loop doesn't keep the store alive; it ends at the first tick
// that finds the store gone.
asio::awaitable<void> flush_loop(std::weak_ptr<Store> weak, FlushSchedule schedule) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first tick is due at once. Later ones are counted from the tick before, not from the end
    // of the save: with a 5 second interval, a tick at 0 whose save takes 2 seconds is followed by
    // one at 5.
    auto next = std::chrono::steady_clock::now();
    unsigned ticks = 0;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        // A late tick does not trigger a burst of catch-up saves.
        next = std::max(next + schedule.interval, std::chrono::steady_clock::now());
        auto store = weak.lock();
        if (!store) co_return;
        bool prune = false;
        // With prune_every at 3, the third, sixth and ninth ticks prune as well as save.
        if (++ticks >= schedule.prune_every) {
            ticks = 0;
            prune = true;
        }
        // The strong reference moves into the job, leaving none in the coroutine while it waits
        // for the next tick.
        auto job = [held = std::move(store), prune]() mutable {
            // Pruning first lets its deletions go out with the save that follows. A failure is
            // ignored, since a later prune covers the same rows.
            if (prune) (void)held->prune();
            if (auto saved = held->save(); !saved)
                log::warn(log::store, "couldn't save history: {}", saved.error().message());
            // Let go here, on the pool: if this was the last holder, the final save runs here too.
            held.reset();
        };
        // Named rather than a temporary inside co_await: GCC 12 can destroy such temporaries twice.
        auto saving = runtime::run_blocking(std::move(job));
        co_await std::move(saving);
    }
}

}  // namespace

void Store::spawn_flush_task(const std::shared_ptr<Store>& store, FlushSchedule schedule) {
    auto executor = schedule.executor ? *schedule.executor : asio::any_io_executor(runtime::scheduler().get_executor());
    // Zero is treated as a prune at every tick.
    if (schedule.prune_every == 0) schedule.prune_every = 1;
    // The shared pointer is converted to the loop's weak one here, so spawning the task adds no
    // owner.
    asio::co_spawn(executor, flush_loop(store, std::move(schedule)),
                   runtime::log_failure(log::store.data(), "history flush"));
}

// Deletes what is older than the vault's retention period, or nothing when none is set. Nodes,
// read marks and waypoints are not touched. It takes no Recording: after a restart open_file
// replays the journal and then prunes again, which repeats the deletions.
Status Store::prune() {
    auto days = vault_->retention_days();  // read before the connection lock: lock order
    if (!days) return {};
    // A day is 86,400,000 ms, so 30 days make 2,592,000,000. That no longer fits 32 bits, hence
    // the cast before the multiplication.
    const std::int64_t cutoff = now() - static_cast<std::int64_t>(*days) * 86'400'000;
    // Samples go before their surveys, because the subquery finds them through the survey rows. A
    // survey still running has a NULL end, which never compares as less, so it and its samples
    // stay. Listening periods go by their last time rather than their start.
    static constexpr const char* statements[] = {
        "DELETE FROM messages WHERE time < ?1",
        "DELETE FROM deliveries WHERE time < ?1",
        "DELETE FROM receipts WHERE time < ?1",
        "DELETE FROM listening WHERE last < ?1",
        "DELETE FROM positions WHERE time < ?1",
        "DELETE FROM survey_samples WHERE survey IN (SELECT id FROM surveys WHERE ended < ?1)",
        "DELETE FROM surveys WHERE ended < ?1",
        "DELETE FROM telemetry WHERE time < ?1",
        "DELETE FROM traceroutes WHERE time < ?1",
    };
    std::int64_t total = 0;
    {
        std::lock_guard lock(mu_);
        // changes() counts only the latest statement, so it is added up after each one.
        TRY(run_each_locked(statements, [&](sql::Stmt& stmt) { return stmt.bind(1, cutoff); },
                            [&] { total += db_.changes(); }));
    }
    if (total > 0) mark_dirty();
    return {};
}

// Gives surveys without an end the time of their last sample, or their start when they have none:
// started at 100 with samples at 150 and 180 ends at 180, without samples at 100. open_file calls
// it, as a survey can't still be running when the history has only just been opened.
Status Store::close_open_surveys() {
    std::int64_t changed = 0;
    {
        std::lock_guard lock(mu_);
        TRY(db_.exec("UPDATE surveys SET ended = COALESCE((SELECT MAX(time) FROM survey_samples WHERE survey = "
                     "surveys.id), started) WHERE ended IS NULL"));
        changed = db_.changes();
    }
    if (changed > 0) mark_dirty();
    return {};
}

// Stores a message and returns it with its new id; the id in m is ignored. An empty optional means
// the message was a duplicate and nothing was written.
Result<std::optional<StoredMessage>> Store::insert_message(const StoredMessage& m) {
    std::int64_t id = 0;
    {
        std::lock_guard lock(mu_);
        // Declared after the lock, so it is destroyed before mu_ is released on every way out. The
        // other recorded changes keep this order too.
        Recording recording(*this);
        // Only incoming packets with a real id are compared, by sender and packet id. Two messages
        // with packet id 0 from one node are both stored, as are outgoing ones.
        if (!m.outgoing && m.packet_id != 0) {
            TRY_ASSIGN(find, sql::Stmt::prepare(
                                 db_, "SELECT id FROM messages WHERE packet_id = ?1 AND from_node = ?2 AND outgoing = 0 LIMIT 1"));
            TRY(find.bind(1, i64(m.packet_id)));
            TRY(find.bind(2, i64(m.from)));
            TRY_ASSIGN(found, find.step());
            if (found) return std::optional<StoredMessage>();
        }
        TRY_ASSIGN(ins, sql::Stmt::prepare(
                            db_,
                            "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, outgoing, "
                            "status, error, snr, rssi, hops, via_mqtt, pki, reply_id, emoji)\n"
                            "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                            "?16, ?17)"));
        TRY(ins.bind(1, std::string_view(m.conv)));
        TRY(ins.bind(2, i64(m.packet_id)));
        TRY(ins.bind(3, i64(m.from)));
        TRY(ins.bind(4, i64(m.to)));
        TRY(ins.bind(5, i64(m.channel)));
        TRY(ins.bind(6, std::string_view(m.text)));
        TRY(ins.bind(7, m.time));
        // The braces choose the integer overload of bind; a bare bool would convert equally well
        // to int64 and double and be ambiguous.
        TRY(ins.bind(8, std::int64_t{m.outgoing}));
        TRY(ins.bind(9, std::string_view(m.status)));
        TRY(ins.bind(10, m.error));
        TRY(ins.bind(11, m.snr ? std::optional<double>(*m.snr) : std::nullopt));
        TRY(ins.bind(12, m.rssi ? std::optional<std::int64_t>(*m.rssi) : std::nullopt));
        TRY(ins.bind(13, m.hops ? std::optional<std::int64_t>(*m.hops) : std::nullopt));
        TRY(ins.bind(14, std::int64_t{m.via_mqtt}));
        TRY(ins.bind(15, std::int64_t{m.pki}));
        TRY(ins.bind(16, i64(m.reply_id)));
        TRY(ins.bind(17, std::int64_t{m.emoji}));
        TRY(ins.run());
        // Read while mu_ is still held, because another thread's insert on this connection would
        // replace the value.
        id = db_.last_insert_rowid();
    }
    sync_journal();
    mark_dirty();
    StoredMessage stored = m;
    stored.id = id;
    return std::optional<StoredMessage>(std::move(stored));
}

// Applies a delivery report to the newest outgoing message with this packet id, as ids may recur.
// An empty optional covers both an unknown packet and a report that was dropped, and in neither
// case is the store marked dirty.
Result<std::optional<StoredMessage>> Store::update_message_status(std::uint32_t packet_id, std::string_view status,
                                                                  std::optional<std::string> error) {
    StoredMessage row;
    {
        std::lock_guard lock(mu_);
        Recording recording(*this);
        TRY_ASSIGN(find, sql::Stmt::prepare(db_, fmt::format("SELECT {} FROM messages WHERE packet_id = ?1 AND "
                                                             "outgoing = 1 ORDER BY id DESC LIMIT 1",
                                                             message_columns)));
        TRY(find.bind(1, i64(packet_id)));
        TRY_ASSIGN(found, find.step());
        if (!found) return std::optional<StoredMessage>();
        TRY_ASSIGN(current, read_message_row(find));
        // A report ranking below the stored status is dropped, so one that arrives late can't move
        // a message backwards. An equal rank still goes through and replaces the error.
        if (status_rank(status) < status_rank(current.status)) return std::optional<StoredMessage>();
        TRY_ASSIGN(update, sql::Stmt::prepare(db_, "UPDATE messages SET status = ?1, error = ?2 WHERE id = ?3"));
        TRY(update.bind(1, status));
        TRY(update.bind(2, error));
        // Addressed by row id, so older messages that share the packet id keep their status.
        TRY(update.bind(3, current.id));
        TRY(update.run());
        row = std::move(current);
    }
    sync_journal();
    mark_dirty();
    row.status = std::string(status);
    row.error = std::move(error);
    return std::optional<StoredMessage>(std::move(row));
}

// Lists each conversation by its newest message that isn't a reaction, latest first; one holding
// only reactions doesn't appear. Unread counts incoming non-reactions with an id above the read
// mark.
Result<std::vector<ConversationSummary>> Store::conversations() {
    std::lock_guard lock(mu_);
    TRY_ASSIGN(latest, sql::Stmt::prepare(db_, fmt::format("SELECT {} FROM messages WHERE id IN (SELECT MAX(id) FROM "
                                                           "messages WHERE emoji = 0 GROUP BY conv) ORDER BY id DESC",
                                                           message_columns)));
    TRY_ASSIGN(lasts, read_messages(latest));
    std::vector<ConversationSummary> out;
    out.reserve(lasts.size());
    // Prepared once: a long history has thousands of conversations.
    TRY_ASSIGN(mark_stmt, sql::Stmt::prepare(db_, "SELECT last_id FROM reads WHERE conv = ?1"));
    TRY_ASSIGN(count, sql::Stmt::prepare(db_, "SELECT COUNT(*) FROM messages WHERE conv = ?1 AND id > ?2 AND "
                                              "outgoing = 0 AND emoji = 0"));
    for (auto& last : lasts) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so both
        // are reset at the start of each round.
        mark_stmt.reset();
        count.reset();
        TRY(mark_stmt.bind(1, std::string_view(last.conv)));
        TRY_ASSIGN(has_mark, mark_stmt.step());
        // Stays 0 for a conversation never marked as read, which counts all its incoming messages.
        std::int64_t mark = 0;
        if (has_mark) {
            TRY_ASSIGN(v, mark_stmt.int64(0));
            mark = v;
        }
        TRY(count.bind(1, std::string_view(last.conv)));
        TRY(count.bind(2, mark));
        TRY(count.step());
        TRY_ASSIGN(unread, count.int64(0));
        // Copied out first, because last is moved into the same entry.
        std::string conv = last.conv;
        out.push_back({std::move(conv), std::move(last), static_cast<std::uint32_t>(unread)});
    }
    return out;
}

// Returns one page, oldest first. before is exclusive, so passing the first id of a page fetches
// the one preceding it: with ids 1 to 500 and the default limit of 200, the first call gives 301
// to 500 and before = 301 gives 101 to 300.
Result<std::vector<StoredMessage>> Store::messages(std::string_view conv, std::optional<std::int64_t> before,
                                                   std::optional<std::uint32_t> limit) {
    std::vector<StoredMessage> page;
    {
        std::lock_guard lock(mu_);
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, fmt::format("SELECT {} FROM messages WHERE conv = ?1 AND id < ?2 "
                                                             "ORDER BY id DESC LIMIT ?3",
                                                             message_columns)));
        TRY(stmt.bind(1, conv));
        TRY(stmt.bind(2, before.value_or(std::numeric_limits<std::int64_t>::max())));
        TRY(stmt.bind(3, i64(limit.value_or(200))));
        TRY_ASSIGN(rows, read_messages(stmt));
        page = std::move(rows);
    }
    // The query has to run newest first for LIMIT to keep the latest rows, so the order is turned
    // round afterwards.
    std::reverse(page.begin(), page.end());
    return page;
}

// Builds a "contains" pattern in which the wildcards of LIKE lose their meaning: 50%_a becomes
// %50\%\_a%. The backslash itself is escaped too, and the query must name it in its ESCAPE clause.
// Empty text gives %%, which matches every text.
std::string like_pattern(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

// Returns the latest 100 matches, newest first, without reactions. LIKE ignores case for ASCII
// letters only.
Result<std::vector<StoredMessage>> Store::search_messages(std::string_view text) {
    const auto pattern = like_pattern(text);
    std::lock_guard lock(mu_);
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, fmt::format("SELECT {} FROM messages WHERE emoji = 0 AND text LIKE ?1 "
                                                         "ESCAPE '\\' ORDER BY id DESC LIMIT ?2",
                                                         message_columns)));
    TRY(stmt.bind(1, std::string_view(pattern)));
    TRY(stmt.bind(2, std::int64_t{100}));
    return read_messages(stmt);
}

Status Store::mark_read(std::string_view conv) {
    {
        std::lock_guard lock(mu_);
        Recording recording(*this);
        TRY_ASSIGN(max, sql::Stmt::prepare(db_, "SELECT MAX(id) FROM messages WHERE conv = ?1"));
        TRY(max.bind(1, conv));
        TRY(max.step());
        // MAX over no rows yields one row holding NULL, hence the optional read; a conversation
        // without messages gets the mark 0.
        TRY_ASSIGN(last, max.optional_int64(0));
        TRY_ASSIGN(upsert, sql::Stmt::prepare(db_, "INSERT INTO reads(conv, last_id) VALUES (?1, ?2) ON CONFLICT(conv) "
                                                   "DO UPDATE SET last_id = excluded.last_id"));
        TRY(upsert.bind(1, conv));
        TRY(upsert.bind(2, last.value_or(0)));
        TRY(upsert.run());
    }
    sync_journal();
    mark_dirty();
    return {};
}

// Merges info into the stored JSON of the node and writes the whole row back, keeping its
// first-seen time and tracking changes of its public key. Reading and writing happen under one
// lock, so two updates of a node can't overwrite each other.
Result<StoredNode> Store::upsert_node(std::uint32_t num, const nlohmann::json& info, bool heard_now) {
    if (!info.is_object()) return fail("Node information must be a JSON object");
    const std::int64_t now_ms = now();
    StoredNode node;
    {
        std::lock_guard lock(mu_);
        Recording recording(*this, !heard_now);
        TRY_ASSIGN(read, sql::Stmt::prepare(db_, "SELECT info, first_seen, last_heard, public_key, previous_key, "
                                                 "key_changed FROM nodes WHERE num = ?1"));
        TRY(read.bind(1, i64(num)));
        TRY_ASSIGN(exists, read.step());
        nlohmann::json merged = nlohmann::json::object();
        std::int64_t first_seen = now_ms;
        std::int64_t last_heard = 0;
        std::optional<std::string> stored_key;
        std::optional<std::string> previous_key;
        bool key_changed = false;
        if (exists) {
            TRY_ASSIGN(text, read.text(0));
            TRY_ASSIGN(fs, read.int64(1));
            TRY_ASSIGN(lh, read.int64(2));
            TRY_ASSIGN(pk, read.optional_text(3));
            TRY_ASSIGN(prev, read.optional_text(4));
            TRY_ASSIGN(changed, read.int64(5));
            // The last argument turns parse errors into a discarded value in place of an
            // exception.
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            // Unreadable stored info merges as an empty object rather than failing.
            if (!parsed.is_discarded()) merged = std::move(parsed);
            first_seen = fs;
            last_heard = lh;
            stored_key = std::move(pk);
            previous_key = std::move(prev);
            key_changed = changed != 0;
        }
        merge_json(merged, info);
        // Set after the merge, so a different number inside info can't win over the key of the
        // row.
        merged["num"] = num;

        if (heard_now) {
            last_heard = now_ms;
        } else if (auto lh = merged.find("lastHeard"); lh != merged.end() && lh->is_number_integer()) {
            // An unsigned value beyond the signed maximum would turn negative in the conversion
            // below, so it is ignored.
            bool fits = lh->is_number_unsigned() ? lh->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()
                                                 : true;
            // lastHeard is in seconds, the column in milliseconds: 1700000000 becomes
            // 1700000000000. The maximum keeps an older report from moving the time back.
            if (fits) last_heard = std::max(last_heard, saturating_ms(lh->get<std::int64_t>()));
        }

        std::optional<std::string> public_key = stored_key;
        // The first key seen is adopted silently. With A stored and B arriving, B becomes the key,
        // A the previous one and the flag is set; if C follows, B becomes the previous one. A
        // matching key leaves an earlier flag standing, and accept_key clears it.
        if (const auto* key = public_key_of(merged)) {
            const auto& k = key->get_ref<const std::string&>();
            if (!stored_key) {
                public_key = k;
            } else if (*stored_key != k) {
                previous_key = stored_key;
                key_changed = true;
                public_key = k;
            }
        }

        // The update branch leaves out first_seen, so an existing row keeps its original time.
        TRY_ASSIGN(write, sql::Stmt::prepare(
                              db_,
                              "INSERT INTO nodes(num, info, first_seen, last_heard, public_key, previous_key, "
                              "key_changed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
                              "ON CONFLICT(num) DO UPDATE SET info = excluded.info, last_heard = excluded.last_heard, "
                              "public_key = excluded.public_key, previous_key = excluded.previous_key, key_changed = "
                              "excluded.key_changed"));
        TRY(write.bind(1, i64(num)));
        // Invalid UTF-8 in the JSON is written as replacement characters; the default handler
        // would throw.
        TRY(write.bind(2, std::string_view(merged.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
        TRY(write.bind(3, first_seen));
        TRY(write.bind(4, last_heard));
        TRY(write.bind(5, public_key));
        TRY(write.bind(6, previous_key));
        TRY(write.bind(7, std::int64_t{key_changed}));
        TRY(write.run());
        node = StoredNode{num, std::move(merged), first_seen, last_heard, key_changed, std::move(previous_key)};
    }
    // Updates not heard just now skip the sync and reach the file with the next save, whose image
    // contains them.
    if (heard_now) sync_journal();
    mark_dirty();
    return node;
}

namespace {

// The order of the columns must match the indexes in read_node_row.
constexpr const char* node_columns = "SELECT num, info, first_seen, last_heard, key_changed, previous_key FROM nodes";

Result<StoredNode> read_node_row(const sql::Stmt& stmt) {
    TRY_ASSIGN(num, stmt.int64(0));
    TRY_ASSIGN(text, stmt.text(1));
    TRY_ASSIGN(first_seen, stmt.int64(2));
    TRY_ASSIGN(last_heard, stmt.int64(3));
    TRY_ASSIGN(changed, stmt.int64(4));
    TRY_ASSIGN(previous, stmt.optional_text(5));
    auto info = nlohmann::json::parse(text, nullptr, false);
    // Unreadable info becomes JSON null, so one bad row doesn't fail the whole list.
    if (info.is_discarded()) info = nullptr;
    return StoredNode{static_cast<std::uint32_t>(num), std::move(info), first_seen, last_heard, changed != 0,
                      std::move(previous)};
}

}  // namespace

// Most recently heard first; nodes with no known time hold 0 and come last.
Result<std::vector<StoredNode>> Store::list_nodes() {
    std::lock_guard lock(mu_);
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, std::string(node_columns) + " ORDER BY last_heard DESC"));
    std::vector<StoredNode> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        TRY_ASSIGN(node, read_node_row(stmt));
        out.push_back(std::move(node));
    }
}

// By its key: a survey sample looks one node up per heard packet in histories of thousands.
Result<std::optional<StoredNode>> Store::node(std::uint32_t num) {
    std::lock_guard lock(mu_);
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, std::string(node_columns) + " WHERE num = ?1"));
    TRY(stmt.bind(1, i64(num)));
    TRY_ASSIGN(more, stmt.step());
    if (!more) return std::optional<StoredNode>();
    TRY_ASSIGN(node, read_node_row(stmt));
    return std::optional<StoredNode>(std::move(node));
}

// Messages, receipts and survey samples of the node stay. If it turns up again, upsert_node treats
// it as new, with a fresh first-seen time and no memory of its earlier key.
Status Store::forget_node(std::uint32_t num) {
    static constexpr const char* statements[] = {
        "DELETE FROM nodes WHERE num = ?1",
        "DELETE FROM positions WHERE num = ?1",
        "DELETE FROM telemetry WHERE num = ?1",
        "DELETE FROM traceroutes WHERE num = ?1",
    };
    {
        std::lock_guard lock(mu_);
        Recording recording(*this);
        TRY(run_each_locked(statements, [&](sql::Stmt& stmt) { return stmt.bind(1, i64(num)); }));
    }
    sync_journal();
    mark_dirty();
    return {};
}

// The key now stored remains as the accepted one; only the flag and the previous key go. An
// unknown node matches no row and still succeeds.
Status Store::accept_key(std::uint32_t num) {
    {
        std::lock_guard lock(mu_);
        Recording recording(*this);
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "UPDATE nodes SET key_changed = 0, previous_key = NULL WHERE num = ?1"));
        TRY(stmt.bind(1, i64(num)));
        TRY(stmt.run());
    }
    sync_journal();
    mark_dirty();
    return {};
}

// The caller must hold mu_. Statements run in the given order and the first failure ends the run,
// without undoing earlier ones here. after_each runs before the next statement, while
// db_.changes() still refers to the one just finished.
Status Store::run_each_locked(std::span<const char* const> statements, const std::function<Status(sql::Stmt&)>& bind,
                              const std::function<void()>& after_each) {
    for (const char* text : statements) {
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, text));
        TRY(bind(stmt));
        TRY(stmt.run());
        if (after_each) after_each();
    }
    return {};
}

Status Store::delete_conversation(std::string_view conv) {
    // Deliveries go first, because their subquery finds the packet ids through the messages that
    // the next statement removes.
    static constexpr const char* statements[] = {
        "DELETE FROM deliveries WHERE packet_id IN (SELECT packet_id FROM messages WHERE conv = ?1 AND outgoing = 1)",
        "DELETE FROM messages WHERE conv = ?1",
        "DELETE FROM reads WHERE conv = ?1",
    };
    {
        std::lock_guard lock(mu_);
        Recording recording(*this);
        TRY(run_each_locked(statements, [&](sql::Stmt& stmt) { return stmt.bind(1, conv); }));
        // Rebuilds the image without its free pages. VACUUM fails inside a transaction, so none
        // may be open here. Message ids survive it because the id column is the integer primary
        // key, so read marks stay valid.
        TRY(db_.exec("VACUUM"));
    }
    sync_journal();
    mark_dirty();
    return {};
}

// Runs one statement with a single text parameter and returns the number of rows changed. That
// count belongs to the connection's latest insert, update or delete, so text_sql should be one of
// these. No lock is taken here; the caller keeps others off the connection.
Result<std::int64_t> execute_with_text(sql::Db& db, std::string_view text_sql, std::string_view text) {
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db, text_sql));
    if (int n = stmt.parameter_count(); n != 1)
        return fail(fmt::format("Wrong number of parameters passed to query. Got 1, needed {}", n));
    TRY(stmt.bind(1, text));
    TRY(stmt.run());
    return db.changes();
}

}  // namespace zorvi::store
