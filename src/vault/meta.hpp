#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zorvi::vault {

enum class StorageMode { keyring, passphrase };

std::string_view to_string(StorageMode mode);

// The storage settings, kept in storage.json.
struct Meta {
    std::uint32_t version = 1;
    StorageMode mode = StorageMode::keyring;
    bool key_file = false;                     // keyring mode: the key is in storage.key instead
    std::optional<std::string> salt;           // passphrase mode: base64 of the 16-byte salt
    std::optional<std::string> wrapped;        // passphrase mode: base64 of the wrapped key
    std::optional<std::uint32_t> retention_days;  // none keeps everything
    bool keep_logs = false;

    friend bool operator==(const Meta&, const Meta&) = default;
};

// Parses storage.json. The error is the JSON reader's or the field check's own text; the caller
// wraps it in "storage.json is damaged".
Result<Meta> parse_meta(std::string_view text);

// storage.json's text: the seven keys in order, two-space indent, no final newline.
std::string render_meta(const Meta& meta);

}  // namespace zorvi::vault
