#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "meshtastic/codec.hpp"
#include "radio/state.hpp"
#include "script/args/parsed_args.hpp"
#include "script/exec/exec.hpp"

namespace zorvi::script {

// Every node of the map, in node-number order.
std::vector<meshtastic::NodeInfo> collect_node_entries(const std::map<std::uint32_t, meshtastic::NodeInfo>& nodes);

// Most recently heard first; nodes heard at the same time keep their order.
void sort_nodes_by_last_heard(std::vector<meshtastic::NodeInfo>& entries);

std::optional<meshtastic::Config::LoRaConfig> first_lora_config(const std::vector<meshtastic::Config>& config);

const meshtastic::NodeInfo* find_node(const std::map<std::uint32_t, meshtastic::NodeInfo>& nodes, std::uint32_t num);

// The user of a known node; "Unknown node {}" otherwise.
Result<meshtastic::User> contact_user_or_unknown(const std::optional<meshtastic::User>& user, std::uint32_t num);

// The --nodes header and one row, columns padded to their widths in characters.
std::string nodes_header_line();
std::string nodes_row_line(const meshtastic::NodeInfo& node);

// "Zorvi 0.1.0 on {os} {architecture}" of this build.
std::string support_line();

// --info, --get (printed by `print_get` between them), --nodes, --qr and --qr-all, --contact-qr,
// --export-config and --support over `snapshot`; the first error ends the line.
asio::awaitable<Status> run_information_steps(const ExecContext& context, const ParsedArgs& args, const Frame& frame,
                                              const radio::RadioState& snapshot);

}  // namespace zorvi::script
