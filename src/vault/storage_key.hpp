#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vault/secret.hpp"

namespace zorvi::vault {

// 32 fresh bytes from the system's secure random generator, for keys that leave the process in
// the clear (a new channel's psk). The vault's own key is a SecretKey::random() instead.
inline std::array<std::uint8_t, 32> new_storage_key() noexcept {
    std::array<std::uint8_t, 32> key;
    random_bytes(std::as_writable_bytes(std::span(key)));
    return key;
}

}  // namespace zorvi::vault
