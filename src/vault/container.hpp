#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "vault/secret.hpp"

namespace zorvi::vault {

// Container: "ZOV1", a 24-byte nonce, the XChaCha20 ciphertext, the 16-byte Poly1305 tag.
inline constexpr std::string_view container_magic = "ZOV1";
inline constexpr std::size_t nonce_size = 24;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t container_overhead = 4 + nonce_size + tag_size;  // 44

// Bound to every container this program writes or reads; 18 bytes.
inline constexpr std::string_view associated_data = "zorvi storage v1.0";
static_assert(associated_data.size() == 18);

// ChaCha20's 32-bit block counter: plaintexts of this size or more cannot be sealed.
inline constexpr std::uint64_t max_plaintext = (std::uint64_t{1} << 38) - 64;

// Seals `plaintext` under `key` with a fresh random nonce. Fails only with "encryption failed"
// for a plaintext too long for the cipher.
Result<std::vector<std::byte>> seal(const SecretKey& key, std::span<const std::byte> plaintext);

// Opens a container; nothing when it is short, has another magic, or fails authentication
// (wrong key, damage, truncation). Callers give the failure its own sentence.
std::optional<SecretBytes> unseal(const SecretKey& key, std::span<const std::byte> container);

// The same cipher as `seal`, taken in pieces so that a big plaintext can be encrypted on several
// threads and written out while the rest is still being sealed: for one nonce it gives exactly
// seal's ciphertext and tag. `encrypt` takes any piece, from any thread at once, at its offset in
// the plaintext (a multiple of 64 bytes, one keystream block). `authenticate` then takes the
// ciphertext in its order, in pieces of any length, one call at a time. The caller keeps the total
// under max_plaintext. The subkey and the authenticator's state are wiped when the stream goes.
class SealStream {
public:
    static constexpr std::size_t block = 64;

    SealStream(const SecretKey& key, std::span<const std::byte, nonce_size> nonce);
    SealStream(const SealStream&) = delete;
    SealStream& operator=(const SealStream&) = delete;
    ~SealStream();

    // `out` is as long as `in` and either the same memory or apart from it.
    void encrypt(std::uint64_t offset, std::span<const std::byte> in, std::span<std::byte> out) const;
    void authenticate(std::span<const std::byte> ciphertext);
    // The tag over the associated data and all the ciphertext authenticated.
    void finish(std::span<std::byte, tag_size> tag);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zorvi::vault
