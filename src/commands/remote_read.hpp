#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "meshtastic/codec.hpp"
#include "radio/radio.hpp"
#include "session/session.hpp"
#include "util/error.hpp"

namespace zorvi::commands {

// What one read of a node's settings over the mesh brought, in request order.
struct RemoteSettings {
    std::uint32_t node = 0;
    std::optional<meshtastic::User> owner;
    std::optional<meshtastic::DeviceMetadata> metadata;
    std::vector<meshtastic::Config> config;
    std::vector<meshtastic::ModuleConfig> module_config;
    std::vector<meshtastic::Channel> channels;
};

// Told each step of a read as it begins: "owner", a configuration or module type's name, or
// "channels" before each channel.
using RemoteProgress = std::function<void(std::uint32_t node, std::string_view step)>;

// Reads the owner, metadata, configuration sections 0-7, module sections 0-12 and channels 0-7
// of `node`, one request after the other, and keeps the settings in the radio's cache of remote
// nodes. A module request that fails is skipped; any other failure ends the read with its
// sentence and keeps nothing. An answer of another kind leaves its item out.
asio::awaitable<Result<RemoteSettings>> read_remote(const radio::Radio& radio, std::uint32_t node,
                                                    RemoteProgress progress = {});

// The canned messages and ringtone of the connected radio (no dest, or its own number) or of
// `dest`; a text that is excluded or not read is absent. Fails only without a radio.
asio::awaitable<Result<session::Extras>> get_extras(const radio::Radio& radio, std::optional<std::uint32_t> dest);

}  // namespace zorvi::commands
