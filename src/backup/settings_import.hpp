#pragma once

// Recognising a settings file a user holds: an age-encrypted file, configure YAML, a JSON
// document, or a binary DeviceProfile, each turned into the profile it describes.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "meshtastic/codec.hpp"
#include "util/error.hpp"

namespace zorvi::backup {

inline constexpr const char* backup_needs_passphrase = "This backup is encrypted: enter its passphrase";
inline constexpr const char* backup_wrong_passphrase = "Wrong passphrase";
inline constexpr const char* settings_file_unrecognised = "Not a Meshtastic config file Zorvi recognises";

// The passphrase is used only for an encrypted file (an empty one is still tried); what it
// decrypts is recognised again without it. Slow for encrypted files (one scrypt derivation).
Result<meshtastic::DeviceProfile> import_settings_file(std::span<const std::byte> data,
                                                       std::optional<std::string_view> passphrase);

}  // namespace zorvi::backup
