/*
 * Holds a heap buffer that is overwritten with zeros before it is freed, whether through
 * destruction, move assignment or an explicit wipe.
 */
#include "store/secret_bytes.hpp"

#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

namespace zorvi::store {

// The trailing () zero-fills the array; size 0 allocates nothing.
SecretBytes::SecretBytes(std::size_t size) : data_(size ? new std::byte[size]() : nullptr), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::byte> bytes)
    // Left uninitialised: the copy fills it at once, and images can be large.
    : data_(bytes.empty() ? nullptr : new std::byte[bytes.size()]), size_(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // Without this check a self-move would wipe the bytes it is meant to keep.
    if (this != &other) {
        wipe();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() noexcept {
    if (data_) {
        // Unlike a plain memset right before delete[], this call isn't optimised away.
        sodium_memzero(data_, size_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}

}  // namespace zorvi::store
