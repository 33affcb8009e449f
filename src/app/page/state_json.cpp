/*
 * Builds the page's view of a radio state as one ordered JSON document. radio_state_to_json
 * converts each part through the schema functions and adds the members in a fixed order;
 * radio_snapshot_to_json puts the connection's target beside the result. The first conversion that
 * fails for good ends the work with its error, so a caller gets the whole document or none of it.
 */
#include "app/page/state_json.hpp"

#include <string>

#include "meshtastic/json.hpp"
#include "meshtastic/json/rules.hpp"
#include "meshtastic/json_schema.hpp"

namespace zorvi::page {
namespace {

// Built in the members' listed order; nodes by node number.
using json = nlohmann::ordered_json;
using radio::RadioState;
using radio::Target;

// Keeps the items' order. A failure returns at once with the earlier items still in the list; the
// caller here then drops its arrays.
template <class M, class Convert>
Status append_all(json& list, const std::vector<M>& items, Convert convert) {
    for (const auto& item : items) {
        auto value = convert(item);
        if (!value) return std::unexpected(value.error());
        list.push_back(json(std::move(*value)));
    }
    return {};
}

}  // namespace

Result<json> radio_state_to_json(const RadioState& state) {
    json out = json::object();
    // Null goes in first so the key exists, and keeps its place, even without a value; the
    // assignment below replaces it in place.
    out["myInfo"] = nullptr;
    if (state.my_info) {
        auto value = meshtastic::my_node_info_to_json(*state.my_info);
        if (!value) return std::unexpected(value.error());
        out["myInfo"] = json(std::move(*value));
    }
    out["metadata"] = nullptr;
    if (state.metadata) {
        auto value = meshtastic::device_metadata_to_json(*state.metadata);
        if (!value) return std::unexpected(value.error());
        out["metadata"] = json(std::move(*value));
    }
    json nodes = json::object();
    for (const auto& [num, node] : state.nodes) {
        auto value = meshtastic::node_info_to_json(node);
        if (!value) return std::unexpected(value.error());
        // JSON keys are strings, so node 1234 is stored under "1234".
        nodes[std::to_string(num)] = json(std::move(*value));
    }
    out["nodes"] = std::move(nodes);
    json config = json::array(), module_config = json::array(), channels = json::array();
    // A section holding a number newer than the schema (a region, a preset) is shown with that
    // number rather than failing the whole state.
    auto convert_config = [](const meshtastic::Config& c) {
        auto named = meshtastic::config_to_json(c);
        return named ? named : meshtastic::json::to_json_keeping_numbers(c);
    };
    auto convert_module = [](const meshtastic::ModuleConfig& c) {
        auto named = meshtastic::module_config_to_json(c);
        return named ? named : meshtastic::json::to_json_keeping_numbers(c);
    };
    // There is no fallback here: a channel that cannot be converted fails the whole state.
    auto convert_channel = [](const meshtastic::Channel& c) { return meshtastic::channel_to_json(c); };
    if (auto s = append_all(config, state.config, convert_config); !s) return std::unexpected(s.error());
    if (auto s = append_all(module_config, state.module_config, convert_module); !s) return std::unexpected(s.error());
    if (auto s = append_all(channels, state.channels, convert_channel); !s) return std::unexpected(s.error());
    out["config"] = std::move(config);
    out["moduleConfig"] = std::move(module_config);
    out["channels"] = std::move(channels);
    out["complete"] = state.config_complete;
    return out;
}

Result<json> radio_snapshot_to_json(const std::optional<Target>& target, const RadioState& state) {
    auto snapshot = radio_state_to_json(state);
    if (!snapshot) return snapshot;
    // Each inner pair starts with a string, so the braces build an object and not an array of
    // arrays.
    return json{{"target", json(radio::target_to_json(target))}, {"snapshot", std::move(*snapshot)}};
}

}  // namespace zorvi::page
