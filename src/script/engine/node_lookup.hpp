#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "script/engine/templates.hpp"
#include "script/lang/refs.hpp"

namespace zorvi::radio {
class Session;
struct RadioState;
}
namespace zorvi::mesh {
class Mesh;
}

namespace zorvi::script {

// A node as the history or the radio knows it; the other fields mean nothing when not `known`.
struct NodeState {
    bool known = false;
    std::uint32_t num = 0;
    nlohmann::json info;
    std::int64_t last_heard = 0;  // Unix milliseconds
    std::optional<double> battery;
};

// The history answers first, then the radio's node list; either may be missing. A name stands
// for one node number: in the history a trusted node (favourite or key verified by hand) carrying
// it, else the node that carried it first; in the radio's list a trusted node carrying it, else
// the only one.
asio::awaitable<NodeState> check_node_state(std::shared_ptr<mesh::Mesh> mesh, std::shared_ptr<radio::Session> session,
                                            NodeRef ref);

// The history's half of check_node_state: none when no history is open or no row matches.
std::optional<NodeState> node_state_in_history(const std::shared_ptr<mesh::Mesh>& mesh, const NodeRef& ref);
// The radio's half, on a copy of its state already taken.
NodeState node_state_in(const radio::RadioState& state, const NodeRef& ref);

// By number, or by long then short name ignoring ASCII case only. The name is the node's own
// claim: senders are matched through check_node_state's number instead.
bool node_selector_matches(const NodeRef& ref, std::uint32_t num, const nlohmann::json& info);

// node, node_id and, when the node reports a level, battery.
EventVars node_event_vars(std::uint32_t num, const nlohmann::json& info);

}  // namespace zorvi::script
