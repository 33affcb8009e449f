#pragma once

#include <asio.hpp>

#include <cstdint>
#include <optional>

#include "radio/node_settings.hpp"
#include "radio/radio.hpp"
#include "radio/state.hpp"
#include "util/error.hpp"

namespace zorvi::changes {

using radio::NodeSettings;

// The connected radio's settings from a copy of its state: the lists as they stand, the owner
// from the node-list entry under the radio's own number (none before MyNodeInfo arrived).
NodeSettings settings_from_state(const radio::RadioState& state);

// The settings of `dest`: the connected radio's when dest is absent or its own number, otherwise
// the copy kept from reading that node ("Load that node's settings first" without one). The own
// number is never looked up among the kept copies. "No radio connected" without a session.
asio::awaitable<Result<NodeSettings>> node_settings_for(const radio::Radio& radio, std::optional<std::uint32_t> dest);

}  // namespace zorvi::changes
