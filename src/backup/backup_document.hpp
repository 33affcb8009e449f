#pragma once

// Settings documents read back as a DeviceProfile: the "zorvi-backup/1" document (lists of
// sections and channels in the radio's JSON form) or the layout of configure YAML, in YAML or JSON.

#include <nlohmann/json.hpp>

#include <string_view>

#include "meshtastic/codec.hpp"
#include "util/error.hpp"

namespace zorvi::backup {

inline constexpr std::string_view backup_document_format = "zorvi-backup/1";

// Every string at any depth that begins with "base64:" loses those 7 bytes; member names stay.
void strip_base64_prefixes(nlohmann::json& value);

// The backup document never fails: members that don't read are dropped. The configure layout
// fails only on "config" ("config: {}") and "module_config" ("module_config: {}").
Result<meshtastic::DeviceProfile> read_backup_document(nlohmann::json value);

}  // namespace zorvi::backup
