#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/error.hpp"
#include "vault/secret.hpp"

namespace zorvi::vault {

inline constexpr std::size_t salt_size = 16;

// Argon2id (version 0x13, one lane) cost. The storage always uses `standard()`; tests that are
// not about the derivation itself pass a cheaper one.
struct KdfCost {
    std::uint64_t passes = 3;
    std::uint64_t memory_kib = 65536;

    static constexpr KdfCost standard() { return {}; }
    static constexpr KdfCost cheap() { return {1, 8}; }
};

// The 16-byte salt of one passphrase wrap, new for every set and every re-key.
std::array<std::byte, salt_size> new_salt();

// The key-encryption key: Argon2id of the passphrase bytes and the salt, 32 bytes, no secret and
// no associated data. Fails with the derivation's own text (salt too short, memory).
Result<SecretKey> derive_key(std::span<const std::byte> passphrase, std::span<const std::byte> salt,
                             KdfCost cost = KdfCost::standard());

Result<SecretKey> derive_key(std::string_view passphrase, std::span<const std::byte> salt,
                             KdfCost cost = KdfCost::standard());

}  // namespace zorvi::vault
