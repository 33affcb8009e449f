#pragma once

// The radio settings commands: change lists and their command lines, a remote node's settings,
// the device actions and the support summary.

#include "app/dispatch/dispatcher.hpp"
#include "commands/remote_read.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> apply_changes(Invocation& call);
asio::awaitable<Answer> cli_commands(Invocation& call);
asio::awaitable<Answer> read_remote(Invocation& call);
asio::awaitable<Answer> get_extras(Invocation& call);
asio::awaitable<Answer> device_action(Invocation& call);
Answer action_cli(Invocation& call);
asio::awaitable<Answer> support_info(Invocation& call);

// Tells the page how far a read has got: "remote-progress" {"node", "step"}.
void emit_remote_progress(shell::App& app, std::uint32_t node, std::string_view step);

// The page's form of a read: "node", "owner" and "metadata" (null when absent), then the lists
// of sections and channels, each message's members in schema order. Fails on an enum number the
// schema does not name.
Answer remote_settings_to_json(const commands::RemoteSettings& read);
Status write_module_config_member(PageJson& out, const std::vector<meshtastic::ModuleConfig>& sections);
Status write_channels_member(PageJson& out, const std::vector<meshtastic::Channel>& channels);

}  // namespace zorvi::app::dispatch
