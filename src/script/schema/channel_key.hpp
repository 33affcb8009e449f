#pragma once

#include <string_view>

#include "meshtastic/wire.hpp"
#include "util/error.hpp"

namespace zorvi::script {

// The psk bytes that a channel-key word names: none (00), default (01), simpleN (N + 1, with 255
// giving ff like 254), random (32 fresh bytes each call), or "0x"/"base64:" bytes of any length.
// Words are compared exactly; anything else fails with a sentence showing how it was read.
Result<meshtastic::Bytes> parse_psk(std::string_view text);

}  // namespace zorvi::script
