/*
 * Stores the latest version of each waypoint, lists and deletes them, and writes them as JSON. A
 * waypoint's own JSON is kept as text in the data column and parsed again on reading. Expired rows
 * are removed by waypoints(), and since waypoint() searches that list, a lookup of one id clears
 * them as well.
 */
#include "store/stored_waypoint.hpp"

#include "store/store.hpp"
#include "util/try.hpp"

namespace zorvi::store {
namespace {

template <class Json>
Json waypoint_json(const StoredWaypoint& w) {
    Json j = Json::object();
    j["id"] = w.id;
    j["fromNode"] = w.from_node;
    j["channel"] = w.channel;
    j["waypoint"] = w.waypoint;
    j["updated"] = w.updated;
    return j;
}

}  // namespace

nlohmann::ordered_json stored_waypoint_value(const StoredWaypoint& w) { return waypoint_json<nlohmann::ordered_json>(w); }

std::string serialize_stored_waypoint(const StoredWaypoint& w) {
    return waypoint_json<nlohmann::ordered_json>(w).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status Store::upsert_waypoint(const StoredWaypoint& w) {
    // Done before the lock, which is then held for the database work only. Invalid UTF-8 is
    // replaced, so dump doesn't throw on it.
    const auto text = w.waypoint.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
        std::lock_guard lock(mu_);
        Recording recording(*this);
        // One row per id: a known id has its other columns overwritten. The two updated times
        // aren't compared, so the last call wins even if its time is older.
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "INSERT INTO waypoints(id, from_node, channel, data, updated) VALUES "
                                                 "(?1, ?2, ?3, ?4, ?5)\n"
                                                 "             ON CONFLICT(id) DO UPDATE SET from_node = ?2, "
                                                 "channel = ?3, data = ?4, updated = ?5"));
        TRY(stmt.bind(1, std::int64_t{w.id}));
        TRY(stmt.bind(2, std::int64_t{w.from_node}));
        TRY(stmt.bind(3, std::int64_t{w.channel}));
        TRY(stmt.bind(4, std::string_view(text)));
        TRY(stmt.bind(5, w.updated));
        TRY(stmt.run());
    }
    sync_journal();
    mark_dirty();
    return {};
}

Result<bool> Store::delete_waypoint(std::uint32_t id) {
    bool deleted = false;
    {
        std::lock_guard lock(mu_);
        Recording recording(*this);
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "DELETE FROM waypoints WHERE id = ?1"));
        TRY(stmt.bind(1, std::int64_t{id}));
        TRY(stmt.run());
        // Zero changed rows means the id was unknown, which is reported as false and not as an
        // error.
        deleted = db_.changes() > 0;
    }
    sync_journal();
    mark_dirty();
    return deleted;
}

Result<std::vector<StoredWaypoint>> Store::waypoints() {
    // The expiry is compared in whole seconds, while now() counts milliseconds: 1700000000999
    // becomes 1700000000.
    const std::int64_t now_s = now() / 1000;
    std::lock_guard lock(mu_);
    // Not marked dirty: the deletion rides along with the next saved change, and is simply
    // repeated after a reload. json_extract fails the whole statement on a row that isn't JSON,
    // so such a row is only read (as null), never looked into.
    TRY_ASSIGN(expired, sql::Stmt::prepare(db_, "DELETE FROM waypoints WHERE CASE WHEN json_valid(data) THEN "
                                                "CAST(json_extract(data, '$.expire') AS INTEGER) END BETWEEN 1 AND ?1"));
    // A missing expire gives null, and 0 lies below the range, so neither kind of row is deleted.
    // With now_s at 1000, an expire of 1000 goes and 1001 stays.
    TRY(expired.bind(1, now_s));
    TRY(expired.run());
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "SELECT id, from_node, channel, data, updated FROM waypoints ORDER BY "
                                             "updated DESC"));
    std::vector<StoredWaypoint> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        TRY_ASSIGN(id, stmt.int64(0));
        TRY_ASSIGN(from, stmt.int64(1));
        TRY_ASSIGN(channel, stmt.int64(2));
        TRY_ASSIGN(text, stmt.text(3));
        TRY_ASSIGN(updated, stmt.int64(4));
        // With exceptions off, text that doesn't parse yields a discarded value, which must become
        // null before it is stored.
        auto data = nlohmann::json::parse(text, nullptr, false);
        if (data.is_discarded()) data = nullptr;
        out.push_back({static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(from),
                       static_cast<std::uint32_t>(channel), std::move(data), updated});
    }
}

Result<std::optional<StoredWaypoint>> Store::waypoint(std::uint32_t id) {
    TRY_ASSIGN(listed, waypoints());
    for (auto& w : listed)
        if (w.id == id) return std::optional<StoredWaypoint>(std::move(w));
    return std::optional<StoredWaypoint>();
}

}  // namespace zorvi::store
