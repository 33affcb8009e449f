#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "vault/secret.hpp"

namespace zorvi::vault {

// Standard base64 (A-Z a-z 0-9 + /) with "=" padding.
std::string base64_encode(std::span<const std::byte> bytes);

// Strict decoding: canonical padding, no white space or line breaks, nothing after the padding.
// The result may be key material, so it comes back in a self-wiping buffer.
Result<SecretBytes> base64_decode(std::string_view text);

}  // namespace zorvi::vault
