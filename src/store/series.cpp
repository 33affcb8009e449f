/*
 * Stores and queries time-stamped records about nodes: positions, telemetry, traceroutes, receipts
 * and listening periods, along with a few lookups over nodes and messages. Each public method
 * holds mu_ while its statement is prepared, bound and stepped. Writers release the lock before
 * calling mark_dirty, and reach that call only if no step failed. Of the writers here, only
 * insert_receipt also has its change recorded in the journal.
 */
#include "store/series.hpp"

#include <fmt/format.h>

#include "store/store.hpp"
#include "util/try.hpp"

namespace zorvi::store {
namespace {

// Dumps on one line without padding. Invalid UTF-8 in a string is replaced with U+FFFD, where the
// default error handler would throw. Being a template, it takes both sorted and ordered JSON, and
// the latter keeps its member order.
template <class Json>
std::string compact(const Json& data) {
    return data.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Expects a statement that is already bound and selects the time as column 0 and the JSON text as
// column 1.
Result<std::vector<TimedData>> read_timed(sql::Stmt& stmt) {
    std::vector<TimedData> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        TRY_ASSIGN(time, stmt.int64(0));
        TRY_ASSIGN(text, stmt.text(1));
        auto data = nlohmann::ordered_json::parse(text, nullptr, false);
        // Parsing runs with exceptions off, so unreadable text comes back as discarded. The row is
        // kept with null data, and its time still shows up in the series.
        if (data.is_discarded()) data = nullptr;
        out.push_back({time, std::move(data)});
    }
}

}  // namespace

Status Store::insert_position(std::uint32_t num, double lat, double lon, std::optional<std::int32_t> alt,
                              std::uint32_t precision) {
    const auto t = now();
    {
        std::lock_guard lock(mu_);
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "INSERT INTO positions(num, time, lat, lon, alt, precision) VALUES "
                                                 "(?1, ?2, ?3, ?4, ?5, ?6)"));
        TRY(stmt.bind(1, std::int64_t{num}));
        TRY(stmt.bind(2, t));
        TRY(stmt.bind(3, lat));
        TRY(stmt.bind(4, lon));
        TRY(stmt.bind(5, alt ? std::optional<std::int64_t>(*alt) : std::nullopt));
        TRY(stmt.bind(6, std::int64_t{precision}));
        TRY(stmt.run());
    }
    mark_dirty();
    return {};
}

// The shared insert for JSON series. insert_sql has to take the node number, the time and the text
// as ?1, ?2 and ?3, in that order.
Status Store::insert_timed(std::string_view insert_sql, std::uint32_t num, const std::string& text) {
    const auto t = now();
    {
        std::lock_guard lock(mu_);
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, insert_sql));
        TRY(stmt.bind(1, std::int64_t{num}));
        TRY(stmt.bind(2, t));
        TRY(stmt.bind(3, std::string_view(text)));
        TRY(stmt.run());
    }
    mark_dirty();
    return {};
}

Status Store::insert_telemetry(std::uint32_t num, const nlohmann::json& data) {
    return insert_timed("INSERT INTO telemetry(num, time, data) VALUES (?1, ?2, ?3)", num, compact(data));
}

Status Store::insert_traceroute(std::uint32_t num, const nlohmann::ordered_json& data) {
    return insert_timed("INSERT INTO traceroutes(num, time, data) VALUES (?1, ?2, ?3)", num, compact(data));
}

// Newest first, so the limit cuts off the oldest entries.
Result<std::vector<TimedData>> Store::traceroutes(std::uint32_t num, std::uint32_t limit) {
    std::lock_guard lock(mu_);
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "SELECT time, data FROM traceroutes WHERE num = ?1 ORDER BY time DESC "
                                             "LIMIT ?2"));
    TRY(stmt.bind(1, std::int64_t{num}));
    TRY(stmt.bind(2, std::int64_t{limit}));
    return read_timed(stmt);
}

// Thins a node's telemetry to about 600 time slots per kind of reading, oldest first. For the last
// 24 hours the width is 86,400,000 / 600 = 144,000 ms: readings at 900,000 and 1,000,000 both fall
// into slot 6 and only the later is returned, while one at 1,100,000 falls into slot 7.
Result<std::vector<TimedData>> Store::telemetry_history(std::uint32_t num, std::int64_t since) {
    std::int64_t width = (now() - since) / 600;
    // A span under 600 ms, or a since in the future, would give a width of zero or less; one
    // millisecond is the smallest usable slot.
    if (width < 1) width = 1;
    std::lock_guard lock(mu_);
    // With a lone MAX() SQLite takes the bare data column from the row that holds the maximum, so
    // time and data belong together. The CASE is part of the grouping so that a device reading
    // doesn't hide an environment reading in the same slot; the first matching name decides the
    // kind.
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_,
                                        "SELECT MAX(time), data FROM telemetry WHERE num = ?1 AND time >= ?2\n"
                                        "GROUP BY time / ?3, CASE WHEN data LIKE '%\"deviceMetrics\"%' THEN 1 "
                                        "WHEN data LIKE '%\"environmentMetrics\"%' THEN 2 WHEN data LIKE "
                                        "'%\"localStats\"%' THEN 3 WHEN data LIKE '%\"powerMetrics\"%' THEN 4 "
                                        "ELSE 0 END\n"
                                        "ORDER BY 1"));
    TRY(stmt.bind(1, std::int64_t{num}));
    TRY(stmt.bind(2, since));
    TRY(stmt.bind(3, width));
    return read_timed(stmt);
}

// Nodes without telemetry don't appear; the one with the latest reading comes first.
Result<std::vector<TelemetryNode>> Store::telemetry_nodes() {
    std::lock_guard lock(mu_);
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "SELECT num, COUNT(*), MAX(time) FROM telemetry GROUP BY num ORDER BY "
                                             "MAX(time) DESC"));
    std::vector<TelemetryNode> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        TRY_ASSIGN(num, stmt.int64(0));
        TRY_ASSIGN(count, stmt.int64(1));
        TRY_ASSIGN(latest, stmt.int64(2));
        out.push_back({static_cast<std::uint32_t>(num), count, latest});
    }
}

Status Store::insert_receipt(const Receipt& r) {
    {
        std::lock_guard lock(mu_);
        // Destruction runs in reverse: the statement is finished first, then the Recording
        // collects the change, and the lock is released last. Moving this line below the statement
        // or above the lock would break that order.
        Recording recording(*this);
        // A receipt that collides with a stored one is skipped and still counts as success; the
        // changeset is then empty and nothing is journaled.
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "INSERT OR IGNORE INTO receipts(packet_id, from_node, time, port, "
                                                 "pki, snr, hops) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
        TRY(stmt.bind(1, std::int64_t{r.packet_id}));
        TRY(stmt.bind(2, std::int64_t{r.from_node}));
        TRY(stmt.bind(3, r.time));
        TRY(stmt.bind(4, std::int64_t{r.port}));
        TRY(stmt.bind(5, std::int64_t{r.pki}));
        TRY(stmt.bind(6, r.snr ? std::optional<double>(*r.snr) : std::nullopt));
        TRY(stmt.bind(7, r.hops ? std::optional<std::int64_t>(*r.hops) : std::nullopt));
        TRY(stmt.run());
    }
    // Has to come after the block, because the record is appended only when the Recording is
    // destroyed.
    sync_journal();
    mark_dirty();
    return {};
}

// The port isn't selected, so it keeps its default in the receipts returned.
Result<std::vector<Receipt>> Store::receipts_since(std::uint32_t from_node, std::int64_t since) {
    std::lock_guard lock(mu_);
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "SELECT packet_id, time, pki, snr, hops FROM receipts WHERE from_node = "
                                             "?1 AND time >= ?2 ORDER BY time"));
    TRY(stmt.bind(1, std::int64_t{from_node}));
    TRY(stmt.bind(2, since));
    std::vector<Receipt> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        TRY_ASSIGN(id, stmt.int64(0));
        TRY_ASSIGN(time, stmt.int64(1));
        TRY_ASSIGN(pki, stmt.int64(2));
        TRY_ASSIGN(snr, stmt.optional_real(3));
        TRY_ASSIGN(hops, stmt.optional_int64(4));
        Receipt r;
        r.packet_id = static_cast<std::uint32_t>(id);
        r.from_node = from_node;
        r.time = time;
        r.pki = pki != 0;
        if (snr) r.snr = static_cast<float>(*snr);
        if (hops) r.hops = static_cast<std::uint32_t>(*hops);
        out.push_back(r);
    }
}

Status Store::open_listening_period(std::int64_t at) {
    {
        std::lock_guard lock(mu_);
        // Closes a period left open by an earlier run, keeping its last extended time as the end.
        // This leaves the new row as the only open one, which extending and closing rely on as
        // they select by open = 1 alone.
        TRY(db_.exec("UPDATE listening SET open = 0 WHERE open = 1"));
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "INSERT INTO listening(start, last, open) VALUES (?1, ?1, 1)"));
        TRY(stmt.bind(1, at));
        TRY(stmt.run());
    }
    mark_dirty();
    return {};
}

// With no open period this updates no row and still succeeds.
Status Store::extend_listening_period(std::int64_t at) {
    {
        std::lock_guard lock(mu_);
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "UPDATE listening SET last = ?1 WHERE open = 1"));
        TRY(stmt.bind(1, at));
        TRY(stmt.run());
    }
    mark_dirty();
    return {};
}

Status Store::close_listening_period() {
    {
        std::lock_guard lock(mu_);
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "UPDATE listening SET last = ?1, open = 0 WHERE open = 1"));
        TRY(stmt.bind(1, now()));
        TRY(stmt.run());
    }
    mark_dirty();
    return {};
}

Result<std::vector<ListeningPeriod>> Store::listening_periods(std::int64_t since, std::int64_t now_ms) {
    std::lock_guard lock(mu_);
    // An open period is reported as lasting until now_ms, whatever its stored last. Periods that
    // overlap since are returned whole: with since = 1000, one from 800 to 1200 keeps its start of
    // 800, and one that ended at 900 is left out.
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "SELECT start, CASE WHEN open = 1 THEN ?2 ELSE last END FROM listening "
                                             "WHERE last >= ?1 OR open = 1 ORDER BY start"));
    TRY(stmt.bind(1, since));
    TRY(stmt.bind(2, now_ms));
    std::vector<ListeningPeriod> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        TRY_ASSIGN(start, stmt.int64(0));
        TRY_ASSIGN(end, stmt.int64(1));
        out.push_back({start, end});
    }
}

Result<std::vector<std::uint32_t>> Store::nodes_sharing_key(std::uint32_t num) {
    std::lock_guard lock(mu_);
    // Joins the table to itself to find other nodes with the same key. Without the test for an
    // empty key, all nodes that store an empty one would count as sharing it.
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "SELECT b.num FROM nodes a JOIN nodes b ON a.public_key = b.public_key "
                                             "AND a.num != b.num WHERE a.num = ?1 AND a.public_key IS NOT NULL AND "
                                             "a.public_key != ''"));
    TRY(stmt.bind(1, std::int64_t{num}));
    std::vector<std::uint32_t> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        TRY_ASSIGN(n, stmt.int64(0));
        out.push_back(static_cast<std::uint32_t>(n));
    }
}

Result<std::vector<ReceivedCount>> Store::received_counts(std::uint32_t from_node) {
    std::lock_guard lock(mu_);
    // Counts received messages per channel, recipient and pki flag, leaving out outgoing ones and
    // those with emoji set. GROUP BY 1, 2, 3 refers to the selected columns by position, so
    // reordering them changes the grouping.
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "SELECT channel, to_node, pki, COUNT(*) FROM messages WHERE from_node = ?1 "
                                             "AND outgoing = 0 AND emoji = 0 GROUP BY 1, 2, 3"));
    TRY(stmt.bind(1, std::int64_t{from_node}));
    std::vector<ReceivedCount> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        TRY_ASSIGN(channel, stmt.int64(0));
        TRY_ASSIGN(to, stmt.int64(1));
        TRY_ASSIGN(pki, stmt.int64(2));
        TRY_ASSIGN(count, stmt.int64(3));
        out.push_back({static_cast<std::uint32_t>(channel), static_cast<std::uint32_t>(to), pki != 0,
                       static_cast<std::uint32_t>(count)});
    }
}

}  // namespace zorvi::store
