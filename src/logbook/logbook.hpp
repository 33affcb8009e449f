#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logbook/line.hpp"
#include "mesh/mesh_storage.hpp"
#include "util/error.hpp"

namespace zorvi::logbook {

// A chunk closes at the first flush that finds it older than this.
inline constexpr std::int64_t chunk_span_ms = 600'000;
// How long chunks are kept when no retention is set.
inline constexpr std::int64_t default_keep_ms = 30LL * 86'400'000;

// One chunk file in the folder `logs`.
struct LogChunk {
    std::int64_t id = 0;
    std::int64_t start = 0;
    std::uint64_t bytes = 0;  // the encrypted file's size

    friend bool operator==(const LogChunk&, const LogChunk&) = default;
};

struct LogbookOptions {
    std::function<std::int64_t()> clock;  // "now" in Unix ms; the wall clock when empty
    // The most line text the open chunk holds; later lines are dropped until it closes, which it
    // does only once written, so this bounds memory while writes keep failing.
    std::size_t max_open_chunk_bytes = 8 * 1024 * 1024;
};

struct LogbookSchedule {
    std::chrono::milliseconds interval{5000};
    unsigned prune_every = 720;  // ticks between prunes: hourly at 5 s, the first at once
    std::optional<asio::any_io_executor> executor;  // the scheduler when empty
};

// The encrypted record of log lines kept while `keepLogs` is on: lines gather in chunks of about
// ten minutes, each one file `logs/<start>.vault` under the storage root, rewritten whole at every
// flush that follows new lines.
//
// No line is lost to a failed write: the dirty flag and a closing chunk are cleared only once their
// write has succeeded, so the next flush writes them again. While writes keep failing, lines beyond
// `max_open_chunk_bytes` are dropped, so memory stays bounded. Flushes, deletions and prunes take
// turns, so an older plaintext never replaces a newer one and a deleted chunk is never written back.
class Logbook {
public:
    explicit Logbook(std::shared_ptr<mesh::MeshStorage> storage, LogbookOptions options = {});
    // Flushes once more; a failure is logged.
    ~Logbook();
    Logbook(const Logbook&) = delete;
    Logbook& operator=(const Logbook&) = delete;

    const std::shared_ptr<mesh::MeshStorage>& storage() const noexcept { return storage_; }

    // Records one line when storage is open and unlocked, keepLogs is on and the open chunk has
    // room; otherwise drops it. A line dropped because storage isn't open has the
    // flush task try the opening again.
    void add(std::string_view source, std::string_view text);

    // Writes the open chunk when lines came since its last successful write. Blocks on the disk.
    Status flush();

    // Opens storage (blocking) when a line was dropped for want of it since the last try.
    void reopen_if_wanted();

    // Removes the chunks whose whole span lies before the retention (30 days when none is set);
    // every failure is ignored.
    void prune();

    // Flushes every interval (first tick at once) on the blocking pool and prunes every
    // `prune_every` ticks, the first one included. Holds only a weak reference.
    static void spawn_flush_task(const std::shared_ptr<Logbook>& logbook, LogbookSchedule schedule = {});

    // Newest first; fails only when storage isn't available. A missing `logs` folder is no chunk.
    Result<std::vector<LogChunk>> list_chunks();

    // Deletes the chunk `id`, or every chunk when none is given; the open chunk in memory goes with
    // it. Removal failures are ignored.
    Status remove(std::optional<std::int64_t> id);

    // The lines of chunk `id` after a flush; [] when it has no file.
    Result<std::vector<Line>> read(std::int64_t id);

    static std::filesystem::path chunk_file(const std::filesystem::path& root, std::int64_t start);

private:
    std::int64_t now() const;
    Status flush_in_turn();  // needs turn_
    void drop_chunk_locked();  // needs mu_

    const std::shared_ptr<mesh::MeshStorage> storage_;
    const std::function<std::int64_t()> clock_;
    const std::size_t max_open_chunk_;

    // Held by a flush across its write, and by remove and prune.
    std::mutex turn_;
    // The plaintext a flush hands to the vault, under turn_: kept between flushes (zeroed) so a
    // flush does not map fresh memory for every write.
    std::string flush_buffer_;

    // The open chunk as it is written: each line's stored form and LF, with where each line ends
    // and when it was added. Kept as text so a flush only copies it.
    struct Mark {
        std::size_t end = 0;
        std::int64_t t = 0;
    };
    std::atomic<bool> reopen_wanted_{false};
    std::mutex mu_;
    std::string chunk_;
    std::vector<Mark> marks_;
    std::int64_t start_ = 0;
    bool dirty_ = false;
};

// What logbook_status shows: {enabled, chunks, error} in that order.
struct LogbookStatus {
    bool enabled = false;
    std::vector<LogChunk> chunks;
    std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const LogbookStatus& status);

// The command bodies.
LogbookStatus logbook_status(Logbook& logbook);
// Switching off flushes first; a failed flush leaves the setting as it was.
Result<LogbookStatus> logbook_set(Logbook& logbook, bool enabled);
// Every element of `lines` must be [source, text] of two strings; otherwise nothing is added and the
// error names the element.
Status logbook_add(Logbook& logbook, const nlohmann::json& lines);
Result<std::vector<Line>> logbook_read(Logbook& logbook, std::int64_t id);
Result<LogbookStatus> logbook_delete(Logbook& logbook, std::optional<std::int64_t> id);

}  // namespace zorvi::logbook
