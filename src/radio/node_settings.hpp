#pragma once

#include <optional>
#include <vector>

#include "meshtastic/codec.hpp"

namespace zorvi::radio {

// The settings part of one node's state: the connected radio's, or a remote node's as read over
// the mesh. Empty: three empty lists and no owner.
struct NodeSettings {
    std::vector<meshtastic::Config> config;
    std::vector<meshtastic::ModuleConfig> module_config;
    std::vector<meshtastic::Channel> channels;
    std::optional<meshtastic::User> owner;

    friend bool operator==(const NodeSettings&, const NodeSettings&) = default;
};

}  // namespace zorvi::radio
