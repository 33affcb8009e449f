#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meshtastic/codec.hpp"
#include "radio/state.hpp"
#include "script/args/parsed_args.hpp"
#include "script/exec/exec_context.hpp"
#include "util/error.hpp"

namespace zorvi::script {

// The settings the settings and information options read: the connected radio's, or those a
// remote destination answered with.
struct SettingsLists {
    std::optional<meshtastic::User> owner;
    std::optional<meshtastic::DeviceMetadata> metadata;
    std::vector<meshtastic::Config> config;
    std::vector<meshtastic::ModuleConfig> module_config;
    std::vector<meshtastic::Channel> channels;
};

// What the frame establishes for the option groups of one run.
struct Frame {
    std::uint32_t own_node = 0;
    // The --dest number; broadcast when absent.
    std::uint32_t raw_destination = 0xFFFFFFFF;
    // The --dest node when it is neither broadcast nor the connected radio.
    std::optional<std::uint32_t> remote;
    std::optional<std::uint32_t> channel_index;
    std::chrono::seconds timeout{60};
    radio::RadioState first_snapshot;
    SettingsLists settings;
    // The settings and restart keys of the line, in word order.
    std::vector<std::string> settings_keys;
    std::vector<std::string> restart_keys;
};

// Everything of a run before the option groups: the refusals, help and version, readiness, destination, channel index,
// time-out, the first snapshot and a remote destination's settings. None when help or version
// answered the line; the error ends the run before any option acts.
asio::awaitable<Result<std::optional<Frame>>> prepare_frame(const ExecContext& context, const ParsedArgs& args);

// Runs one parsed command line on the context's session. Output goes to the context's sink as it
// arises; the error is the run's final message, which the caller reports.
asio::awaitable<Status> exec_command_line(ExecContext context, ParsedArgs args);

// One admin request limited to `limit`; fails with "elapsed" when the limit passes first.
asio::awaitable<Result<std::optional<meshtastic::AdminMessage>>> bounded_admin_request(
    radio::Session& session, std::optional<std::uint32_t> destination,
    meshtastic::AdminMessage::PayloadVariant payload, std::chrono::milliseconds limit = std::chrono::seconds(10));

// What a remote read asks a node for. Over LoRa every request can take tens of seconds and uses
// airtime, so a line reads only the parts its options use.
struct RemoteReads {
    // The admin session key, fetched first, for lines that change something on the node.
    bool session_key = false;
    bool owner = false;
    bool metadata = false;
    // AdminMessage config and module config types, each asked for once in ascending order.
    std::vector<std::int32_t> config_types;
    std::vector<std::int32_t> module_types;
    bool channels = false;

    // Everything the settings lists can hold: owner, metadata, config sections 0-7, module
    // sections 0-12 and channels 0-7.
    static RemoteReads everything();
    bool empty() const;
};

// The reads the options of `args` need from a remote destination.
RemoteReads remote_reads_for(const ParsedArgs& args);

// Reads what `reads` names from a remote node, one request after the other, in the order of the
// struct's members. Unanswered requests and failed module requests are skipped; any other failure
// ends the read with its error.
asio::awaitable<Result<SettingsLists>> read_remote_settings(radio::Session& session, std::uint32_t node,
                                                            const RemoteReads& reads);

}  // namespace zorvi::script
