#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zorvi::store {

// One row of `nodes` as the rest of the program sees it; the pinned key itself stays inside.
struct StoredNode {
    std::uint32_t num = 0;
    nlohmann::json info;  // the NodeInfo JSON object as stored; null when the text is not JSON
    std::int64_t first_seen = 0;
    std::int64_t last_heard = 0;
    bool key_changed = false;
    std::optional<std::string> previous_key;

    friend bool operator==(const StoredNode&, const StoredNode&) = default;
};

// {"firstSeen", "info", "keyChanged", "lastHeard", "num", "previousKey"}; no member is left out.
nlohmann::ordered_json stored_node_value(const StoredNode& node);

// Merges `patch` into `target`: objects member by member and recursively; anything else (arrays,
// scalars, null) replaces what is there. A null in the patch is stored, not deleted.
void merge_json(nlohmann::json& target, const nlohmann::json& patch);

}  // namespace zorvi::store
