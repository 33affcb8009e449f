/*
 * Computes a Poly1305 tag from partial sums. sum() evaluates one piece starting from zero and
 * reads only r_, so it leaves the running state alone; append() then multiplies h_ by the power of
 * r that the piece's block count calls for and adds the piece. tag() reduces a copy of h_ and adds
 * s_. The 44, 44 and 42-bit limbs leave headroom in 64 bits, so carries can wait until the next
 * multiplication or the final reduction.
 */
#include "vault/poly1305.hpp"

#include <sodium.h>

#include <bit>
#include <cstring>

namespace zorvi::vault {
namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;  // GCC's 128-bit product
constexpr u64 mask44 = (u64{1} << 44) - 1;
constexpr u64 mask42 = (u64{1} << 42) - 1;

// Stands for l[0] + l[1] * 2^44 + l[2] * 2^88; limbs may run past their widths between carries.
struct Field {
    u64 l[3] = {};
};

u64 load_le64(const std::byte* p) {
    u64 v;
    // Copied because p needn't be aligned for a 64-bit load.
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

void store_le64(std::byte* out, u64 v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>(v >> (8 * i));
}

// The middle limb takes the top 20 bits of lo and the low 24 of hi, leaving 40 bits for the last.
Field from_halves(u64 lo, u64 hi) { return {{lo & mask44, ((lo >> 44) | (hi << 20)) & mask44, hi >> 24}}; }

// a * b mod 2^130 - 5, limbs left below 2^44 (2^42 for the top) but for a small carry into l[1].
// 2^132 = 4 * 2^130 folds back as 20.
Field mul(const Field& a, const Field& b) {
    const u128 d0 = u128(a.l[0]) * b.l[0] + u128(a.l[1]) * (b.l[2] * 20) + u128(a.l[2]) * (b.l[1] * 20);
    u128 d1 = u128(a.l[0]) * b.l[1] + u128(a.l[1]) * b.l[0] + u128(a.l[2]) * (b.l[2] * 20);
    u128 d2 = u128(a.l[0]) * b.l[2] + u128(a.l[1]) * b.l[1] + u128(a.l[2]) * b.l[0];
    Field r;
    r.l[0] = static_cast<u64>(d0) & mask44;
    d1 += static_cast<u64>(d0 >> 44);
    r.l[1] = static_cast<u64>(d1) & mask44;
    d2 += static_cast<u64>(d1 >> 44);
    r.l[2] = static_cast<u64>(d2) & mask42;
    // What lies above bit 130 returns at the bottom times 5, since 2^130 is 5 modulo the prime.
    r.l[0] += static_cast<u64>(d2 >> 42) * 5;
    r.l[1] += r.l[0] >> 44;
    r.l[0] &= mask44;
    return r;
}

// Doesn't carry: the limbs stay near 2^45 at most, which mul() and tag() absorb.
Field add(const Field& a, const Field& b) { return {{a.l[0] + b.l[0], a.l[1] + b.l[1], a.l[2] + b.l[2]}}; }

// Square and multiply: e = 5 (binary 101) gives base * base^4. An exponent of 0 gives 1, so
// appending an empty piece leaves the sum's value as it was.
Field power(Field base, u64 e) {
    Field out{{1, 0, 0}};
    while (e) {
        if (e & 1) out = mul(out, base);
        base = mul(base, base);
        e >>= 1;
    }
    return out;
}

}  // namespace

Poly1305::Poly1305(std::span<const std::byte, key_size> key) {
    // The masks clamp r as Poly1305 requires; the key's other half is used unchanged as s.
    const Field r = from_halves(load_le64(key.data()) & 0x0ffffffc0fffffff, load_le64(key.data() + 8) & 0x0ffffffc0ffffffc);
    std::memcpy(r_, r.l, sizeof r_);
    s_[0] = load_le64(key.data() + 16);
    s_[1] = load_le64(key.data() + 24);
}

Poly1305::~Poly1305() {
    // Unlike a plain memset, sodium_memzero isn't optimised away before the object goes.
    sodium_memzero(r_, sizeof r_);
    sodium_memzero(s_, sizeof s_);
    sodium_memzero(h_, sizeof h_);
}

// Horner's rule, each block with the bit 2^128 set; mul() written out with r's folded limbs kept
// in registers, since this loop is where the tag's time goes.
TagPiece Poly1305::sum(std::span<const std::byte> data) const {
    const u64 r0 = r_[0], r1 = r_[1], r2 = r_[2], s1 = r1 * 20, s2 = r2 * 20;
    u64 h0 = 0, h1 = 0, h2 = 0;
    auto step = [&](const std::byte* b) {
        const u64 lo = load_le64(b), hi = load_le64(b + 8);
        h0 += lo & mask44;
        h1 += ((lo >> 44) | (hi << 20)) & mask44;
        // The top limb starts at bit 88, so bit 40 here is 2^128.
        h2 += (hi >> 24) | (u64{1} << 40);
        const u128 d0 = u128(h0) * r0 + u128(h1) * s2 + u128(h2) * s1;
        u128 d1 = u128(h0) * r1 + u128(h1) * r0 + u128(h2) * s2;
        u128 d2 = u128(h0) * r2 + u128(h1) * r1 + u128(h2) * r0;
        h0 = static_cast<u64>(d0) & mask44;
        d1 += static_cast<u64>(d0 >> 44);
        h1 = static_cast<u64>(d1) & mask44;
        d2 += static_cast<u64>(d1 >> 44);
        h2 = static_cast<u64>(d2) & mask42;
        h0 += static_cast<u64>(d2 >> 42) * 5;
        h1 += h0 >> 44;
        h0 &= mask44;
    };
    const std::byte* p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) step(p + i);
    // For 40 bytes, two steps leave 8 bytes, zero-padded into a third block; blocks is then (40 +
    // 15) / 16 = 3.
    if (i < n) {
        std::byte last[16] = {};
        std::memcpy(last, p + i, n - i);
        step(last);
        sodium_memzero(last, sizeof last);
    }
    return TagPiece{{h0, h1, h2}, (n + 15) / 16, n};
}

void Poly1305::append(const TagPiece& piece) {
    const Field r{{r_[0], r_[1], r_[2]}};
    // A three-block piece moves everything before it up by r^3, hence the need to append in order.
    const Field h = add(mul(Field{{h_[0], h_[1], h_[2]}}, power(r, piece.blocks)),
                        Field{{piece.sum[0], piece.sum[1], piece.sum[2]}});
    std::memcpy(h_, h.l, sizeof h_);
}

void Poly1305::tag(std::span<std::byte, tag_size> out) const {
    Field h{{h_[0], h_[1], h_[2]}};
    // Carry fully, then take h - p when h >= p, without branching on the value.
    for (int round = 0; round < 2; ++round) {
        h.l[1] += h.l[0] >> 44;
        h.l[0] &= mask44;
        h.l[2] += h.l[1] >> 44;
        h.l[1] &= mask44;
        h.l[0] += (h.l[2] >> 42) * 5;
        h.l[2] &= mask42;
    }
    h.l[1] += h.l[0] >> 44;
    h.l[0] &= mask44;
    h.l[2] += h.l[1] >> 44;
    h.l[1] &= mask44;
    Field g;
    // h - p is h + 5 - 2^130. When h is below p the top limb wraps and sets bit 63, so take_g is 0
    // and h stays; h = p gives g = 0, which is taken.
    g.l[0] = h.l[0] + 5;
    g.l[1] = h.l[1] + (g.l[0] >> 44);
    g.l[0] &= mask44;
    g.l[2] = h.l[2] + (g.l[1] >> 44) - (u64{1} << 42);
    g.l[1] &= mask44;
    const u64 take_g = (g.l[2] >> 63) - 1;  // all ones when g did not go below zero
    for (int i = 0; i < 3; ++i) h.l[i] = (h.l[i] & ~take_g) | (g.l[i] & take_g);
    const u64 lo = h.l[0] | (h.l[1] << 44);
    const u64 hi = (h.l[1] >> 20) | (h.l[2] << 24);
    // Adds s modulo 2^128; the carry out of the top is dropped.
    const u128 t = (u128(hi) << 64 | lo) + (u128(s_[1]) << 64 | s_[0]);
    store_le64(out.data(), static_cast<u64>(t));
    store_le64(out.data() + 8, static_cast<u64>(t >> 64));
    sodium_memzero(&h, sizeof h);
    sodium_memzero(&g, sizeof g);
}

}  // namespace zorvi::vault
