#pragma once

// Wire-format runtime of the generated codec: a read cursor with the primitive field readers, and
// the primitive writers that fill a buffer measured beforehand.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "meshtastic/decode_error.hpp"

namespace zorvi::meshtastic {

using Bytes = std::vector<std::uint8_t>;

// The unread part of one input. Owns nothing and is cheap to copy. Every read checks against the
// end of the whole input; a message body's own end is the caller's business (see merge_message).
struct Reader {
    const std::uint8_t* pos = nullptr;
    const std::uint8_t* end = nullptr;

    Reader() = default;
    Reader(const std::uint8_t* data, std::size_t size) : pos(data), end(data + size) {}
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - pos); }
    bool empty() const noexcept { return pos >= end; }
};

namespace wire {

using Kind = WireDecodeError::Kind;

DecodeStatus read_varint_slow(Reader& r, std::uint64_t& out);

// At most 10 bytes, and a tenth byte above 1 would overflow 64 bits: both are "invalid varint",
// as is a varint cut short by the end of the input.
inline DecodeStatus read_varint(Reader& r, std::uint64_t& out) {
    if (r.pos < r.end && *r.pos < 0x80) [[likely]] {
        out = *r.pos++;
        return {};
    }
    return read_varint_slow(r, out);
}

// Keys wider than 32 bits, wire types 6 and 7 and field number 0 are rejected before anything
// is narrowed.
inline DecodeStatus read_key(Reader& r, std::uint32_t& number, WireType& type) {
    std::uint64_t key;
    if (r.pos < r.end && *r.pos < 0x80) [[likely]] {
        key = *r.pos++;
    } else if (auto s = read_varint_slow(r, key); !s) {
        return s;
    }
    if (key > 0xFFFFFFFFu) return decode_failure(Kind::invalid_key, key);
    const auto wt = static_cast<std::uint32_t>(key & 7);
    if (wt > 5) return decode_failure(Kind::invalid_wire_type_value, wt);
    if (key < 8) return decode_failure(Kind::invalid_tag);
    number = static_cast<std::uint32_t>(key >> 3);
    type = static_cast<WireType>(wt);
    return {};
}

inline DecodeStatus check_wire_type(WireType expected, WireType actual) {
    if (expected != actual) [[unlikely]]
        return Unexpected<WireDecodeError>(WireDecodeError::unexpected_wire_type(actual, expected));
    return {};
}

// Reads a length prefix and checks it against what remains of the input.
inline DecodeStatus read_length(Reader& r, std::size_t& len) {
    std::uint64_t v;
    if (auto s = read_varint(r, v); !s) return s;
    if (v > r.remaining()) return decode_failure(Kind::buffer_underflow);
    len = static_cast<std::size_t>(v);
    return {};
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Scalar readers: the wire type is checked first, then the value is read.
inline DecodeStatus merge_varint(WireType wt, std::uint64_t& out, Reader& r) {
    if (auto s = check_wire_type(WireType::Varint, wt); !s) return s;
    return read_varint(r, out);
}

template <class T>
inline DecodeStatus merge_varint_as(WireType wt, T& out, Reader& r) {
    std::uint64_t v;
    if (auto s = merge_varint(wt, v, r); !s) return s;
    out = static_cast<T>(v);  // 32-bit members keep the low 32 bits
    return {};
}

inline DecodeStatus merge_uint32(WireType wt, std::uint32_t& out, Reader& r) { return merge_varint_as(wt, out, r); }
inline DecodeStatus merge_int32(WireType wt, std::int32_t& out, Reader& r) { return merge_varint_as(wt, out, r); }
inline DecodeStatus merge_uint64(WireType wt, std::uint64_t& out, Reader& r) { return merge_varint(wt, out, r); }
inline DecodeStatus merge_int64(WireType wt, std::int64_t& out, Reader& r) { return merge_varint_as(wt, out, r); }

inline DecodeStatus merge_bool(WireType wt, bool& out, Reader& r) {
    std::uint64_t v;
    if (auto s = merge_varint(wt, v, r); !s) return s;
    out = v != 0;
    return {};
}

inline DecodeStatus merge_sint32(WireType wt, std::int32_t& out, Reader& r) {
    std::uint64_t v;
    if (auto s = merge_varint(wt, v, r); !s) return s;
    const auto u = static_cast<std::uint32_t>(v);
    out = static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1)));
    return {};
}

inline DecodeStatus merge_sint64(WireType wt, std::int64_t& out, Reader& r) {
    std::uint64_t v;
    if (auto s = merge_varint(wt, v, r); !s) return s;
    out = static_cast<std::int64_t>((v >> 1) ^ (0ull - (v & 1)));
    return {};
}

template <class T>
inline DecodeStatus merge_fixed32_as(WireType wt, T& out, Reader& r) {
    static_assert(sizeof(T) == 4);
    if (auto s = check_wire_type(WireType::ThirtyTwoBit, wt); !s) return s;
    if (r.remaining() < 4) return decode_failure(Kind::buffer_underflow);
    const std::uint32_t v = load_le32(r.pos);
    std::memcpy(&out, &v, 4);
    r.pos += 4;
    return {};
}

template <class T>
inline DecodeStatus merge_fixed64_as(WireType wt, T& out, Reader& r) {
    static_assert(sizeof(T) == 8);
    if (auto s = check_wire_type(WireType::SixtyFourBit, wt); !s) return s;
    if (r.remaining() < 8) return decode_failure(Kind::buffer_underflow);
    const std::uint64_t v = load_le64(r.pos);
    std::memcpy(&out, &v, 8);
    r.pos += 8;
    return {};
}

inline DecodeStatus merge_fixed32(WireType wt, std::uint32_t& out, Reader& r) { return merge_fixed32_as(wt, out, r); }
inline DecodeStatus merge_sfixed32(WireType wt, std::int32_t& out, Reader& r) { return merge_fixed32_as(wt, out, r); }
inline DecodeStatus merge_float(WireType wt, float& out, Reader& r) { return merge_fixed32_as(wt, out, r); }
inline DecodeStatus merge_fixed64(WireType wt, std::uint64_t& out, Reader& r) { return merge_fixed64_as(wt, out, r); }
inline DecodeStatus merge_sfixed64(WireType wt, std::int64_t& out, Reader& r) { return merge_fixed64_as(wt, out, r); }
inline DecodeStatus merge_double(WireType wt, double& out, Reader& r) { return merge_fixed64_as(wt, out, r); }

inline DecodeStatus merge_bytes(WireType wt, Bytes& out, Reader& r) {
    if (auto s = check_wire_type(WireType::LengthDelimited, wt); !s) return s;
    std::size_t len;
    if (auto s = read_length(r, len); !s) return s;
    out.assign(r.pos, r.pos + len);
    r.pos += len;
    return {};
}

bool is_utf8(const std::uint8_t* p, std::size_t n) noexcept;

// Replaces the text; on any failure the member is left empty.
inline DecodeStatus merge_string(WireType wt, std::string& out, Reader& r) {
    out.clear();
    if (auto s = check_wire_type(WireType::LengthDelimited, wt); !s) return s;
    std::size_t len;
    if (auto s = read_length(r, len); !s) return s;
    if (!is_utf8(r.pos, len)) return decode_failure(Kind::invalid_string);
    out.assign(reinterpret_cast<const char*>(r.pos), len);
    r.pos += len;
    return {};
}

// Consumes one field the schema does not name. `depth` is the budget of the message it sits in;
// each field inside a group is skipped with one less.
DecodeStatus skip_field(WireType wt, std::uint32_t number, Reader& r, int depth);

inline int nested(int depth) { return depth > 0 ? depth - 1 : 0; }

// Reads one length-delimited occurrence of a message into `rec`: `merge_field(rec, number, wt,
// reader, depth)` handles each field with the budget one below `depth`. The stated length is
// checked against the whole input only; a field that carries the position past the body's end
// makes this occurrence fail with "delimited length exceeded".
template <class Record, class MergeField>
inline DecodeStatus merge_message(WireType wt, Record& rec, Reader& r, int depth, MergeField merge_field) {
    if (auto s = check_wire_type(WireType::LengthDelimited, wt); !s) return s;
    std::size_t len;
    if (auto s = read_length(r, len); !s) return s;
    const std::uint8_t* const limit = r.pos + len;
    const int inner = nested(depth);
    while (r.pos < limit) {
        std::uint32_t number;
        WireType type;
        if (auto s = read_key(r, number, type); !s) return s;
        if (auto s = merge_field(rec, number, type, r, inner); !s) return s;
    }
    if (r.pos != limit) return decode_failure(Kind::delimited_length_exceeded);
    return {};
}

// Reads a whole input as one message, its fields with the full budget.
template <class Record, class MergeField>
inline DecodeResult<Record> decode_message(const std::uint8_t* data, std::size_t size, int depth,
                                           MergeField merge_field) {
    DecodeResult<Record> out{};
    Record& rec = *out;
    Reader r(data, size);
    while (r.pos < r.end) {
        std::uint32_t number;
        WireType type;
        if (auto s = read_key(r, number, type); !s) [[unlikely]] {
            out = Unexpected<WireDecodeError>(std::move(s.error()));
            break;
        }
        if (auto s = merge_field(rec, number, type, r, depth); !s) [[unlikely]] {
            out = Unexpected<WireDecodeError>(std::move(s.error()));
            break;
        }
    }
    return out;
}

// A repeated scalar takes one element in its own wire type, or a packed run in a length-delimited
// field (whose end is checked as a message body's is).
template <class T, class MergeOne>
inline DecodeStatus merge_repeated(WireType own, WireType wt, std::vector<T>& out, Reader& r, MergeOne merge_one) {
    if (wt == WireType::LengthDelimited) {
        std::size_t len;
        if (auto s = read_length(r, len); !s) return s;
        const std::uint8_t* const limit = r.pos + len;
        while (r.pos < limit) {
            T v{};
            if (auto s = merge_one(own, v, r); !s) return s;
            out.push_back(v);
        }
        if (r.pos != limit) return decode_failure(Kind::delimited_length_exceeded);
        return {};
    }
    if (auto s = check_wire_type(own, wt); !s) return s;
    T v{};
    if (auto s = merge_one(own, v, r); !s) return s;
    out.push_back(v);
    return {};
}

// Writers. The buffer was sized from the *_encoded_len functions, so nothing here checks room.
constexpr std::size_t varint_len(std::uint64_t v) noexcept {
    return static_cast<std::size_t>((std::bit_width(v | 1) * 9 + 64) / 64);
}
constexpr std::size_t int32_len(std::int32_t v) noexcept {
    return varint_len(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
constexpr std::uint32_t zigzag32(std::int32_t v) noexcept {
    return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
constexpr std::uint64_t zigzag64(std::int64_t v) noexcept {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::size_t delimited_len(std::size_t body) noexcept { return varint_len(body) + body; }

inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) noexcept {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}
inline std::uint8_t* put_int32(std::uint8_t* p, std::int32_t v) noexcept {
    return put_varint(p, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
inline std::uint8_t* put_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
    return p + 4;
}
inline std::uint8_t* put_le64(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
    return p + 8;
}
inline std::uint8_t* put_float(std::uint8_t* p, float v) noexcept { return put_le32(p, std::bit_cast<std::uint32_t>(v)); }
inline std::uint8_t* put_double(std::uint8_t* p, double v) noexcept { return put_le64(p, std::bit_cast<std::uint64_t>(v)); }
inline std::uint8_t* put_raw(std::uint8_t* p, const void* data, std::size_t n) noexcept {
    if (n) std::memcpy(p, data, n);
    return p + n;
}

// Lengths of nested messages, measured once: the measuring pass claims a slot for each nested
// message before measuring it, the writing pass takes slots in the same order. Past the last slot
// a length is measured again rather than stored, so encoding never allocates for it.
class SizeCache {
public:
    static constexpr std::size_t kSlots = 32;
    std::size_t claim() noexcept { return claimed_++; }
    void store(std::size_t slot, std::size_t len) noexcept {
        if (slot < kSlots) slots_[slot] = len;
    }
    std::size_t take() noexcept { return taken_++; }
    bool cached(std::size_t slot) const noexcept { return slot < kSlots; }
    std::size_t at(std::size_t slot) const noexcept { return slots_[slot]; }

private:
    std::size_t slots_[kSlots];
    std::size_t claimed_ = 0;
    std::size_t taken_ = 0;
};

// The body length of one nested message, recorded in `c` when there is one.
template <class Measure>
inline std::size_t measure_nested(SizeCache* c, Measure measure) {
    if (!c) return measure(nullptr);
    const std::size_t slot = c->claim();
    const std::size_t len = measure(c);
    c->store(slot, len);
    return len;
}

// Appends `n` bytes to `out` and returns where to write them; the one allocation of an encode.
inline std::uint8_t* grow(Bytes& out, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    return out.data() + at;
}

}  // namespace wire
}  // namespace zorvi::meshtastic
