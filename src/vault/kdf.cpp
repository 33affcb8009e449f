/*
 * Turns a passphrase and a salt into a 32-byte key with libsodium's Argon2id. Lengths and the
 * number of passes are checked first, so each of those mistakes gets its own message; the memory
 * cost is left to libsodium, whose refusal comes back as a failed derivation. The text overload
 * only views its characters as bytes, so both give the same key.
 */
#include "vault/kdf.hpp"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <limits>

namespace zorvi::vault {

std::array<std::byte, salt_size> new_salt() {
    std::array<std::byte, salt_size> salt{};
    random_bytes(salt);
    return salt;
}

Result<SecretKey> derive_key(std::span<const std::byte> passphrase, std::span<const std::byte> salt,
                             KdfCost cost) {
    if (salt.size() < 8) return fail("Salt is too short");
    // libsodium's Argon2id takes exactly 16 salt bytes, which is all the storage ever writes.
    if (salt.size() != salt_size) return fail("Salt is not 16 bytes long");
    if (passphrase.size() > std::numeric_limits<std::uint32_t>::max()) return fail("Password is too long");
    if (cost.passes < crypto_pwhash_argon2id_OPSLIMIT_MIN) return fail("Time cost is too small");
    init_crypto();
    std::array<unsigned char, SecretKey::size> out{};
    // Cleared because it is read after a failure: an ENOMEM left by an earlier call would be
    // reported as a lack of memory.
    errno = 0;
    // An empty span may have no storage at all; libsodium wants a pointer even for no bytes.
    const char* text = passphrase.empty() ? "" : reinterpret_cast<const char*>(passphrase.data());
    // The cost is in KiB and libsodium takes bytes: the standard 65536 becomes 67108864.
    int rc = crypto_pwhash(out.data(), out.size(), text,
                           passphrase.size(), reinterpret_cast<const unsigned char*>(salt.data()), cost.passes,
                           static_cast<std::size_t>(cost.memory_kib) * 1024, crypto_pwhash_ALG_ARGON2ID13);
    if (rc != 0) {
        sodium_memzero(out.data(), out.size());
        return fail(errno == ENOMEM ? "Memory allocation error" : "Key derivation failed");
    }
    auto key = SecretKey::from_bytes(std::as_bytes(std::span(out)));
    sodium_memzero(out.data(), out.size());
    return std::move(*key);
}

Result<SecretKey> derive_key(std::string_view passphrase, std::span<const std::byte> salt, KdfCost cost) {
    return derive_key(std::as_bytes(std::span(passphrase.data(), passphrase.size())), salt, cost);
}

}  // namespace zorvi::vault
