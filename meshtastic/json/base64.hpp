#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::meshtastic::json {

// Standard alphabet, padded with "=".
void append_base64(std::string& out, const std::uint8_t* data, std::size_t size);
std::string base64(const std::vector<std::uint8_t>& data);

// Standard alphabet, with no padding or with exactly the padding of a padded encoding, and zero
// bits after the last byte; a string that fails on "-" or "_" is read again as URL-safe base64.
// On failure `error` holds the sentence and nothing is returned.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::string& error);

}  // namespace zorvi::meshtastic::json
