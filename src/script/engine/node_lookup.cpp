/*
 * Finds the node a script refers to by number or by name and turns what is known of it into a
 * NodeState or into event variables. A lookup tries the stored history first and takes a radio
 * snapshot only when the history gives nothing. Both halves work on a node's JSON form, read
 * through the same small helpers that treat a missing or mistyped field as absent. They settle a
 * shared name differently, because stored rows carry a first sighting and the radio's list does
 * not.
 */
#include "script/engine/node_lookup.hpp"

#include <fmt/format.h>

#include <cmath>

#include "mesh/mesh.hpp"
#include "meshtastic/json.hpp"
#include "radio/radio.hpp"
#include "script/lang/text.hpp"
#include "store/store.hpp"

namespace zorvi::script {

namespace {

// Walks a path such as "/user/longName" one key at a time: start 1 to end 5 gives "user", then 6
// to 14 gives "longName", and start 15 passes the size of 14 and ends the loop. Only objects are
// entered, so null JSON or a missing key yields nullptr. The result points into `value` and must
// not outlive it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view pointer) {
    const nlohmann::json* at = &value;
    std::size_t start = 1;
    while (start <= pointer.size()) {
        auto end = pointer.find('/', start);
        if (end == std::string_view::npos) end = pointer.size();
        if (!at->is_object()) return nullptr;
        auto it = at->find(std::string(pointer.substr(start, end - start)));
        if (it == at->end()) return nullptr;
        at = &*it;
        start = end + 1;
    }
    return at;
}

std::optional<double> battery_level(const nlohmann::json& info) {
    const auto* level = member(info, "/deviceMetrics/batteryLevel");
    if (!level || !level->is_number()) return std::nullopt;
    return level->get<double>();
}

bool name_matches(const nlohmann::json& info, std::string_view pointer, const std::string& name) {
    const auto* text = member(info, pointer);
    return text && text->is_string() && equals_ascii_ci(text->get_ref<const std::string&>(), name);
}

bool flag_set(const nlohmann::json& info, std::string_view pointer) {
    const auto* flag = member(info, pointer);
    return flag && flag->is_boolean() && flag->get<bool>();
}

// A node the user vouched for: a favourite (contacts are added as favourites) or one whose key
// was verified by hand.
bool trusted(const nlohmann::json& info) { return flag_set(info, "/isFavorite") || flag_set(info, "/isKeyManuallyVerified"); }

}  // namespace

// `info` is read for a name only, so a number still matches a node whose JSON is null.
bool node_selector_matches(const NodeRef& ref, std::uint32_t num, const nlohmann::json& info) {
    if (const auto* n = std::get_if<std::uint32_t>(&ref.value)) return *n == num;
    const auto& name = std::get<std::string>(ref.value);
    return name_matches(info, "/user/longName", name) || name_matches(info, "/user/shortName", name);
}

// `node` falls back to the id when the long name is missing or not a string, so both `node` and
// `node_id` are set on every call. Number 0x1a2b gives "!00001a2b".
EventVars node_event_vars(std::uint32_t num, const nlohmann::json& info) {
    const std::string id = fmt::format("!{:08x}", num);
    EventVars vars;
    const auto* long_name = member(info, "/user/longName");
    vars["node"] = long_name && long_name->is_string() ? long_name->get<std::string>() : id;
    vars["node_id"] = id;
    // A level over 100 becomes the word "powered", and 87 becomes "87". Without a level the key is
    // left out, so expand_template leaves a {battery} in the text as it stands.
    if (auto level = battery_level(info))
        vars["battery"] = *level > 100 ? std::string("powered") : fmt::format("{:.0f}", *level);
    return vars;
}

std::optional<NodeState> node_state_in_history(const std::shared_ptr<mesh::Mesh>& mesh, const NodeRef& ref) {
    auto history = mesh ? mesh->history() : nullptr;
    if (!history) return std::nullopt;
    auto found = [](const store::StoredNode& row) {
        return NodeState{.known = true, .num = row.num, .info = row.info, .last_heard = row.last_heard,
                         .battery = battery_level(row.info)};
    };
    // A number names one row: the indexed look-up finds what the scan would.
    if (const auto* n = std::get_if<std::uint32_t>(&ref.value)) {
        // The outer test covers a failed read and the inner one a missing row. Both end as
        // nullopt, which sends check_node_state on to the radio.
        auto row = history->node(*n);
        if (row && *row) return found(**row);
        return std::nullopt;
    }
    // Any node may call itself anything: of the nodes carrying the name, a trusted one wins, and
    // otherwise the one that carried it first, so a newcomer can't take the name over.
    auto rows = history->list_nodes();
    if (!rows) return std::nullopt;
    // Points into `rows`, which lives until the return; found() copies what it needs from the row.
    const store::StoredNode* chosen = nullptr;
    bool chosen_trusted = false;
    for (const auto& row : *rows) {
        if (!node_selector_matches(ref, row.num, row.info)) continue;
        const bool vouched = trusted(row.info);
        // A vouched-for row beats one that isn't, whatever their dates; between equals the smaller
        // first_seen wins. On equal dates the row met earlier in the list stays.
        const bool better = !chosen || (vouched && !chosen_trusted) ||
                            (vouched == chosen_trusted && row.first_seen < chosen->first_seen);
        if (better) chosen = &row, chosen_trusted = vouched;
    }
    if (!chosen) return std::nullopt;
    return found(*chosen);
}

NodeState node_state_in(const radio::RadioState& state, const NodeRef& ref) {
    auto found = [](const meshtastic::NodeInfo& node, nlohmann::json info) {
        // The radio's time is multiplied by 1000 to give milliseconds, and is widened to 64 bits
        // first so the product isn't cut to a narrower type.
        NodeState out{.known = true, .num = node.num, .info = std::move(info),
                      .last_heard = std::int64_t(node.last_heard) * 1000, .battery = std::nullopt};
        if (node.device_metrics && node.device_metrics->battery_level)
            out.battery = double(*node.device_metrics->battery_level);
        return out;
    };
    // A failed conversion gives null JSON: such a node matches no name but can still be found by
    // its number.
    auto json_of = [](const meshtastic::NodeInfo& node) {
        auto converted = meshtastic::node_info_to_json(node);
        return converted ? std::move(*converted) : nlohmann::json(nullptr);
    };
    if (const auto* n = std::get_if<std::uint32_t>(&ref.value)) {
        auto it = state.nodes.find(*n);
        // The entry must carry the same number as its key, otherwise the node counts as unknown.
        if (it == state.nodes.end() || it->second.num != *n) return NodeState{};
        return found(it->second, json_of(it->second));
    }
    // The radio's list tells no first sighting: a trusted node carrying the name, else the only one.
    const meshtastic::NodeInfo* only = nullptr;
    nlohmann::json only_info;
    std::size_t matching = 0;
    for (const auto& [num, node] : state.nodes) {
        auto info = json_of(node);
        if (!node_selector_matches(ref, node.num, info)) continue;
        if (node.is_favorite || node.is_key_manually_verified) return found(node, std::move(info));
        // Only the first match is kept, but counting goes on, so a second one makes the name
        // ambiguous. The loop can't stop early, since a later node may be a favourite or have a
        // verified key and win outright.
        if (matching++ == 0) only = &node, only_info = std::move(info);
    }
    if (matching == 1) return found(*only, std::move(only_info));
    return NodeState{};
}

// The parameters are taken by value because the coroutine may be suspended at the snapshot and
// still needs `ref` afterwards.
asio::awaitable<NodeState> check_node_state(std::shared_ptr<mesh::Mesh> mesh, std::shared_ptr<radio::Session> session,
                                            NodeRef ref) {
    if (auto stored = node_state_in_history(mesh, ref)) co_return std::move(*stored);
    if (!session) co_return NodeState{};
    auto state = co_await session->snapshot();
    co_return node_state_in(state, ref);
}

}  // namespace zorvi::script
