/*
 * Builds one radio state by hand, with fixed values that tests can compare against. bytes_of turns
 * text into the byte fields that hold keys, and fixture_state fills the nodes, then the configs,
 * then the channels. Each call returns a fresh state by value, so a test can change its own
 * without affecting another.
 */
#pragma once

// A radio state and a reader-side file that the diagnostics tests share.

#include <cstdint>
#include <string>

#include "diagfile/diag_file.hpp"
#include "radio/state.hpp"

namespace zorvi::diagfile::testing {

constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::uint32_t remote = 0x10000001;

inline meshtastic::Bytes bytes_of(std::string_view s) { return meshtastic::Bytes(s.begin(), s.end()); }

// A radio on EU_868 with a key, three channels in use and one disabled.
inline radio::RadioState fixture_state() {
    radio::RadioState s;
    s.my_info = meshtastic::MyNodeInfo{.my_node_num = own};
    s.metadata.emplace().firmware_version = "2.6.11.60ec05e";
    auto& me = s.nodes[own];
    me.num = own;
    auto& user = me.user.emplace();
    // A quote, a tab, a backslash and non-ASCII characters: text that only survives a round trip
    // if it is escaped and encoded correctly.
    user.long_name = "Ridge \"Base\"\t\\ \u00fc\u2603";
    user.hw_model = 9;
    user.public_key = bytes_of(std::string(32, 'k'));
    s.nodes[remote].num = remote;
    s.nodes[remote + 1].num = remote + 1;

    meshtastic::Config device;
    auto& d = device.payload_variant.set_device();
    d.role = 2;
    d.rebroadcast_mode = 1;
    meshtastic::Config lora;
    auto& l = lora.payload_variant.set_lora();
    l.use_preset = true;
    l.modem_preset = 0;
    l.region = 3;
    l.channel_num = 20;
    l.frequency_offset = 0.5f;
    l.hop_limit = 3;
    l.tx_enabled = true;
    meshtastic::Config security;
    // Filled with 's' where the node's own key is filled with 'k', so the two 32-byte keys can be
    // told apart.
    security.payload_variant.set_security().public_key = bytes_of(std::string(32, 's'));
    s.config = {device, lora, security};

    auto channel = [](std::int32_t index, std::int32_t role, std::optional<std::pair<std::string, std::string>> settings) {
        meshtastic::Channel c;
        c.index = index;
        c.role = role;
        // Without settings the field stays unset, which is not the same as an empty name: channel
        // 3 has role 2 and no settings, channel 0 has settings whose name is "".
        if (settings) {
            auto& cs = c.settings.emplace();
            cs.name = settings->first;
            cs.psk = bytes_of(settings->second);
        }
        return c;
    };
    s.channels = {channel(0, 1, std::pair<std::string, std::string>{"", "\x01"}),
                  channel(1, 2, std::pair<std::string, std::string>{"Team", "0123456789abcdef"}),
                  channel(2, 0, std::pair<std::string, std::string>{"Off", "x"}), channel(3, 2, std::nullopt)};
    return s;
}

}  // namespace zorvi::diagfile::testing
