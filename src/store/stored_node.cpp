/*
 * Builds the ordered JSON of a node row and merges one JSON value into another in place.
 */
#include "store/stored_node.hpp"

namespace zorvi::store {

nlohmann::ordered_json stored_node_value(const StoredNode& node) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["num"] = node.num;
    j["info"] = node.info;
    j["firstSeen"] = node.first_seen;
    j["lastHeard"] = node.last_heard;
    j["keyChanged"] = node.key_changed;
    j["previousKey"] = node.previous_key ? nlohmann::ordered_json(*node.previous_key) : nlohmann::ordered_json(nullptr);
    return j;
}

void merge_json(nlohmann::json& target, const nlohmann::json& patch) {
    if (target.is_object() && patch.is_object()) {
        for (const auto& [name, value] : patch.items()) {
            auto it = target.find(name);
            if (it != target.end() && it->is_object() && value.is_object()) {
                merge_json(*it, value);
            } else {
                // Also adds names the target lacks: {"a":{"x":1}} patched with {"a":{"y":2},"b":3}
                // becomes {"a":{"x":1,"y":2},"b":3}.
                target[name] = value;
            }
        }
        return;
    }
    target = patch;
}

}  // namespace zorvi::store
