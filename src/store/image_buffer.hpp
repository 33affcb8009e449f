#pragma once

#include <cstddef>
#include <span>

namespace zorvi::store {

// Owns a buffer of plaintext (a database image) and overwrites the whole allocation with zeros
// when it goes away, so early returns wipe too. Move-only.
class ImageBuffer {
public:
    ImageBuffer() = default;
    explicit ImageBuffer(std::size_t size);
    explicit ImageBuffer(std::span<const std::byte> bytes);
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;
    ImageBuffer(ImageBuffer&& other) noexcept;
    ImageBuffer& operator=(ImageBuffer&& other) noexcept;
    ~ImageBuffer();

    std::byte* data() noexcept { return data_; }
    const std::byte* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
    std::span<std::byte> bytes() noexcept { return {data_, size_}; }

    // Zeroes and frees the buffer now.
    void wipe() noexcept;

private:
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zorvi::store
