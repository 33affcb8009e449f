/*
 * Encrypts and decrypts containers laid out as magic, nonce, ciphertext and tag, using
 * XChaCha20-Poly1305. seal and unseal treat a whole message in one call. SealStream does the same
 * encryption piece by piece and leaves writing the magic and nonce to its caller. Its pieces may
 * be encrypted in any order, but their ciphertext must be authenticated from first to last before
 * finish produces the tag.
 */
#include "vault/container.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>

namespace zorvi::vault {
namespace {

const unsigned char* uc(const void* p) { return static_cast<const unsigned char*>(p); }

}  // namespace

Result<std::vector<std::byte>> seal(const SecretKey& key, std::span<const std::byte> plaintext) {
    if (plaintext.size() >= max_plaintext) return fail("encryption failed");
    init_crypto();
    std::vector<std::byte> out(plaintext.size() + container_overhead);
    std::memcpy(out.data(), container_magic.data(), container_magic.size());
    std::byte* nonce = out.data() + container_magic.size();
    // Each call draws a new nonce, since repeating one under the same key would expose how two
    // plaintexts differ. It travels in the container because unseal needs it.
    random_bytes(std::span(nonce, nonce_size));
    unsigned long long written = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(nonce + nonce_size), &written, uc(plaintext.data()), plaintext.size(),
        uc(associated_data.data()), associated_data.size(), nullptr, uc(nonce), key.data());
    if (rc != 0 || written != plaintext.size() + tag_size) return fail("encryption failed");
    return out;
}

std::optional<SecretBytes> unseal(const SecretKey& key, std::span<const std::byte> container) {
    // This must come first: it keeps the reads below in bounds and the size subtractions from
    // wrapping. A container of exactly the overhead passes and holds an empty plaintext.
    if (container.size() < container_overhead) return std::nullopt;
    if (std::memcmp(container.data(), container_magic.data(), container_magic.size()) != 0) return std::nullopt;
    const std::byte* nonce = container.data() + container_magic.size();
    const std::size_t sealed = container.size() - container_magic.size() - nonce_size;  // ciphertext + tag
    // The same limit as in seal, tested before the buffer is allocated.
    if (sealed - tag_size >= max_plaintext) return std::nullopt;
    init_crypto();
    SecretBytes plain(sealed - tag_size);
    unsigned long long opened = 0;
    // The tag is checked in constant time before anything is decrypted.
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &opened, nullptr, uc(nonce + nonce_size), sealed,
        uc(associated_data.data()), associated_data.size(), uc(nonce), key.data());
    // A wrong key and altered data both end here and can't be told apart by the caller.
    if (rc != 0 || opened != plain.size()) return std::nullopt;
    return plain;
}

// XChaCha20-Poly1305 (IETF) from libsodium's parts: an HChaCha20 subkey from the first 16 nonce
// bytes, then RFC 8439's AEAD with that subkey and the nonce 0,0,0,0 + the last 8 nonce bytes.
struct SealStream::State {
    unsigned char subkey[crypto_stream_chacha20_ietf_KEYBYTES];
    unsigned char nonce[crypto_stream_chacha20_ietf_NONCEBYTES];
    crypto_onetimeauth_poly1305_state mac;
    // Ciphertext bytes authenticated so far; finish needs the total for the padding and the length
    // field.
    std::uint64_t bytes = 0;
};

namespace {

// The AEAD pads the associated data and the ciphertext each to a multiple of 16 bytes.
void pad16(crypto_onetimeauth_poly1305_state& mac, std::uint64_t length) {
    static const unsigned char zeros[16] = {};
    // The outer modulo turns 16 into 0, so a length already aligned adds nothing: length 13 adds 3
    // zeros, length 32 adds none.
    crypto_onetimeauth_poly1305_update(&mac, zeros, (16 - length % 16) % 16);
}

void store_le64(unsigned char* out, std::uint64_t v) {
    // Shifting puts the lowest byte first whatever the host's byte order, as the AEAD's length
    // fields require.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

SealStream::SealStream(const SecretKey& key, std::span<const std::byte, nonce_size> nonce)
    : state_(std::make_unique<State>()) {
    init_crypto();
    State& s = *state_;
    crypto_core_hchacha20(s.subkey, uc(nonce.data()), key.data(), nullptr);
    std::memset(s.nonce, 0, 4);
    std::memcpy(s.nonce + 4, nonce.data() + 16, 8);
    // Keystream block 0 gives the one-time Poly1305 key.
    unsigned char block0[64] = {};
    crypto_stream_chacha20_ietf(block0, sizeof block0, s.nonce, s.subkey);
    crypto_onetimeauth_poly1305_init(&s.mac, block0);
    sodium_memzero(block0, sizeof block0);
    // The associated data must enter the MAC before any ciphertext, so it is absorbed and padded
    // here, ahead of the first authenticate call.
    crypto_onetimeauth_poly1305_update(&s.mac, uc(associated_data.data()), associated_data.size());
    pad16(s.mac, associated_data.size());
}

SealStream::~SealStream() {
    // The state holds the subkey and the running MAC, so it is wiped before its memory is
    // released.
    if (state_) sodium_memzero(state_.get(), sizeof(State));
}

// The offset must be a multiple of block, because the division drops any remainder; an offset of
// two blocks starts at counter 3. The state is only read, so calls don't depend on one another.
// out needs room for as many bytes as in.
void SealStream::encrypt(std::uint64_t offset, std::span<const std::byte> in, std::span<std::byte> out) const {
    const State& s = *state_;
    // Block 0 gave the Poly1305 key; the data starts at block 1.
    crypto_stream_chacha20_ietf_xor_ic(reinterpret_cast<unsigned char*>(out.data()), uc(in.data()), in.size(),
                                       s.nonce, static_cast<std::uint32_t>(1 + offset / block), s.subkey);
}

// Takes the output of encrypt, not the plaintext. Pieces may have any length, because padding is
// added once, in finish.
void SealStream::authenticate(std::span<const std::byte> ciphertext) {
    crypto_onetimeauth_poly1305_update(&state_->mac, uc(ciphertext.data()), ciphertext.size());
    state_->bytes += ciphertext.size();
}

// Call it once, after the last authenticate, since finalizing ends the MAC state. The order is
// fixed by the AEAD: ciphertext padding, then the associated data's length, then the ciphertext's.
// Any other order would give a tag that unseal rejects.
void SealStream::finish(std::span<std::byte, tag_size> tag) {
    State& s = *state_;
    pad16(s.mac, s.bytes);
    unsigned char lengths[16];
    store_le64(lengths, associated_data.size());
    store_le64(lengths + 8, s.bytes);
    crypto_onetimeauth_poly1305_update(&s.mac, lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&s.mac, reinterpret_cast<unsigned char*>(tag.data()));
}

}  // namespace zorvi::vault
