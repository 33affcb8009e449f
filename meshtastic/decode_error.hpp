#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "meshtastic/expected.hpp"

namespace zorvi::meshtastic {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType type) noexcept;

// The one error of every decoder: what went wrong, and the (message, field) pairs the failure
// passed through on its way out, innermost first. Built cheaply and trivially copyable (the pairs
// sit in place; the generator checks that no chain of nested known messages is longer than
// kMaxContext); the sentence is formatted only by text().
class WireDecodeError {
public:
    enum class Kind : std::uint8_t {
        length_delimiter_too_large,
        invalid_varint,
        recursion_limit,
        invalid_wire_type_value,
        invalid_key,
        invalid_tag,
        unexpected_wire_type,
        buffer_underflow,
        delimited_length_exceeded,
        unexpected_end_group,
        invalid_string,
    };

    // Message and field names are static strings of the generated code.
    struct Context {
        const char* message;
        const char* field;
        friend bool operator==(const Context&, const Context&) = default;
    };

    static constexpr std::size_t kMaxContext = 16;

    explicit WireDecodeError(Kind kind, std::uint64_t value = 0) : kind_(kind), value_(value) {}
    static WireDecodeError unexpected_wire_type(WireType actual, WireType expected) {
        WireDecodeError e(Kind::unexpected_wire_type);
        e.actual_ = actual;
        e.expected_ = expected;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // The offending key or wire type value, for the kinds that carry one.
    std::uint64_t value() const noexcept { return value_; }
    WireType actual() const noexcept { return actual_; }
    WireType expected() const noexcept { return expected_; }
    std::span<const Context> context() const noexcept { return {context_.data(), count_}; }

    void push(const char* message, const char* field) noexcept {
        assert(count_ < context_.size());
        if (count_ < context_.size()) context_[count_++] = {message, field};
    }

    // "failed to decode Protobuf message: " then each pair as "Message.field: ", then the kind.
    std::string text() const;
    // The kind's own description, without prefix or pairs.
    std::string kind_text() const;

private:
    Kind kind_;
    WireType actual_ = WireType::Varint;
    WireType expected_ = WireType::Varint;
    std::uint8_t count_ = 0;
    std::uint64_t value_ = 0;
    std::array<Context, kMaxContext> context_;
};

template <class T>
using DecodeResult = Expected<T, WireDecodeError>;
using DecodeStatus = Expected<void, WireDecodeError>;

inline Unexpected<WireDecodeError> decode_failure(WireDecodeError::Kind kind, std::uint64_t value = 0) {
    return Unexpected<WireDecodeError>(WireDecodeError(kind, value));
}

}  // namespace zorvi::meshtastic
