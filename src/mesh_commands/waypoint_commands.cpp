/*
 * Shares waypoints with the mesh and withdraws them, keeping the history in step. Both commands
 * check the waypoint and its stored lock first, then send, and touch the history and tell
 * listeners only after the send succeeded, so a failed send leaves the stored row as it was.
 * Sharing works without an open history, but deleting does not, because the stored row supplies
 * the content and channel to send.
 */
#include "mesh_commands/waypoint_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mesh/send.hpp"
#include "mesh/waypoints.hpp"
#include "meshtastic/addresses.hpp"
#include "meshtastic/codec.hpp"
#include "meshtastic/mesh_payloads.json.hpp"
#include "radio/state.hpp"
#include "store/store.hpp"

namespace zorvi::mesh_commands {
namespace {

using nlohmann::json;

constexpr const char* history_not_open = "This radio's history isn't open";

// Turns the codec's own error type into this program's, keeping its message.
Result<meshtastic::Waypoint> read_waypoint(const json& value) {
    auto waypoint = meshtastic::waypoint_from_json(value);
    if (!waypoint) return fail(waypoint.error().message());
    return std::move(*waypoint);
}

// Only the node a stored waypoint is locked to may change it; the stored lock counts, not the
// one a caller sends. Without knowing its own number this radio cannot be that node.
Status check_lock(const store::StoredWaypoint& stored, std::optional<std::uint32_t> me) {
    const auto owner = mesh::stored_waypoint_lock(stored.waypoint);
    // An owner of 0 means unlocked, which anyone may change. With a lock, an unknown own number
    // fails just like a different one.
    if (owner == 0 || (me && owner == *me)) return {};
    return fail(fmt::format("This waypoint is locked to {}, so only that node can change it",
                            radio::node_id_text(owner)));
}

}  // namespace

asio::awaitable<Result<nlohmann::ordered_json>> waypoint_send(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t channel,
                                            std::optional<std::uint32_t> to, const json& value) {
    // The caller's JSON is read here, before the first wait, and not used again after it.
    auto waypoint = read_waypoint(value);
    if (!waypoint) co_return fail(waypoint.error());
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    const auto me = co_await (*session)->my_node_num();
    // The own number is needed beyond the lock check: it is stored as the waypoint's sender below.
    if (!me) co_return fail("The radio hasn't finished connecting");
    if (!waypoint->latitude_i || !waypoint->longitude_i) co_return fail("A waypoint needs a position");
    // size() counts bytes, so 30 plain letters fit, but only 15 letters of two bytes each.
    if (waypoint->name.size() > waypoint_name_limit) co_return fail("The name is too long (30 bytes at most)");
    if (waypoint->description.size() > waypoint_description_limit)
        co_return fail("The description is too long (100 bytes at most)");
    if (waypoint->id == 0) waypoint->id = mesh::new_packet_id();

    auto store = mesh.history();
    if (store) {
        // The lookup uses the final id, so a waypoint sent under an existing id is held to the
        // lock of the row it would replace.
        auto stored = store->waypoint(waypoint->id);
        if (!stored) co_return fail(stored.error());
        if (*stored) {
            if (auto allowed = check_lock(**stored, me); !allowed) co_return fail(allowed.error());
        }
    }

    // Converted before sending, so a waypoint that can't be put into JSON fails before the mesh
    // has seen it.
    auto data = meshtastic::waypoint_to_json(*waypoint);
    if (!data) co_return fail(data.error().message());
    auto sent = co_await mesh::send_packet_acked(**session, meshtastic::PortNum::WAYPOINT_APP,
                                                 meshtastic::waypoint_encode(*waypoint),
                                                 to.value_or(meshtastic::broadcast_address), channel, true);
    if (!sent) co_return fail(sent.error());

    // A clock that reads before 1970 is stored as 0 instead of a negative time.
    const auto updated = std::max<std::int64_t>(mesh.now_ms(), 0);
    const store::StoredWaypoint row{waypoint->id, *me, channel, std::move(*data), updated};
    if (store) {
        if (auto written = store->upsert_waypoint(row); !written) co_return fail(written.error());
    }
    // Announced and returned even when no history is open; the row then exists only in this
    // answer.
    auto announced = store::stored_waypoint_value(row);
    mesh.notify("waypoint", announced);
    co_return announced;
}

asio::awaitable<Status> waypoint_delete(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t id) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    auto store = mesh.history();
    if (!store) co_return fail(history_not_open);
    auto stored = store->waypoint(id);
    if (!stored) co_return fail(stored.error());
    if (!*stored) co_return fail("No such waypoint");
    auto waypoint = read_waypoint((*stored)->waypoint);
    if (!waypoint) co_return fail(waypoint.error());
    // The own number may be unknown here, in which case only an unlocked waypoint can be deleted.
    if (auto allowed = check_lock(**stored, co_await (*session)->my_node_num()); !allowed)
        co_return fail(allowed.error());

    // Everything else stays as stored, id included, so receivers can match it to the waypoint they
    // hold.
    waypoint->expire = deleted_expire;
    auto sent = co_await mesh::send_packet_acked(**session, meshtastic::PortNum::WAYPOINT_APP,
                                                 meshtastic::waypoint_encode(*waypoint), meshtastic::broadcast_address,
                                                 (*stored)->channel, true);
    if (!sent) co_return fail(sent.error());
    // Deleted only now, because the row is what a second attempt would need if the send had
    // failed.
    if (auto deleted = store->delete_waypoint(id); !deleted) co_return fail(deleted.error());
    mesh.notify("waypoint", {{"id", id}, {"deleted", true}});
    co_return Status{};
}

}  // namespace zorvi::mesh_commands
