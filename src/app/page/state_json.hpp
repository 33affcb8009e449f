#pragma once

#include <nlohmann/json.hpp>

#include <optional>

#include "radio/state.hpp"
#include "radio/target.hpp"
#include "util/error.hpp"

namespace zorvi::page {

// {myInfo, metadata, nodes by decimal node number, config, moduleConfig, channels, complete}, each
// message in its JSON form. A message without a JSON form (a number the schema does not name)
// fails the whole document with that conversion's error.
Result<nlohmann::ordered_json> radio_state_to_json(const radio::RadioState& state);

// The radio_snapshot answer: {target (null without a connection), snapshot}.
Result<nlohmann::ordered_json> radio_snapshot_to_json(const std::optional<radio::Target>& target,
                                                      const radio::RadioState& state);

}  // namespace zorvi::page
