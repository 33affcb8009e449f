#include "vault/container.hpp"

#include <sodium.h>

#include <bit>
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

// XChaCha20-Poly1305 (IETF) laid out by hand: an HChaCha20 subkey from the first 16 nonce bytes,
// then RFC 8439's AEAD with that subkey and the nonce 0,0,0,0 + the last 8 nonce bytes. Poly1305
// is done here rather than through libsodium's running state: its sum h = m1 r^q + ... + mq r
// splits, h(A || B) = h(A) r^blocks(B) + h(B), so pieces can be summed on several threads.
namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;  // GCC's 128-bit product
constexpr u64 mask44 = (u64{1} << 44) - 1;
constexpr u64 mask42 = (u64{1} << 42) - 1;

struct Field {
    u64 l[3] = {};
};

u64 load_le64(const unsigned char* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

void store_le64(unsigned char* out, u64 v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

Field from_halves(u64 lo, u64 hi) {
    return {{lo & mask44, ((lo >> 44) | (hi << 20)) & mask44, hi >> 24}};
}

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
    r.l[0] += static_cast<u64>(d2 >> 42) * 5;
    r.l[1] += r.l[0] >> 44;
    r.l[0] &= mask44;
    return r;
}

Field add(const Field& a, const Field& b) { return {{a.l[0] + b.l[0], a.l[1] + b.l[1], a.l[2] + b.l[2]}}; }

Field power(Field base, u64 e) {
    Field out{{1, 0, 0}};
    while (e) {
        if (e & 1) out = mul(out, base);
        base = mul(base, base);
        e >>= 1;
    }
    return out;
}

// Horner's rule over zero-padded 16-byte blocks, each with the bit 2^128 set.
Field sum_blocks(const Field& r, const unsigned char* p, std::size_t n) {
    const u64 r0 = r.l[0], r1 = r.l[1], r2 = r.l[2], s1 = r1 * 20, s2 = r2 * 20;
    u64 h0 = 0, h1 = 0, h2 = 0;
    std::size_t i = 0;
    // mul() with r's folded limbs kept in registers: this loop is where the tag's time goes.
    auto step = [&](const unsigned char* b) {
        const u64 lo = load_le64(b), hi = load_le64(b + 8);
        h0 += lo & mask44;
        h1 += ((lo >> 44) | (hi << 20)) & mask44;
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
    for (; i + 16 <= n; i += 16) step(p + i);
    if (i < n) {
        unsigned char last[16] = {};
        std::memcpy(last, p + i, n - i);
        step(last);
    }
    return Field{{h0, h1, h2}};
}

}  // namespace

struct SealStream::State {
    unsigned char subkey[crypto_stream_chacha20_ietf_KEYBYTES];
    unsigned char nonce[crypto_stream_chacha20_ietf_NONCEBYTES];
    Field r;
    u64 s[2];
    Field h;
    u64 bytes = 0;
};

SealStream::SealStream(const SecretKey& key, std::span<const std::byte, nonce_size> nonce)
    : state_(std::make_unique<State>()) {
    init_crypto();
    State& s = *state_;
    crypto_core_hchacha20(s.subkey, uc(nonce.data()), key.data(), nullptr);
    std::memset(s.nonce, 0, 4);
    std::memcpy(s.nonce + 4, nonce.data() + 16, 8);
    unsigned char block0[64] = {};
    crypto_stream_chacha20_ietf(block0, sizeof block0, s.nonce, s.subkey);
    s.r = from_halves(load_le64(block0) & 0x0ffffffc0fffffff, load_le64(block0 + 8) & 0x0ffffffc0ffffffc);
    s.s[0] = load_le64(block0 + 16);
    s.s[1] = load_le64(block0 + 24);
    sodium_memzero(block0, sizeof block0);
    s.h = sum_blocks(s.r, uc(associated_data.data()), associated_data.size());
}

SealStream::~SealStream() {
    if (state_) sodium_memzero(state_.get(), sizeof(State));
}

void SealStream::encrypt(std::uint64_t offset, std::span<const std::byte> in, std::span<std::byte> out) const {
    const State& s = *state_;
    // Block 0 gave the Poly1305 key; the data starts at block 1.
    crypto_stream_chacha20_ietf_xor_ic(reinterpret_cast<unsigned char*>(out.data()), uc(in.data()), in.size(),
                                       s.nonce, static_cast<std::uint32_t>(1 + offset / block), s.subkey);
}

TagPiece SealStream::authenticate(std::span<const std::byte> ciphertext) const {
    Field h = sum_blocks(state_->r, uc(ciphertext.data()), ciphertext.size());
    TagPiece piece{{h.l[0], h.l[1], h.l[2]}, (ciphertext.size() + 15) / 16, ciphertext.size()};
    sodium_memzero(&h, sizeof h);
    return piece;
}

void SealStream::append(const TagPiece& piece) {
    State& s = *state_;
    s.h = add(mul(s.h, power(s.r, piece.blocks)), Field{{piece.sum[0], piece.sum[1], piece.sum[2]}});
    s.bytes += piece.bytes;
}

void SealStream::finish(std::span<std::byte, tag_size> tag) {
    State& s = *state_;
    unsigned char lengths[16];
    store_le64(lengths, associated_data.size());
    store_le64(lengths + 8, s.bytes);
    Field h = s.h;
    {
        Field m = from_halves(load_le64(lengths), load_le64(lengths + 8));
        m.l[2] |= u64{1} << 40;
        h = mul(add(h, m), s.r);
    }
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
    g.l[0] = h.l[0] + 5;
    g.l[1] = h.l[1] + (g.l[0] >> 44);
    g.l[0] &= mask44;
    g.l[2] = h.l[2] + (g.l[1] >> 44) - (u64{1} << 42);
    g.l[1] &= mask44;
    const u64 take_g = (g.l[2] >> 63) - 1;  // all ones when g did not go below zero
    for (int i = 0; i < 3; ++i) h.l[i] = (h.l[i] & ~take_g) | (g.l[i] & take_g);
    const u64 lo = h.l[0] | (h.l[1] << 44);
    const u64 hi = (h.l[1] >> 20) | (h.l[2] << 24);
    const u128 t = (u128(hi) << 64 | lo) + (u128(s.s[1]) << 64 | s.s[0]);
    auto* out = reinterpret_cast<unsigned char*>(tag.data());
    store_le64(out, static_cast<u64>(t));
    store_le64(out + 8, static_cast<u64>(t >> 64));
    sodium_memzero(&h, sizeof h);
    sodium_memzero(&g, sizeof g);
}

}  // namespace zorvi::vault
