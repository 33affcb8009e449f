/*
 * Converts a typed word to the JSON value of a setting in two stages. parse_setting_value gives
 * the word a type from its spelling alone, without knowing the field; value_for_field then checks
 * that type against the field's kind, converts where the kind allows it and otherwise returns a
 * sentence naming the field. Enum and flag names stay text in the first stage and are looked up
 * only in the second. printed_form and kind_name describe a parsed value for messages.
 */
#include "script/schema/setting_value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "meshtastic/json/base64.hpp"
#include "script/schema/integer_parse.hpp"
#include "util/text.hpp"
#include "vault/base64.hpp"

namespace zorvi::script {

namespace {

using meshtastic::Bytes;
using meshtastic::json::Value;

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// The hex digits after "0x", two to a byte, a "0" put in front of an odd count. A pair may also
// be a plus sign and one digit.
std::optional<Bytes> read_hex(std::string_view digits) {
    std::string text(digits);
    // "abc" becomes "0abc" and reads as the bytes 0x0a 0xbc. The padding also shifts a plus sign:
    // "+5" is the byte 5, but "+ab" becomes "0+ab" and fails because the plus now stands in the
    // low position.
    if (text.size() % 2 != 0) text.insert(text.begin(), '0');
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto low = hex_digit(text[i + 1]);
        if (!low) return std::nullopt;
        if (text[i] == '+') {
            out.push_back(*low);
        } else if (const auto high = hex_digit(text[i])) {
            out.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Padded standard base64 with zero bits after the last byte, nothing else.
std::optional<Bytes> read_base64(std::string_view text) {
    auto decoded = vault::base64_decode(text);
    if (!decoded) return std::nullopt;
    const auto bytes = decoded->bytes();
    Bytes out(bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.begin(), [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
    return out;
}

// The lengths must match as well, so a mere prefix such as "tr" is not "true". Bytes outside A to
// Z are compared as they are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The true and false words. Full Unicode lower-casing gives these ASCII words only from ASCII
// letters (no other character lower-cases to one of their letters), so ASCII folding decides alike.
std::optional<bool> read_bool(std::string_view text) {
    // 1 and 0 are not among these words; they parse as integers, and value_for_field turns them
    // into a boolean for a Bool field.
    for (std::string_view word : {"t", "true", "yes"})
        if (equals_ignoring_ascii_case(text, word)) return true;
    for (std::string_view word : {"f", "false", "no"})
        if (equals_ignoring_ascii_case(text, word)) return false;
    return std::nullopt;
}

// Sign, then digits with an optional point (at least one digit), then an optional exponent; or
// inf, infinity, nan in any case. A value beyond the float range reads as infinity or zero.
std::optional<double> read_float(std::string_view text) {
    bool negative = false;
    // The sign is taken off here because std::from_chars rejects a leading plus. A second sign, as
    // in "+-5", finds no digit in the scan below and is refused.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity"))
        return sign * HUGE_VAL;
    if (equals_ignoring_ascii_case(text, "nan")) return std::nan("");

    std::size_t i = 0, digits = 0;
    long lead_exponent = 0;  // decimal exponent of the first non-zero digit, for out-of-range values
    bool seen_nonzero = false, after_point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !after_point) {
            after_point = true;
        } else if (c >= '0' && c <= '9') {
            ++digits;
            // Must come before the two counts: the first non-zero digit counts when it stands
            // before the point but not after it. The value is then 0.d… times ten to
            // lead_exponent: 123.4 gives 3, 0.001 gives -2.
            if (c != '0') seen_nonzero = true;
            if (!after_point && seen_nonzero) ++lead_exponent;
            if (after_point && !seen_nonzero) --lead_exponent;
        } else {
            break;
        }
    }
    if (digits == 0) return std::nullopt;
    long exponent = 0;
    if (i < text.size()) {
        if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
        std::string_view exp = text.substr(i + 1);
        const bool exp_negative = !exp.empty() && exp.front() == '-';
        if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) exp.remove_prefix(1);
        if (exp.empty() || !std::ranges::all_of(exp, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        // Far past the float range only the exponent's sign matters.
        for (const char c : exp) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
        if (exp_negative) exponent = -exponent;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports the same error for too large and too small and leaves `value` unchanged,
    // so the size is worked out from the scan: 1e400 gives 1 + 400, above zero, hence infinity;
    // 0.001e-400 gives -2 - 400, hence zero.
    if (ec == std::errc::result_out_of_range) {
        value = seen_nonzero && lead_exponent + exponent > 0 ? HUGE_VAL : 0.0;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

// Shortest text that reads back as the same double; fixed notation from 1e-4 up to 1e16, else
// exponent form without "+" or leading zeros; a whole number keeps one decimal.
std::string float_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    char buf[64];
    const double magnitude = std::fabs(x);
    // Zero is kept out of the exponent form so that it prints as 0.0. Sending large magnitudes
    // this way also keeps the fixed form below short enough for the buffer.
    if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
        const auto end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr;
        const std::string_view text(buf, end);
        const std::size_t e = text.find('e');
        int exponent = 0;
        std::string_view exp_text = text.substr(e + 1);
        // to_chars writes a sign and at least two exponent digits (1e+16, 1e-05). Reading them
        // into an int and printing that gives 1e16 and 1e-5; from_chars would refuse the plus
        // sign.
        if (exp_text.front() == '+') exp_text.remove_prefix(1);
        std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
        return fmt::format("{}e{}", text.substr(0, e), exponent);
    }
    const auto end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed).ptr;
    std::string text(buf, end);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the
        // control-character test below, breaking UTF-8 text apart.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{{{:x}}}", c);
            } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));  // C1 controls
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Names must match exactly, including case. One unknown name refuses the whole list, and the
// message offers the choices in their stored order.
Result<Value> flags_value(const std::string& name, const EnumValues& flags, std::string_view text) {
    std::int64_t bits = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        // Clamping to the size lets the last piece end the loop. In "A, B" the first comma is at 1
        // and pos becomes 2; the next search gives 4, the size, so B is read and pos becomes 5.
        // Flags worth 1 and 4 then give 5.
        const std::size_t comma = std::min(text.find(',', pos), text.size());
        const std::string_view piece = trim_unicode_space(text.substr(pos, comma - pos));
        pos = comma + 1;
        // Doubled or trailing commas are harmless, and a lone comma clears all the bits.
        if (piece.empty()) continue;
        const auto flag = std::ranges::find(flags, piece, &EnumValues::value_type::first);
        if (flag == flags.end()) {
            std::string choices;
            for (const auto& [flag_name, _] : flags) choices += (choices.empty() ? "" : ", ") + flag_name;
            return fail(fmt::format("{} has no flag called {}. Choices: {}", name, piece, choices));
        }
        bits |= static_cast<std::int64_t>(flag->second);
    }
    return Value(bits);
}

// `v` must hold an integer or text, which value_for_field checks first; std::get would throw for
// another type. A number is turned into its name, so both spellings yield the same JSON.
Result<Value> enum_value(const std::string& name, const EnumValues& values, const SettingValue& v) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
        for (const auto& [value_name, number] : values)
            if (static_cast<std::int64_t>(number) == *n) return Value(value_name);
        return fail(fmt::format("{} has no value numbered {}", name, *n));
    }
    const auto& s = std::get<std::string>(v);
    for (const auto& [value_name, _] : values)
        if (value_name == s) return Value(s);
    std::vector<std::string> names;
    for (const auto& [value_name, _] : values) names.push_back(value_name);
    // Sorts a copy for the message only; `values` keeps its order, which decides the name chosen
    // for a number that several names share.
    std::ranges::sort(names);
    return fail(fmt::format("{} does not have an enum called {}. Choices are: {}", name, s, fmt::join(names, ", ")));
}

}  // namespace

SettingValue parse_setting_value(std::string_view text) {
    if (text.empty()) return Bytes{};
    // A prefix alone doesn't settle the type: when the digits or the base64 don't decode, the word
    // goes on through the later readings, and 0xzz ends up as text.
    if (text.starts_with("0x") && std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        if (auto bytes = read_hex(text.substr(2))) return std::move(*bytes);
    if (text.size() >= 7 && text.starts_with("base64:"))
        if (auto bytes = read_base64(text.substr(7))) return std::move(*bytes);
    if (const auto b = read_bool(text)) return *b;
    // Integers come before floats, so 5 is Int and 5.0 is Float. Whole numbers beyond 64 bits fall
    // through and become Float, which an Int field refuses.
    if (const auto n = parse_integer<std::int64_t>(text)) return *n;
    if (const auto x = read_float(text)) return *x;
    return std::string(text);
}

std::string printed_form(const SettingValue& value) {
    // std::visit needs an overload for each alternative of SettingValue, so a new alternative must
    // be added here and in the table of kind_name.
    struct Printer {
        std::string operator()(const Bytes& b) const { return fmt::format("Bytes([{}])", fmt::join(b, ", ")); }
        std::string operator()(bool b) const { return b ? "Bool(true)" : "Bool(false)"; }
        std::string operator()(std::int64_t n) const { return fmt::format("Int({})", n); }
        std::string operator()(double x) const { return "Float(" + float_text(x) + ")"; }
        std::string operator()(const std::string& s) const { return "Str(" + debug_quoted(s) + ")"; }
    };
    return std::visit(Printer{}, value);
}

std::string_view kind_name(const SettingValue& value) {
    // Indexed by the variant's position, so the order must follow the alternatives of
    // SettingValue: an Int has index 2 and gives "a whole number".
    static constexpr std::string_view names[] = {"bytes", "true/false", "a whole number", "a decimal number", "text"};
    return names[value.index()];
}

Result<Value> value_for_field(const SettingField& field, std::string_view text) {
    const SettingValue v = parse_setting_value(text);
    const std::string name = field.display_name();
    const auto type_error = [&](std::string_view expected) {
        return fail(fmt::format("{} can't be set to {} ({} expected, got {})", name, text, expected, kind_name(v)));
    };
    const auto* b = std::get_if<bool>(&v);
    const auto* n = std::get_if<std::int64_t>(&v);
    switch (field.kind.type) {
    case FieldKind::Bool:
        if (b) return Value(*b);
        // Any number but zero counts as true, so 2 is accepted as well as 1.
        if (n) return Value(*n != 0);
        return type_error("true or false");
    case FieldKind::Int:
        if (b) return Value(std::int64_t{*b ? 1 : 0});
        if (n) return Value(*n);
        // Reached only by text, so a flag field also accepts a plain number, taken as the finished
        // bit mask. A field without flags refuses text.
        if (const auto* s = std::get_if<std::string>(&v); s && field.flags) return flags_value(name, *field.flags, *s);
        return type_error("a whole number");
    case FieldKind::Float:
        if (n) return Value(static_cast<double>(*n));
        // JSON has no infinity or NaN, so these become null instead of an error.
        if (const auto* x = std::get_if<double>(&v)) return std::isfinite(*x) ? Value(*x) : Value(nullptr);
        return type_error("a number");
    case FieldKind::Text:
        // A bare 0x parses to empty bytes too, so it is caught here and not stored as the two
        // characters typed.
        if (const auto* bytes = std::get_if<Bytes>(&v); bytes && bytes->empty()) return Value("");
        // Uses the typed characters, not the parsed value: 007, yes and 0x41 reach a text field
        // unchanged.
        return Value(std::string(text));
    case FieldKind::Bytes:
        // Encoded afresh, so both spellings give the same JSON: 0x0102 and base64:AQI= each yield
        // AQI=.
        if (const auto* bytes = std::get_if<Bytes>(&v)) return Value(meshtastic::json::base64(*bytes));
        return type_error("bytes (base64:\u2026 or 0x\u2026)");
    case FieldKind::Enum:
        // Words such as yes parse as Bool and get the type error, as do decimals and bytes.
        if (n || std::holds_alternative<std::string>(v)) return enum_value(name, field.kind.values, v);
        return type_error("a name");
    case FieldKind::Message:
        return fail(fmt::format("{0} is a group of settings; set its parts, e.g. {0}.<field>", name));
    }
    return type_error("a value");
}

}  // namespace zorvi::script
