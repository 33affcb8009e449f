#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace zorvi::vault {

// Plaintext of stored files and other secrets: owns its bytes, cannot be copied by accident, and
// overwrites them with zeros when it goes away (early returns included).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);  // zero-filled
    static SecretBytes copy_of(std::span<const std::byte> bytes);

    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    std::byte* data() noexcept { return data_.get(); }
    const std::byte* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<std::byte> bytes() noexcept { return {data_.get(), size_}; }
    std::span<const std::byte> bytes() const noexcept { return {data_.get(), size_}; }

    // Zeroes and releases the bytes now.
    void wipe() noexcept;

private:
    std::unique_ptr<std::byte[]> data_;
    std::size_t size_ = 0;
};

// A 32-byte key (storage key or key-encryption key), wiped on destruction.
class SecretKey {
public:
    static constexpr std::size_t size = 32;

    // 32 bytes from the operating system's cryptographically secure generator.
    static SecretKey random();
    // Nothing unless `bytes` is exactly 32 bytes long.
    static std::optional<SecretKey> from_bytes(std::span<const std::byte> bytes);

    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    ~SecretKey();

    // An explicit copy, for the short-lived copies each operation takes out under its lock.
    SecretKey clone() const;

    const unsigned char* data() const noexcept { return bytes_.data(); }
    unsigned char* data() noexcept { return bytes_.data(); }
    std::span<const std::byte> bytes() const noexcept { return std::as_bytes(std::span(bytes_)); }

    // Constant-time comparison.
    bool equals(std::span<const std::byte> other) const noexcept;

private:
    SecretKey() = default;
    std::array<unsigned char, size> bytes_{};
};

// Zeroes memory in a way the compiler does not optimise away.
void wipe(std::span<std::byte> bytes) noexcept;

// Makes libsodium ready; aborts when the system has no usable random source.
void init_crypto() noexcept;

// Random bytes from the operating system's cryptographically secure generator.
void random_bytes(std::span<std::byte> out) noexcept;

}  // namespace zorvi::vault
