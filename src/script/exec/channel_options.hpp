#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "changes/change.hpp"
#include "meshtastic/codec.hpp"
#include "script/args/parsed_args.hpp"
#include "script/exec/exec.hpp"

namespace zorvi::script {

// The eight slots as JSON objects with at least "index", "role" and "settings".
std::vector<changes::Json> channel_slots_json(std::span<const meshtastic::Channel> channels);

// Whether an active slot carries exactly this name (a slot without a name carries the empty one).
bool channel_name_in_use(std::span<const changes::Json> slots, std::string_view name);

// The first DISABLED slot other than 0, the primary, which is never free.
std::optional<std::size_t> first_free_channel_slot(std::span<const changes::Json> slots);

struct PresetShortcut {
    std::string_view key;
    std::string_view preset;
};
inline constexpr std::array<PresetShortcut, 10> preset_shortcuts = {{
    {"ch_vlongslow", "VERY_LONG_SLOW"},
    {"ch_longslow", "LONG_SLOW"},
    {"ch_longmod", "LONG_MODERATE"},
    {"ch_longfast", "LONG_FAST"},
    {"ch_longturbo", "LONG_TURBO"},
    {"ch_medslow", "MEDIUM_SLOW"},
    {"ch_medfast", "MEDIUM_FAST"},
    {"ch_shortslow", "SHORT_SLOW"},
    {"ch_shortfast", "SHORT_FAST"},
    {"ch_shortturbo", "SHORT_TURBO"},
}};

// Runs the channel options of the line on a copy of the settings' channels and appends their
// changes: a link's LoRa section and the presets as they come, then one change per slot that
// ended different. The first fault fails and appends nothing more.
Status collect_channel_changes(const ExecContext& context, const ParsedArgs& args, const Frame& frame,
                               std::vector<changes::Change>& out);

}  // namespace zorvi::script
