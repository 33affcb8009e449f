/*
 * Keeps secret bytes and 32-byte keys in owners that zero them on destruction, with libsodium
 * doing the wiping, the random bytes and the comparison. A move leaves one holder: SecretBytes
 * hands its buffer over, while SecretKey copies its array and zeroes the source. Random bytes go
 * through init_crypto first, which runs the library's set-up once.
 */
#include "vault/secret.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace zorvi::vault {

void init_crypto() noexcept {
    // The local static runs sodium_init once, even when threads arrive together; a result of 1
    // (already set up) counts as ready, below 0 does not.
    static const bool ready = [] { return sodium_init() >= 0; }();
    if (!ready) std::abort();  // no usable random source: nothing can be stored safely
}

void wipe(std::span<std::byte> bytes) noexcept {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void random_bytes(std::span<std::byte> out) noexcept {
    if (out.empty()) return;
    init_crypto();
    randombytes_buf(out.data(), out.size());
}

SecretBytes::SecretBytes(std::size_t size) : data_(size ? new std::byte[size]() : nullptr), size_(size) {}

SecretBytes SecretBytes::copy_of(std::span<const std::byte> bytes) {
    SecretBytes out(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
    // The moved pointer is null by now; a size left at, say, 5 would make bytes() span five bytes
    // from null.
    other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // Zeroes the bytes held so far; letting unique_ptr free them would leave them readable in
        // the heap.
        wipe();
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() noexcept {
    if (data_) vault::wipe(bytes());
    data_.reset();
    size_ = 0;
}

SecretKey SecretKey::random() {
    SecretKey key;
    random_bytes(std::as_writable_bytes(std::span(key.bytes_)));
    return key;
}

std::optional<SecretKey> SecretKey::from_bytes(std::span<const std::byte> bytes) {
    if (bytes.size() != size) return std::nullopt;
    SecretKey key;
    std::memcpy(key.bytes_.data(), bytes.data(), size);
    return key;
}

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
    sodium_memzero(other.bytes_.data(), size);
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        sodium_memzero(other.bytes_.data(), size);
    }
    return *this;
}

SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), size); }

SecretKey SecretKey::clone() const {
    SecretKey key;
    key.bytes_ = bytes_;
    return key;
}

bool SecretKey::equals(std::span<const std::byte> other) const noexcept {
    return other.size() == size && sodium_memcmp(bytes_.data(), other.data(), size) == 0;
}

}  // namespace zorvi::vault
