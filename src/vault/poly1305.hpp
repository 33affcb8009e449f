#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvi::vault {

// The polynomial sum of one piece of data taken on its own; pieces summed apart join into the sum
// of the whole. It depends on the one-time key: wipe it when done.
struct TagPiece {
    std::uint64_t sum[3] = {};  // modulo 2^130 - 5, in limbs of 44, 44 and 42 bits
    std::uint64_t blocks = 0;   // 16-byte blocks, the last one zero-padded
    std::uint64_t bytes = 0;
};

// Poly1305 (RFC 8439) over data cut into 16-byte blocks with the last one zero-padded, as the
// AEAD construction feeds it. Its sum h = m1 r^q + ... + mq r splits as
// h(A || B) = h(A) r^blocks(B) + h(B), so pieces are summed on any thread at once (`sum`) and
// joined in order (`append`, one call at a time). The key is wiped when the object goes.
class Poly1305 {
public:
    static constexpr std::size_t key_size = 32;
    static constexpr std::size_t tag_size = 16;

    explicit Poly1305(std::span<const std::byte, key_size> one_time_key);
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;
    ~Poly1305();

    // Every piece but the last must be a multiple of 16 bytes long.
    TagPiece sum(std::span<const std::byte> data) const;
    void append(const TagPiece& piece);
    void tag(std::span<std::byte, tag_size> out) const;

private:
    std::uint64_t r_[3];
    std::uint64_t s_[2];
    std::uint64_t h_[3] = {};
};

}  // namespace zorvi::vault
