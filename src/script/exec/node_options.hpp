#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshtastic/codec.hpp"
#include "radio/state.hpp"
#include "script/args/parsed_args.hpp"
#include "script/exec/exec.hpp"

namespace zorvi::script {

// One node-list option: the admin payload it sends for a node and the word printed once sent.
struct NodeListAction {
    std::string_view key;
    std::string_view word;
    meshtastic::AdminMessage::PayloadVariant (*payload)(std::uint32_t node);
};

// In the order the rows run, whatever the order of the words. The reset takes no node.
const std::array<NodeListAction, 6>& node_list_actions();

// Fails unless the channel list holds a channel of that index that is not disabled.
Status check_channel_index(const std::vector<meshtastic::Channel>& channels, std::uint32_t index);

// The route of a traceroute record, out and (when the record has one) back, as one text.
std::string format_traceroute(const nlohmann::json& record);

// The screen capabilities as compact JSON in field order, defaults left out; fails with "Invalid
// variant {}" on a format or panel class the schema does not name.
Result<std::string> display_caps_json(const meshtastic::DisplayInfo& display);

// The metadata indented, "null" without any.
Result<std::string> device_metadata_text(const std::optional<meshtastic::DeviceMetadata>& metadata);

// The node-list rows, the contact, the text, the route, telemetry and position requests, then the
// metadata, canned-message and ringtone reads; the first error ends the line. `committed` tells
// whether the line's settings reached the radio, which makes the later steps read a fresh
// snapshot; the snapshot they read is returned for the information options.
asio::awaitable<Result<radio::RadioState>> run_node_steps(const ExecContext& context, const ParsedArgs& args,
                                                          const Frame& frame, bool committed);

}  // namespace zorvi::script
