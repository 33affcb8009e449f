#pragma once

// The settings profile of a radio: a DeviceProfile built from what it reported, written as
// configure YAML or through the codec in binary form.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "meshtastic/codec.hpp"
#include "radio/state.hpp"
#include "util/error.hpp"

namespace zorvi::backup {

// Never fails: what the snapshot lacks becomes absent fields. The sessionkey and device-UI config
// sections and the statusmessage, traffic-management, TAK and mesh-beacon module sections are
// never carried.
meshtastic::DeviceProfile profile_from_snapshot(const radio::RadioState& snapshot,
                                                const std::optional<std::string>& canned,
                                                const std::optional<std::string>& ringtone);

// The binary form: config and module_config always, is_licensed always.
meshtastic::Bytes profile_bytes(const meshtastic::DeviceProfile& profile);

// The members of configure YAML as JSON: owner, owner_short, channel_url, canned_messages,
// ringtone, location, config and module_config, each where the profile has it.
Result<nlohmann::json> settings_document(const meshtastic::DeviceProfile& profile);

// The whole document, its comment line first; fails with "Invalid variant {}" on an enum number
// without a name.
Result<std::string> export_settings_yaml(const meshtastic::DeviceProfile& profile);

}  // namespace zorvi::backup
