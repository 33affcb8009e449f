/*
 * Gathers log lines in a memory buffer and saves them as chunk files named by their start time.
 * Adding a line appends to the open chunk under mu_; a flush copies that chunk, hands it whole to
 * the vault without holding mu_, and then keeps what was added meanwhile. turn_ lets only one
 * flush, prune or removal run at a time and is taken before mu_. The background task holds the
 * logbook weakly and ends at the first tick after its last owner is gone.
 */
#include "logbook/logbook.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "util/utf8.hpp"
#include "vault/secret.hpp"

namespace zorvi::logbook {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A clock set before 1970 reads as 0, so the times from here are never negative.
std::int64_t wall_clock_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

fs::path logs_folder(const fs::path& root) { return root / "logs"; }

// The chunk start a file name stands for: "<decimal>.vault", nothing else.
std::optional<std::int64_t> chunk_start_of(const std::string& name) {
    constexpr std::string_view extension = ".vault";
    if (!is_valid_utf8(name) || !std::string_view(name).ends_with(extension)) return std::nullopt;
    const std::string_view stem(name.data(), name.size() - extension.size());
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
    // The number must fill the whole stem: "1700000000000.vault" gives 1700000000000, while
    // ".vault", "12a.vault" and a number too large for 64 bits give none.
    if (stem.empty() || ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
    return value;
}

// Plaintext buffers are overwritten before their memory goes back, also when they grow.
void wipe_string(std::string& s) {
    // Growing to the full capacity doesn't reallocate, and it brings bytes left behind by earlier,
    // longer contents into the range that is wiped.
    s.resize(s.capacity());
    vault::wipe(std::as_writable_bytes(std::span(s.data(), s.size())));
    s.clear();
}

// Grows the buffer by hand, since std::string would free the old memory with the text still in it.
// With capacity 100, 90 bytes held and 30 to add, it reserves max(200, 120) = 200. The piece must
// not point into the buffer, which is wiped before the piece is appended.
void append_kept(std::string& buffer, std::string_view piece) {
    if (buffer.size() + piece.size() > buffer.capacity()) {
        std::string bigger;
        bigger.reserve(std::max(buffer.capacity() * 2, buffer.size() + piece.size()));
        bigger.append(buffer);
        wipe_string(buffer);
        buffer = std::move(bigger);
    }
    buffer.append(piece);
}

// For the flush task and the destructor, which have no caller to hand the error to.
void log_flush_failure(const Error& error) {
    log::warn(log::logbook, "couldn't save logs: {}", error.message());
}

// The first tick comes at once and also prunes, because tick 0 divides evenly.
// schedule.prune_every must not be 0 here; spawn_flush_task sees to that.
asio::awaitable<void> flush_loop(std::weak_ptr<Logbook> weak, LogbookSchedule schedule) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (unsigned long long tick = 0;; ++tick) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        // A late tick doesn't cause a burst of catching up: with a 10 s interval, a tick due at
        // 100 s that wakes at 135 s sets the next to 135 s, not 110 s.
        next = std::max(next + schedule.interval, std::chrono::steady_clock::now());
        // Locked only after the wait, so a sleeping task doesn't keep the logbook alive.
        auto logbook = weak.lock();
        if (!logbook) co_return;
        const bool prune = tick % schedule.prune_every == 0;
        // The strong reference moves into the job, leaving none in the coroutine; the lambda is
        // mutable so that it can let go of it.
        auto job = [held = std::move(logbook), prune]() mutable {
            held->reopen_if_wanted();
            if (auto flushed = held->flush(); !flushed) log_flush_failure(flushed.error());
            if (prune) held->prune();
            // Let go on the pool: if this was the last holder, the final flush runs here.
            held.reset();
        };
        // Named rather than a temporary inside co_await: GCC 12 can destroy such temporaries twice.
        auto working = runtime::run_blocking(std::move(job));
        // Waiting for the job keeps two ticks of this task from overlapping.
        co_await std::move(working);
    }
}

}  // namespace

Logbook::Logbook(std::shared_ptr<mesh::MeshStorage> storage, LogbookOptions options)
    : storage_(std::move(storage)),
      clock_(options.clock ? std::move(options.clock) : wall_clock_ms),
      max_open_chunk_(options.max_open_chunk_bytes) {}

Logbook::~Logbook() {
    // The flush has to come before the wiping, as it is the last chance to save lines still in
    // memory.
    if (auto flushed = flush(); !flushed) log_flush_failure(flushed.error());
    wipe_string(chunk_);
    wipe_string(flush_buffer_);
}

// The caller holds mu_. start_ keeps its old value, which the next added line replaces because
// marks_ is empty.
void Logbook::drop_chunk_locked() {
    wipe_string(chunk_);
    marks_.clear();
    dirty_ = false;
}

std::int64_t Logbook::now() const { return clock_(); }

// Must stay in step with chunk_start_of, which reads the start back from the name.
fs::path Logbook::chunk_file(const fs::path& root, std::int64_t start) {
    return logs_folder(root) / (std::to_string(start) + ".vault");
}

void Logbook::add(std::string_view source, std::string_view text) {
    // Only storage that is already open: radio lines arrive on the session's task, which must not
    // wait on an opening (the keyring) for every line while storage is unavailable.
    auto vault = storage_->vault_if_open();
    if (!vault) {
        // The line goes, but the next flush tries the opening again, off this thread.
        reopen_wanted_.store(true);
        return;
    }
    if (!vault->keep_logs() || !vault->status().unlocked) return;
    const std::int64_t t = now();
    // A line that can't be written (a text that isn't UTF-8) would never reach the file.
    auto stored = stored_form(Line{t, std::string(source), std::string(text)});
    if (!stored) return;
    stored->push_back('\n');
    // Taken only now, so the line is checked and encoded without holding up a flush.
    std::lock_guard lock(mu_);
    // While writes keep failing (a full disk) the chunk never closes: it stops growing here, and
    // the lines it holds wait for the disk.
    if (chunk_.size() + stored->size() > max_open_chunk_) {
        vault::wipe(std::as_writable_bytes(std::span(stored->data(), stored->size())));
        return;
    }
    // The first line's time becomes the chunk's start and so its file name.
    if (marks_.empty()) start_ = t;
    append_kept(chunk_, *stored);
    // A mark holds the offset just past its line: lines of 40 and 50 bytes give marks ending at 40
    // and 90.
    marks_.push_back(Mark{chunk_.size(), t});
    dirty_ = true;
    vault::wipe(std::as_writable_bytes(std::span(stored->data(), stored->size())));
}

Status Logbook::flush() {
    std::lock_guard turn(turn_);
    return flush_in_turn();
}

void Logbook::reopen_if_wanted() {
    // The request is cleared before the attempt, so a line missed while storage is opening asks
    // again. The result can be ignored for the same reason: the next missed line repeats the
    // request.
    if (reopen_wanted_.exchange(false) && !storage_->vault_if_open()) (void)storage_->storage();
}

// The caller holds turn_, which also guards flush_buffer_. The whole chunk goes to the same file
// each time, not just the new lines.
Status Logbook::flush_in_turn() {
    std::string& plaintext = flush_buffer_;
    std::int64_t start = 0;
    std::size_t written_lines = 0;
    bool closing = false;
    {
        std::lock_guard lock(mu_);
        if (!dirty_) return {};
        plaintext.clear();
        // Working on a copy lets add go on while the vault writes.
        append_kept(plaintext, chunk_);
        start = start_;
        written_lines = marks_.size();
        // Decided together with the copy, so the chunk closes with exactly the lines being
        // written.
        closing = now() - start > chunk_span_ms;
    }
    auto bytes = std::as_bytes(std::span(plaintext.data(), plaintext.size()));
    // The lambda gathers every failure into one status, so the plaintext copy below is wiped
    // however the write went.
    Status written = [&]() -> Status {
        auto vault = storage_->storage();
        if (!vault) return fail(vault.error());
        const fs::path folder = logs_folder((*vault)->root());
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(Error(ec.message(), "creating " + folder.string()));
        return (*vault)->write(chunk_file((*vault)->root(), start), bytes);
    }();
    // Kept because the buffer is emptied before the cut further down needs its length.
    const std::size_t written_bytes = plaintext.size();
    vault::wipe(std::as_writable_bytes(std::span(plaintext.data(), plaintext.size())));
    plaintext.clear();

    // After a failure the chunk is still marked dirty, and the next flush tries all its lines
    // again.
    if (!written) return written;

    // Only now is what was written taken off the books. Lines added meanwhile stay: in this chunk,
    // or as the start of the next one when this one closed.
    std::lock_guard lock(mu_);
    if (!closing) {
        // Lines that came in during the write still need saving: with 5 written and 7 marks now,
        // the chunk stays dirty.
        dirty_ = marks_.size() > written_lines;
        return {};
    }
    // Removal also needs turn_, so the chunk can only have grown since the copy and the written
    // bytes are still its first ones. Both remainders are copied out before the drop wipes the
    // buffer.
    std::string rest(chunk_, written_bytes);
    std::vector<Mark> later(marks_.begin() + static_cast<std::ptrdiff_t>(written_lines), marks_.end());
    drop_chunk_locked();
    // Offsets now count from the new chunk: with 300 bytes written, a later line ending at 340
    // ends at 40.
    for (auto& mark : later) mark.end -= written_bytes;
    chunk_ = std::move(rest);
    marks_ = std::move(later);
    if (!marks_.empty()) start_ = marks_.front().t;
    dirty_ = !marks_.empty();
    return {};
}

void Logbook::prune() {
    // Keeps files from being deleted while a flush is writing.
    std::lock_guard turn(turn_);
    auto vault = storage_->storage();
    if (!vault) return;
    const auto days = (*vault)->retention_days();
    // Seven days make 604,800,000 ms; a missing or zero setting means the default. The cast makes
    // the product 64-bit, as 25 days already exceed a 32-bit int.
    const std::int64_t keep = days && *days > 0 ? static_cast<std::int64_t>(*days) * 86'400'000 : default_keep_ms;
    const std::int64_t cutoff = now() - keep;
    auto chunks = list_chunks();
    if (!chunks) return;
    for (const auto& chunk : *chunks) {
        // Its whole ten minutes lie before the cutoff.
        if (chunk.start >= cutoff - chunk_span_ms) continue;
        std::error_code ec;
        fs::remove(chunk_file((*vault)->root(), chunk.start), ec);
    }
}

// Looks only at the files and takes no lock, so lines not yet flushed don't show in the sizes.
Result<std::vector<LogChunk>> Logbook::list_chunks() {
    auto vault = storage_->storage();
    if (!vault) return fail(vault.error());
    std::vector<LogChunk> chunks;
    std::error_code ec;
    fs::directory_iterator it(logs_folder((*vault)->root()), ec);
    // A folder that can't be opened, as before the first save, counts as no chunks rather than an
    // error.
    if (ec) return chunks;
    for (const auto& entry : it) {
        auto start = chunk_start_of(entry.path().filename().string());
        if (!start) continue;
        std::error_code size_ec;
        const auto bytes = fs::file_size(entry.path(), size_ec);
        // A file may vanish between the listing and this call, for instance through a prune; it is
        // left out.
        if (size_ec) continue;
        chunks.push_back(LogChunk{*start, *start, static_cast<std::uint64_t>(bytes)});
    }
    // Newest first.
    std::sort(chunks.begin(), chunks.end(), [](const LogChunk& a, const LogChunk& b) { return a.start > b.start; });
    return chunks;
}

Status Logbook::remove(std::optional<std::int64_t> id) {
    // Waits for a running flush, which could otherwise write the file again after its removal.
    std::lock_guard turn(turn_);
    auto vault = storage_->storage();
    if (!vault) return fail(vault.error());
    std::error_code ec;
    const fs::path gone = id ? chunk_file((*vault)->root(), *id) : logs_folder((*vault)->root());
    if (id) {
        fs::remove(gone, ec);
        std::lock_guard lock(mu_);
        // Removing the open chunk must drop its lines from memory too, or the next flush would
        // bring the file back.
        if (start_ == *id) drop_chunk_locked();
    } else {
        fs::remove_all(gone, ec);
        std::lock_guard lock(mu_);
        drop_chunk_locked();
    }
    // A chunk that couldn't be saved and is now deleted no longer keeps storage saying so.
    (*vault)->forget_saves(gone);
    return {};
}

Result<std::vector<Line>> Logbook::read(std::int64_t id) {
    // Saves first, so that reading the open chunk includes its newest lines; if saving fails, so
    // does the read.
    if (auto flushed = flush(); !flushed) return fail(flushed.error());
    auto vault = storage_->storage();
    if (!vault) return fail(vault.error());
    auto plaintext = (*vault)->read(chunk_file((*vault)->root(), id));
    if (!plaintext) return fail(plaintext.error());
    if (!*plaintext) return std::vector<Line>{};
    return read_lines((*plaintext)->bytes());
}

void Logbook::spawn_flush_task(const std::shared_ptr<Logbook>& logbook, LogbookSchedule schedule) {
    auto executor = schedule.executor ? *schedule.executor : asio::any_io_executor(runtime::scheduler().get_executor());
    // The loop takes the tick modulo this number, so 0 is turned into pruning on every tick.
    if (schedule.prune_every == 0) schedule.prune_every = 1;
    // The shared pointer becomes a weak one in this call, so the task doesn't own the logbook.
    asio::co_spawn(executor, flush_loop(logbook, std::move(schedule)),
                   runtime::log_failure(log::logbook.data(), "logbook flush"));
}

nlohmann::ordered_json to_json(const LogbookStatus& status) {
    nlohmann::ordered_json out;
    out["enabled"] = status.enabled;
    out["chunks"] = nlohmann::ordered_json::array();
    for (const auto& chunk : status.chunks) {
        nlohmann::ordered_json c;
        c["id"] = chunk.id;
        c["start"] = chunk.start;
        c["bytes"] = chunk.bytes;
        out["chunks"].push_back(std::move(c));
    }
    // The key is there in either case, with null when there is no error.
    out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
    return out;
}

LogbookStatus logbook_status(Logbook& logbook) {
    auto chunks = logbook.list_chunks();
    // A storage failure is reported inside the status, with logging shown as off, instead of
    // failing the call.
    if (!chunks) return LogbookStatus{false, {}, chunks.error().message()};
    auto vault = logbook.storage()->storage();
    return LogbookStatus{vault && (*vault)->keep_logs(), std::move(*chunks), std::nullopt};
}

Result<LogbookStatus> logbook_set(Logbook& logbook, bool enabled) {
    // Lines gathered so far are saved before logging is switched off; if that fails, the setting
    // stays as it was.
    if (!enabled)
        if (auto flushed = logbook.flush(); !flushed) return fail(flushed.error());
    auto vault = logbook.storage()->storage();
    if (!vault) return fail(vault.error());
    if (auto saved = (*vault)->set_keep_logs(enabled); !saved) return fail(saved.error());
    return logbook_status(logbook);
}

Status logbook_add(Logbook& logbook, const json& lines) {
    constexpr const char* prefix = "invalid args `lines` for command `logbook_add`: ";
    if (!lines.is_array()) return fail(std::string(prefix) + "expected a list of [source, text] pairs");
    // All pairs are checked before the first is added, so [["ui","a"],["ui"]] fails at element 1
    // and adds nothing.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const json& pair = lines[i];
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return fail(fmt::format("{}element {} is not a [source, text] pair of strings", prefix, i));
    }
    for (const json& pair : lines)
        logbook.add(pair[0].get_ref<const std::string&>(), pair[1].get_ref<const std::string&>());
    return {};
}

Result<std::vector<Line>> logbook_read(Logbook& logbook, std::int64_t id) { return logbook.read(id); }

Result<LogbookStatus> logbook_delete(Logbook& logbook, std::optional<std::int64_t> id) {
    if (auto removed = logbook.remove(id); !removed) return fail(removed.error());
    return logbook_status(logbook);
}

}  // namespace zorvi::logbook
