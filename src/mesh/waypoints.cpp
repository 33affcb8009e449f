/*
 * Applies received waypoints to the history and tells listeners about the outcome. The lock of the
 * stored version is checked first, then expiry, and then the new version is converted and written.
 * Notices follow a successful write or delete, so listeners don't hear of a change that failed to
 * reach the store.
 */
#include "mesh/waypoints.hpp"

#include "meshtastic/mesh_payloads.json.hpp"
#include "util/try.hpp"

namespace zorvi::mesh {
namespace {

// The stored version's owner, when it names one other than `from`.
bool locked_against(const nlohmann::json& stored, std::uint32_t from) {
    const auto owner = stored_waypoint_lock(stored);
    return owner != 0 && owner != from;
}

}  // namespace

std::uint32_t stored_waypoint_lock(const nlohmann::json& stored) {
    if (!stored.is_object()) return 0;
    auto lock = stored.find("lockedTo");
    if (lock == stored.end()) return 0;
    // An owner above 32 bits, such as 4294967296, can't be a node number and counts as no lock.
    if (lock->is_number_unsigned()) {
        const auto owner = lock->get<std::uint64_t>();
        return owner <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(owner) : 0;
    }
    // A JSON value built from a signed integer takes this path; negative numbers fall through to
    // 0.
    if (lock->is_number_integer() && lock->get<std::int64_t>() >= 0 && lock->get<std::int64_t>() <= 0xFFFFFFFFll)
        return static_cast<std::uint32_t>(lock->get<std::int64_t>());
    return 0;
}

Status handle_waypoint_packet(Mesh& mesh, std::uint32_t from, std::uint32_t channel,
                              const meshtastic::Waypoint& waypoint, const std::shared_ptr<store::Store>& store) {
    // Called where needed, so an expired waypoint can be deleted without being converted.
    auto to_json = [&]() -> Result<nlohmann::json> {
        auto j = meshtastic::waypoint_to_json(waypoint);
        if (!j) return fail(j.error().message());
        return std::move(*j);
    };
    if (!store) {
        TRY_ASSIGN(j, to_json());
        mesh.notify("waypoint", {{"id", waypoint.id}, {"fromNode", from}, {"channel", channel}, {"waypoint", j}});
        return {};
    }

    // Must precede the expiry branch, or another node could delete a locked waypoint by sending an
    // expired version.
    TRY_ASSIGN(listed, store->waypoints());
    for (const auto& w : listed)
        if (w.id == waypoint.id && locked_against(w.waypoint, from)) return {};

    // Expiry is in seconds. 0 means it never expires, and a time equal to now already counts as
    // expired.
    const std::int64_t now_s = mesh.now_ms() / 1000;
    if (waypoint.expire != 0 && now_s >= waypoint.expire) {
        TRY(store->delete_waypoint(waypoint.id));
        mesh.notify("waypoint", {{"id", waypoint.id}, {"deleted", true}});
        return {};
    }

    TRY_ASSIGN(j, to_json());
    const store::StoredWaypoint row{waypoint.id, from, channel, std::move(j), mesh.now_ms()};
    TRY(store->upsert_waypoint(row));
    mesh.notify("waypoint", store::stored_waypoint_value(row));
    return {};
}

}  // namespace zorvi::mesh
