#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/finding.hpp"
#include "meshtastic/codec.hpp"
#include "radio/radio.hpp"
#include "store/delivery.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace zorvi::checks {

struct RadioFacts {
    std::optional<double> channel_utilization;
    std::optional<double> air_util_tx;
    std::string firmware;
    std::vector<store::StoredDelivery> deliveries;
    std::uint64_t node_count = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> queue;  // free, max
};

struct GatheredRadio {
    radio::RadioState state;
    RadioFacts facts;
};

// Copies the session's state and reads the last hours of the history, when one is open, counting
// back from `now_ms` (Unix ms); fails only with the error of a failed query.
asio::awaitable<Result<GatheredRadio>> gather_radio_facts(radio::Session& session, std::shared_ptr<store::Store> history,
                                                          std::function<std::int64_t()> now_ms);

// The findings in their fixed order; sections missing from `sections` give none of their own.
std::vector<diagnostics::Finding> check_radio(const std::vector<meshtastic::Config>& sections, const RadioFacts& facts);

// The leading unsigned numbers among the first three pieces of a version split at "." and "-".
std::vector<std::uint64_t> version_numbers(std::string_view version);

}  // namespace zorvi::checks
