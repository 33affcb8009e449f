#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/finding.hpp"
#include "radio/radio.hpp"
#include "store/delivery.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace zorvi::checks {

struct NodeFacts {
    std::vector<std::uint32_t> same_key;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> channel_counts;  // channel, messages; first row first
    std::uint32_t direct_received = 0;
    std::uint32_t direct_received_pki = 0;
    std::vector<store::StoredDelivery> deliveries;  // newest first
    std::vector<std::pair<std::uint32_t, std::string>> channel_names;
    nlohmann::json node = nlohmann::json::object();  // stored record with the radio's live one merged over it
    nlohmann::json me;                                // null when the radio hasn't listed itself
    std::int64_t last_heard = 0;
    std::uint64_t node_count = 0;
    std::int64_t now = 0;
    std::uint32_t num = 0;
    std::uint32_t my_num = 0;
    bool key_changed = false;
};

// Copies the session's state, then reads the node's record, keys, counts and the last week's
// deliveries to it from the history, one query at a time; fails with the error of a failed query.
asio::awaitable<Result<NodeFacts>> gather_node_facts(radio::Session& session, std::shared_ptr<store::Store> history,
                                                     std::uint32_t num, std::function<std::int64_t()> now_ms);

// The findings in their fixed order.
std::vector<diagnostics::Finding> check_node(const NodeFacts& facts);

}  // namespace zorvi::checks
