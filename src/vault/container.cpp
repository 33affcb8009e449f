#include "vault/container.hpp"

#include <sodium.h>

#include <cstring>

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
    random_bytes(std::span(nonce, nonce_size));
    unsigned long long written = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(nonce + nonce_size), &written, uc(plaintext.data()), plaintext.size(),
        uc(associated_data.data()), associated_data.size(), nullptr, uc(nonce), key.data());
    if (rc != 0 || written != plaintext.size() + tag_size) return fail("encryption failed");
    return out;
}

std::optional<SecretBytes> unseal(const SecretKey& key, std::span<const std::byte> container) {
    if (container.size() < container_overhead) return std::nullopt;
    if (std::memcmp(container.data(), container_magic.data(), container_magic.size()) != 0) return std::nullopt;
    const std::byte* nonce = container.data() + container_magic.size();
    const std::size_t sealed = container.size() - container_magic.size() - nonce_size;  // ciphertext + tag
    if (sealed - tag_size >= max_plaintext) return std::nullopt;
    init_crypto();
    SecretBytes plain(sealed - tag_size);
    unsigned long long opened = 0;
    // The tag is checked in constant time before anything is decrypted.
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &opened, nullptr, uc(nonce + nonce_size), sealed,
        uc(associated_data.data()), associated_data.size(), uc(nonce), key.data());
    if (rc != 0 || opened != plain.size()) return std::nullopt;
    return plain;
}

}  // namespace zorvi::vault
