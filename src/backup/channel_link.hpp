#pragma once

// Channel links: one line carrying a ChannelSet, as Meshtastic users pass channels around.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshtastic/codec.hpp"
#include "util/error.hpp"

namespace zorvi::backup {

inline constexpr const char* channel_link_unreadable = "That doesn't look like a Meshtastic channel link";
inline constexpr const char* channel_link_damaged = "The channel link is damaged";
inline constexpr const char* channel_link_empty = "The channel link has no channels in it";

struct ParsedChannelLink {
    std::vector<meshtastic::ChannelSettings> channels;  // in link order, never empty
    std::optional<meshtastic::Config::LoRaConfig> lora;
    bool add = false;  // the link asks to add its channels rather than replace them
};

// The primary channel (and with `include_secondaries` the secondary ones) by index ascending;
// disabled channels and unknown roles stay out, a channel without settings enters with defaults.
std::string channel_set_url(const std::vector<meshtastic::Channel>& channels,
                            const std::optional<meshtastic::Config::LoRaConfig>& lora, bool include_secondaries);

// Reads the part after the last "#" (or the whole text) as URL-safe or padded standard base64.
Result<ParsedChannelLink> parse_channel_link(std::string_view text);

}  // namespace zorvi::backup
