/*
 * Turns a decode error's stored codes into a readable sentence, and only when asked. text() joins
 * a fixed prefix, the context pairs and the result of kind_text(), which calls wire_type_name()
 * for a wire type mismatch.
 */
#include "meshtastic/decode_error.hpp"

namespace zorvi::meshtastic {

const char* wire_type_name(WireType type) noexcept {
    switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "?";
}

std::string WireDecodeError::kind_text() const {
    switch (kind_) {
    case Kind::length_delimiter_too_large: return "length delimiter exceeds maximum usize value";
    case Kind::invalid_varint: return "invalid varint";
    case Kind::recursion_limit: return "recursion limit reached";
    case Kind::invalid_wire_type_value: return "invalid wire type value: " + std::to_string(value_);
    case Kind::invalid_key: return "invalid key value: " + std::to_string(value_);
    case Kind::invalid_tag: return "invalid tag value: 0";
    // Both types are set by the unexpected_wire_type() factory. An error built with this kind
    // through the constructor would show Varint for each.
    case Kind::unexpected_wire_type: {
        std::string out = "invalid wire type: ";
        out.append(wire_type_name(actual_)).append(" (expected ").append(wire_type_name(expected_)).append(")");
        return out;
    }
    case Kind::buffer_underflow: return "buffer underflow";
    case Kind::delimited_length_exceeded: return "delimited length exceeded";
    case Kind::unexpected_end_group: return "unexpected end group tag";
    case Kind::invalid_string: return "invalid string value: data is not UTF-8 encoded";
    }
    return {};
}

std::string WireDecodeError::text() const {
    std::string out = "failed to decode Protobuf message: ";
    // Pairs print in the order they were pushed, innermost first. Pushing User, id and then
    // NodeInfo, user gives "User.id: NodeInfo.user: " before the kind.
    for (const auto& c : context()) {
        out += c.message;
        out += '.';
        out += c.field;
        out += ": ";
    }
    out += kind_text();
    return out;
}

}  // namespace zorvi::meshtastic
