#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi {

// URL-safe alphabet ("-" and "_"), no "=" padding: the form links carry.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict readers: only their own alphabet, and zero bits after the last byte. The URL-safe one
// takes no "=" at all; the standard one wants a length that is a multiple of 4 with exactly the
// padding it needs. None on any fault.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);
std::optional<std::vector<std::uint8_t>> base64_decode_padded(std::string_view text);

}  // namespace zorvi
