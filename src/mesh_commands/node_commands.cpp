/*
 * Answers questions about nodes from the open history and carries out actions on a node through
 * the radio. The read functions fetch the history, run one query and turn the rows into ordered
 * JSON. The radio commands need a session first. An action is turned into an admin payload, sent,
 * and then repeated in the history so that the stored node matches what the radio was told, while
 * requests and traceroutes are handed to the mesh helpers.
 */
#include "mesh_commands/node_commands.hpp"

#include <fmt/format.h>

#include <string>

#include "mesh/requests.hpp"
#include "mesh/traceroute.hpp"
#include "store/store.hpp"
#include "store/stored_node.hpp"

namespace zorvi::mesh_commands {
namespace {

using nlohmann::json;

using Page = nlohmann::ordered_json;

// Keeps the rows in the order the store gave them; no rows gives an empty array, not null.
Page time_series(const std::vector<store::TimedData>& rows) {
    Page out = Page::array();
    for (const auto& row : rows) {
        Page point = Page::object();
        point["time"] = row.time;
        point["data"] = row.data;
        out.push_back(std::move(point));
    }
    return out;
}

}  // namespace

Result<nlohmann::ordered_json> list_nodes(mesh::Mesh& mesh) {
    auto store = mesh.history();
    if (!store) return fail(store::history_not_open);
    auto nodes = store->list_nodes();
    if (!nodes) return fail(nodes.error());
    Page out = Page::array();
    for (const auto& n : *nodes) out.push_back(store::stored_node_value(n));
    return out;
}

Status forget_node(mesh::Mesh& mesh, std::uint32_t node) {
    auto store = mesh.history();
    if (!store) return fail(store::history_not_open);
    return store->forget_node(node);
}

Result<nlohmann::ordered_json> traceroutes(mesh::Mesh& mesh, std::uint32_t node) {
    auto store = mesh.history();
    if (!store) return fail(store::history_not_open);
    auto rows = store->traceroutes(node, traceroutes_shown);
    if (!rows) return fail(rows.error());
    Page out = Page::array();
    // The stored record is passed on as it is, without the row's other fields.
    for (const auto& row : *rows) out.push_back(row.data);
    return out;
}

Result<nlohmann::ordered_json> telemetry(mesh::Mesh& mesh, std::uint32_t node, std::int64_t since) {
    auto store = mesh.history();
    if (!store) return fail(store::history_not_open);
    auto rows = store->telemetry_history(node, since);
    if (!rows) return fail(rows.error());
    return time_series(*rows);
}

// Kept apart from the sending, so an unknown action is refused before the radio hears anything.
// The variant holds one member, so exactly one setter runs.
std::optional<meshtastic::AdminMessage::PayloadVariant> node_action_payload(std::string_view action,
                                                                             std::uint32_t node) {
    meshtastic::AdminMessage::PayloadVariant payload;
    if (action == "favorite") {
        payload.set_set_favorite_node(node);
    } else if (action == "unfavorite") {
        payload.set_remove_favorite_node(node);
    } else if (action == "ignore") {
        payload.set_set_ignored_node(node);
    } else if (action == "unignore") {
        payload.set_remove_ignored_node(node);
    } else if (action == "remove") {
        payload.set_remove_by_nodenum(node);
    } else {
        return std::nullopt;
    }
    return payload;
}

asio::awaitable<Status> node_action(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t node,
                                    std::string_view action) {
    // The session is checked before the action text, so without a radio even an unknown action
    // reports the session error.
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    auto payload = node_action_payload(action, node);
    if (!payload) co_return fail(fmt::format("Unknown action {}", action));
    // The action text is copied before the wait: the caller's view may not outlive it.
    const std::string name(action);
    auto sent = co_await (*session)->admin_request(std::nullopt, std::move(*payload), false);
    if (!sent) co_return fail(sent.error());

    // The history is fetched after the wait, so the change goes into the one open once the radio
    // has taken it. From here on a store failure is reported, but the radio's change stands.
    auto store = mesh.history();
    if (!store) co_return Status{};
    if (name == "remove") {
        if (auto forgotten = store->forget_node(node); !forgotten) co_return fail(forgotten.error());
        mesh.notify("nodeRemoved", {{"num", node}});
        co_return Status{};
    }
    // Only the changed flag is passed on: "favorite" gives {"isFavorite": true} and says nothing
    // about isIgnored. The last branch can only be "unignore", because other texts were refused
    // above and "remove" has returned.
    const json members = name == "favorite"     ? json{{"isFavorite", true}}
                         : name == "unfavorite" ? json{{"isFavorite", false}}
                         : name == "ignore"     ? json{{"isIgnored", true}}
                                                : json{{"isIgnored", false}};
    auto row = store->upsert_node(node, members, false);
    if (!row) co_return fail(row.error());
    // The announcement carries the row the store handed back, in the same form list_nodes gives,
    // so listeners can replace their whole entry.
    mesh.notify("node", store::stored_node_value(*row));
    co_return Status{};
}

// The text of `what` is read only before the first wait, so unlike in node_action no copy is
// needed.
asio::awaitable<Status> request_info(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t node,
                                     std::string_view what) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    // The page reads the node right after the answer, so it comes once the answer is stored.
    if (what == "position") {
        co_return co_await mesh::request_position(mesh, **session, node, true);
    }
    if (what == "telemetry") {
        // The answer's content is dropped here; callers learn only that the request succeeded and
        // read the values from the history.
        auto answer = co_await mesh::request_telemetry(mesh, **session, "device", node, 0, true);
        if (!answer) co_return fail(answer.error());
        co_return Status{};
    }
    co_return fail(fmt::format("Unknown request {}", what));
}

asio::awaitable<Result<nlohmann::ordered_json>> traceroute(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t node) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    co_return co_await mesh::traceroute_node(mesh, **session, node);
}

}  // namespace zorvi::mesh_commands
