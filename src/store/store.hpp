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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/delivery.hpp"
#include "store/series.hpp"
#include "store/sqlite.hpp"
#include "store/stored_message.hpp"
#include "store/stored_node.hpp"
#include "store/stored_waypoint.hpp"
#include "store/stored_survey.hpp"
#include "util/error.hpp"
#include "vault/vault.hpp"

struct sqlite3_session;

namespace zorvi::vault {
class Journal;
}

namespace zorvi::store {

// The most a history may grow to. SQLite's in-memory file doubles its buffer as it grows, and
// SQLite's allocator refuses any block of 2 GiB or more: a write that can't get its memory fails
// half-way through a transaction whose rollback journal lives in memory too, and leaves the image
// damaged. So the page count is capped below that, where an insert fails cleanly (history_full)
// before the file is asked to grow, and the file's own cap is raised to match (its default is
// 1 GiB). Larger values are lowered to this one.
inline constexpr std::int64_t default_image_limit = std::int64_t{2047} << 20;

// What an insert into a history at its cap fails with; {} is the cap ("2.0 GiB").
inline constexpr const char* history_full =
    "This radio's history is full ({}): delete old conversations or set a retention period to make room";

// What a save refuses with once the image in memory failed its check.
inline constexpr const char* history_damaged =
    "This radio's history was damaged in memory by a failed write, so it isn't saved: the file keeps its last "
    "sound state, and the journal beside it the changes made since";

struct StoreOptions {
    std::function<std::int64_t()> clock;  // "now" in Unix ms; the wall clock when empty
    std::int64_t image_limit = default_image_limit;
};

struct FlushSchedule {
    std::chrono::milliseconds interval{2000};
    unsigned prune_every = 1800;  // ticks between prunes: hourly at 2 s
    std::optional<asio::any_io_executor> executor;  // the scheduler when empty
};

struct ConversationSummary {
    std::string conv;
    StoredMessage last;  // latest message that is not a reaction
    std::uint32_t unread = 0;
};

// A delivery row after an event was offered to it; `appended` is false for a duplicate.
struct DeliveryAppend {
    StoredDelivery delivery;
    bool appended = false;
};

inline constexpr const char* history_not_open = "This radio's history isn't open (locked, or not connected)";

// One radio's history: an in-memory SQLite database loaded from, and saved whole to, one
// encrypted file through the vault. Shared by the mesh task, commands and the flush task; every
// statement sequence runs under the connection lock, which is never held across a disk write.
class Store {
public:
    static Result<std::shared_ptr<Store>> open(std::shared_ptr<vault::Vault> vault, std::uint32_t node,
                                               StoreOptions options = {});
    // The same over a file of another name (radios/0000ABCD.vault, say), which a wipe must reach
    // as well; its journal lies beside it.
    static Result<std::shared_ptr<Store>> open_file(std::shared_ptr<vault::Vault> vault, std::uint32_t node,
                                                    std::filesystem::path file, StoreOptions options = {});

    // Saves once more (a failure is ignored) and closes the database.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // radios/<8 lower-case hex digits>.vault under the storage root.
    static std::filesystem::path file_for(const std::filesystem::path& root, std::uint32_t node);

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint32_t node() const noexcept { return node_; }

    // Writes the whole image when something changed; a failure keeps the store dirty. Saves run
    // one at a time, so when this returns the file holds at least the image as of the call.
    Status save();

    // Saves every interval (first tick at once) on the blocking pool and prunes every
    // `prune_every` ticks. Holds only a weak reference: ends once the store is released.
    static void spawn_flush_task(const std::shared_ptr<Store>& store, FlushSchedule schedule = {});

    Status prune();
    Status close_open_surveys();

    // What replaying the journal at opening found damaged, one sentence each (also logged).
    const std::vector<std::string>& journal_warnings() const noexcept { return journal_warnings_; }

    void mark_dirty() noexcept { dirty_.store(true); }
    bool dirty() const noexcept { return dirty_.load(); }

    // The locked connection. Only the store's own code and tests (through ConnectionAccess) reach
    // it: the schema is the store's.
    class Connection {
    public:
        sql::Db& db() noexcept { return *db_; }

    private:
        friend class Store;
        Connection(std::mutex& mu, sql::Db& db) : lock_(mu), db_(&db) {}
        std::unique_lock<std::mutex> lock_;
        sql::Db* db_;
    };

    // The size the database may grow to, as SQLite reports it.
    std::int64_t image_limit();

    // Messages.
    Result<std::optional<StoredMessage>> insert_message(const StoredMessage& message);
    Result<std::optional<StoredMessage>> update_message_status(std::uint32_t packet_id, std::string_view status,
                                                               std::optional<std::string> error);
    Result<std::vector<ConversationSummary>> conversations();
    Result<std::vector<StoredMessage>> messages(std::string_view conv, std::optional<std::int64_t> before,
                                                std::optional<std::uint32_t> limit);
    // Substring search (LIKE, ASCII case-insensitive) over non-reactions, newest first, at most 100.
    Result<std::vector<StoredMessage>> search_messages(std::string_view text);
    Status mark_read(std::string_view conv);
    // Deletes the conversation's messages, the deliveries of its outgoing ones and its read mark,
    // then compacts the database. The statements before a failing one stay done.
    Status delete_conversation(std::string_view conv);

    // Nodes.
    Result<StoredNode> upsert_node(std::uint32_t num, const nlohmann::json& info, bool heard_now);
    Result<std::vector<StoredNode>> list_nodes();
    Result<std::optional<StoredNode>> node(std::uint32_t num);
    // The latitude and longitude in degrees of the node's last position in its info; none when the
    // node or either number is missing.
    Result<std::optional<std::pair<double, double>>> node_position(std::uint32_t num);
    Status forget_node(std::uint32_t num);
    Status accept_key(std::uint32_t num);

    // Deliveries.
    Status insert_delivery(const StoredDelivery& delivery);
    // Reads the row, appends the event unless it repeats one already there, and writes the list
    // back, all under one hold of the lock. Nothing when the packet has no row.
    Result<std::optional<DeliveryAppend>> append_delivery_event(std::uint32_t packet_id, const Event& event);
    Result<std::optional<StoredDelivery>> delivery(std::uint32_t packet_id);
    // Newest first.
    Result<std::vector<StoredDelivery>> delivery_history(std::optional<std::uint32_t> to, std::int64_t since,
                                                         std::uint32_t limit);

    // Positions, telemetry, traceroutes, receipts and listening periods.
    Status insert_position(std::uint32_t num, double lat, double lon, std::optional<std::int32_t> alt,
                           std::uint32_t precision);
    Status insert_telemetry(std::uint32_t num, const nlohmann::json& data);
    Status insert_traceroute(std::uint32_t num, const nlohmann::ordered_json& data);
    Result<std::vector<TimedData>> traceroutes(std::uint32_t num, std::uint32_t limit);
    // Ascending; about 600 buckets over the window, the newest report of each kind per bucket.
    Result<std::vector<TimedData>> telemetry_history(std::uint32_t num, std::int64_t since);
    Result<std::vector<TelemetryNode>> telemetry_nodes();
    // A receipt already stored for the same sender and packet id stays as it was.
    Status insert_receipt(const Receipt& receipt);
    Result<std::vector<Receipt>> receipts_since(std::uint32_t from_node, std::int64_t since);
    // Closes any open period, then opens one starting `at`.
    Status open_listening_period(std::int64_t at);
    Status extend_listening_period(std::int64_t at);
    // Ends the open period, if any, at the store's "now".
    Status close_listening_period();
    // A period still open ends at `now_ms`.
    Result<std::vector<ListeningPeriod>> listening_periods(std::int64_t since, std::int64_t now_ms);
    Result<std::vector<std::uint32_t>> nodes_sharing_key(std::uint32_t num);
    Result<std::vector<ReceivedCount>> received_counts(std::uint32_t from_node);

    // Waypoints. An upsert replaces every column of the row with the same id; a delete reports
    // whether a row went. The listing drops expired waypoints first, then lists the rest most
    // recently updated first.
    Status upsert_waypoint(const StoredWaypoint& waypoint);
    Result<bool> delete_waypoint(std::uint32_t id);
    Result<std::vector<StoredWaypoint>> waypoints();
    // The row with that id after the listing's purge, so an expired one is gone; none when absent.
    Result<std::optional<StoredWaypoint>> waypoint(std::uint32_t id);
    // Surveys: newest start first; one by id (none when unknown); a survey's samples by time.
    Result<std::vector<StoredSurvey>> list_surveys();
    Result<std::optional<StoredSurvey>> survey(std::int64_t id);
    Result<std::vector<SurveySample>> survey_samples(std::int64_t id);
    // An unknown id is no error.
    Status rename_survey(std::int64_t id, std::string_view name);
    // Deletes the survey and its samples, compacts the database and saves at once; a failed save is
    // the result, the rows being gone from memory already.
    Status delete_survey(std::int64_t id);
    // A new running survey row started now; its id.
    Result<std::int64_t> start_survey(std::string_view kind, std::string_view name);
    // Gives a running survey its end, now.
    Status end_survey(std::int64_t id);
    // Adds one sample to a survey and marks the history changed. The samples have no key, so no
    // journal record is made: they reach the file with the next periodic save.
    Status insert_survey_sample(std::int64_t survey, const SurveySample& sample);

    // Erases the location data (surveys and samples, positions, the nodes' last positions,
    // waypoints) and/or the chat (messages, read marks, deliveries, receipts, listening periods),
    // compacts the database (also when neither is chosen) and saves at once. A failed statement
    // stops there, the earlier ones staying done; a failed save is the result, the rows being gone
    // from memory and the store still dirty, so the next flush writes the wiped image.
    Result<WipeCounts> wipe(bool location, bool chat);

private:
    friend struct ConnectionAccess;

    // Lives under the connection lock around one change: what the statements changed goes to the
    // journal as one record when it ends (before the lock is let go, so records keep the order of
    // the changes). A deferred change (a handshake's node list, which the radio sends again) rides
    // along with the next record, or with the next save.
    class Recording {
    public:
        explicit Recording(Store& store, bool deferred = false);
        ~Recording();
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;

    private:
        Store& store_;
        sqlite3_session* session_ = nullptr;
        bool deferred_;
    };

    // Flushes the journal records written so far; called after the lock is let go, before the
    // change is reported to the caller.
    void sync_journal();
    // Applies what the journal beside the history holds (the changes already in the image are
    // taken again harmlessly) and returns the journal to go on with. `replayed` tells whether any
    // change was applied.
    static Result<std::unique_ptr<vault::Journal>> replay_journal(const std::shared_ptr<vault::Vault>& vault,
                                                                  sql::Db& db, const std::filesystem::path& path,
                                                                  std::uint32_t node,
                                                                  std::vector<std::string>& warnings, bool& replayed);

    Connection connection() { return Connection(mu_, db_); }

    Store(std::shared_ptr<vault::Vault> vault, std::uint32_t node, std::filesystem::path path, sql::Db db,
          StoreOptions options);
    std::int64_t now() const;
    // Prepares, binds and runs each statement in order under the held lock; stops at the first
    // failure, the statements before it staying done.
    Status run_each_locked(std::span<const char* const> statements, const std::function<Status(sql::Stmt&)>& bind,
                           const std::function<void()>& after_each = {});
    // One (num, now, data) row; `insert_sql` is a fixed statement with ?1..?3 in that order.
    Status insert_timed(std::string_view insert_sql, std::uint32_t num, const std::string& text);

    std::shared_ptr<vault::Vault> vault_;
    std::uint32_t node_;
    std::filesystem::path path_;
    std::function<std::int64_t()> clock_;
    std::mutex mu_;
    // Held across a whole save, so that an image taken earlier is never written over a later one.
    // Taken before mu_; never taken by a holder of mu_.
    std::mutex save_mu_;
    sql::Db db_;
    std::atomic<bool> dirty_{false};
    std::unique_ptr<vault::Journal> journal_;
    std::vector<std::vector<std::byte>> deferred_;  // changesets waiting for a record; under mu_
    std::vector<std::string> journal_warnings_;
    // Set once an image failed its check before a save; no later image is written. Under save_mu_.
    bool damaged_ = false;
    // Kept prepared, under mu_: the survey recorder runs them for every heard packet.
    std::optional<sql::Stmt> sample_insert_;
    std::optional<sql::Stmt> node_position_;
};

// Runs one statement whose only parameter ?1 is bound as text; returns the changed-row count.
// Any other parameter count fails with the database layer's range error and changes nothing.
// The caller holds the store's connection and marks it dirty.
Result<std::int64_t> execute_with_text(sql::Db& db, std::string_view sql, std::string_view text);

// "%" + the text with "\", "%" and "_" escaped by "\" + "%", for LIKE ... ESCAPE '\'.
std::string like_pattern(std::string_view text);

// The wall clock in Unix ms; 0 when it reads before 1970.
std::int64_t unix_ms_now();

}  // namespace zorvi::store
