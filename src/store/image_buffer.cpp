#include "store/image_buffer.hpp"

#include <sodium.h>
#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

namespace zorvi::store {
namespace {

// Database images run to hundreds of MiB. Mapping them with their pages populated up front costs
// far less than faulting them in one by one while copying.
constexpr std::size_t map_threshold = std::size_t{1} << 20;

std::byte* allocate(std::size_t size) {
    if (size == 0) return nullptr;
    if (size < map_threshold) return new std::byte[size];
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::byte*>(p);
}

void release(std::byte* p, std::size_t size) noexcept {
    if (!p) return;
    if (size < map_threshold) {
        delete[] p;
    } else {
        ::munmap(p, size);
    }
}

}  // namespace

ImageBuffer::ImageBuffer(std::size_t size) : data_(allocate(size)), size_(size) {
    // Small buffers come from new[] uninitialised; mapped ones are already zero.
    if (size && size < map_threshold) std::memset(data_, 0, size);
}

ImageBuffer::ImageBuffer(std::span<const std::byte> bytes) : data_(allocate(bytes.size())), size_(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

ImageBuffer::ImageBuffer(ImageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ImageBuffer& ImageBuffer::operator=(ImageBuffer&& other) noexcept {
    if (this != &other) {
        wipe();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

ImageBuffer::~ImageBuffer() { wipe(); }

void ImageBuffer::wipe() noexcept {
    if (data_) {
        sodium_memzero(data_, size_);
        release(data_, size_);
    }
    data_ = nullptr;
    size_ = 0;
}

}  // namespace zorvi::store
