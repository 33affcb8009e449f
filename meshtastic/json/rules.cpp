/*
 * Reads single JSON values into C++ scalars and words the errors for those that do not fit. Each
 * reader picks its path by the JSON type, and returns true with `out` set or false with `err` set
 * and `out` untouched. Numbers may also arrive as text, which goes through the two strict text
 * parsers here. The templates in the header call these readers for each field and supply the
 * ranges and enum tables.
 */
#include "meshtastic/json/rules.hpp"

#include <charconv>

#include <fmt/format.h>

namespace zorvi::meshtastic::json {

std::string invalid_variant(std::int32_t n) { return fmt::format("Invalid variant {}", n); }
Error invalid_variant_error(std::int32_t n) { return Error(invalid_variant(n)); }

std::string describe(const Value& v) {
    using T = Value::value_t;
    // The JSON library keeps signed and unsigned integers as separate types; both are described as
    // integers.
    switch (v.type()) {
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case T::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case T::string: {
        std::string s = "string ";
        append_quoted(s, v.get_ref<const std::string&>());
        return s;
    }
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "null";
    }
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// For a value of an acceptable JSON type whose content is refused, such as an integer that
// read_enum cannot take; invalid_type is for the wrong JSON type.
std::string invalid_value(const Value& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

namespace {

// Decimal integer text: an optional sign ("+" always, "-" for signed kinds) and digits only.
bool parse_int_text(std::string_view s, std::int64_t lo, std::uint64_t hi, bool is_signed, std::uint64_t& out,
                    std::string& err) {
    // The comma expression stores the message and then returns false; the readers below use the
    // same form.
    if (s.empty()) return err = "cannot parse integer from empty string", false;
    bool negative = false;
    std::size_t i = 0;
    // For unsigned kinds "-" is not consumed here, so "-5" fails in the loop as an invalid digit,
    // not as a number too small.
    if (s[0] == '+' || (is_signed && s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
        if (s.size() == 1) return err = "invalid digit found in string", false;
    }
    // Magnitude limit: hi for positive values, -lo for negative ones.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(lo + 1)) + 1 : hi;
    // The limit above negates lo + 1 and adds the 1 back as unsigned, because -lo would overflow
    // for the lowest 64-bit integer.
    std::uint64_t acc = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return err = "invalid digit found in string", false;
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests acc * 10 + d > limit without computing a product that could overflow. With limit
        // 4294967295 and acc 429496729, a next digit 5 passes, while 6 lowers the quotient to
        // 429496728 and fails. The limit must be at least 9, or limit - d would wrap.
        if (acc > (limit - d) / 10) {
            err = negative ? "number too small to fit in target type" : "number too large to fit in target type";
            return false;
        }
        acc = acc * 10 + d;
    }
    // A negative result travels as its two's complement bits, which read_scalar casts back to the
    // field's type: -5 is stored as 2^64 - 5.
    out = negative ? static_cast<std::uint64_t>(0) - acc : acc;
    return true;
}

// Ignores ASCII case, but folds only `a`, so `b` must be given in lower case.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Checks the whole grammar by hand before converting, because std::from_chars would stop quietly
// at trailing junk. The sign is stripped first since from_chars takes no "+"; a second sign then
// fails as a missing digit.
bool parse_float_text(std::string_view s, double& out, bool single, std::string& err) {
    if (s.empty()) return err = "cannot parse float from empty string", false;
    bool negative = false;
    std::string_view body = s;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (ieq(body, "nan")) return out = std::numeric_limits<double>::quiet_NaN(), true;
    if (ieq(body, "inf") || ieq(body, "infinity")) {
        out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    // digits [. digits] [e [sign] digits], with at least one digit before the exponent
    std::size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    bool exp_negative = false;
    // Without a digit before it the "e" is left unread, so "e5" fails below; "1." and ".5" both
    // pass, as digits on either side of the point count.
    if (digits > 0 && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return err = "invalid float literal", false;
    }
    if (digits == 0 || i != body.size()) return err = "invalid float literal", false;
    const char* first = body.data();
    const char* last = body.data() + body.size();
    // Parsing straight to float rounds once, where going through double could round twice. The
    // float widens to `out` exactly, so narrow_float later returns the same float.
    if (single) {
        float f = 0;
        auto r = std::from_chars(first, last, f);
        // On a range error from_chars leaves its output unset, so the exponent's sign picks the
        // result: "1e999" becomes infinity and "1e-999" zero. The number's own sign is applied
        // afterwards.
        if (r.ec == std::errc::result_out_of_range) f = exp_negative ? 0.0f : std::numeric_limits<float>::infinity();
        out = negative ? -f : f;
    } else {
        double d = 0;
        auto r = std::from_chars(first, last, d);
        if (r.ec == std::errc::result_out_of_range) d = exp_negative ? 0.0 : std::numeric_limits<double>::infinity();
        out = negative ? -d : d;
    }
    return true;
}

}  // namespace

// Integers outside lo..hi and all other JSON types, 5.0 included, share the kUntagged sentence,
// while text gets the more exact messages of parse_int_text.
bool read_int(Value& v, std::int64_t lo, std::uint64_t hi, bool is_signed, std::uint64_t& out, std::string& err) {
    using T = Value::value_t;
    switch (v.type()) {
    case T::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        if (u > hi) break;
        out = u;
        return true;
    }
    case T::number_integer: {
        const auto i = v.get<std::int64_t>();
        // The i >= 0 test must come before the cast, which would turn an allowed -1 into a value
        // above `hi`.
        if (i < lo || (i >= 0 && static_cast<std::uint64_t>(i) > hi)) break;
        out = static_cast<std::uint64_t>(i);
        return true;
    }
    case T::string: return parse_int_text(v.get_ref<const std::string&>(), lo, hi, is_signed, out, err);
    default: break;
    }
    err = std::string(kUntagged);
    return false;
}

// `single` matters only for text; JSON numbers are returned as doubles and narrowed by
// read_scalar. Null is refused here, so a row with `null_nan` has to be handled before this call,
// as read_field does.
bool read_float(Value& v, double& out, bool single, std::string& err) {
    using T = Value::value_t;
    switch (v.type()) {
    case T::number_unsigned: out = static_cast<double>(v.get<std::uint64_t>()); return true;
    case T::number_integer: out = static_cast<double>(v.get<std::int64_t>()); return true;
    case T::number_float: out = v.get<double>(); return true;
    case T::string: return parse_float_text(v.get_ref<const std::string&>(), out, single, err);
    default: err = std::string(kUntagged); return false;
    }
}

// Takes a name, matched exactly and with its case, or a number. `open` loosens only the number
// path: an unknown name fails either way.
bool read_enum(Value& v, const EnumTable& e, std::int32_t& out, bool open, std::string& err) {
    using T = Value::value_t;
    switch (v.type()) {
    case T::string: {
        const auto& s = v.get_ref<const std::string&>();
        for (std::size_t i = 0; i < e.count; ++i)
            if (e.values[i].name == s) return out = e.values[i].number, true;
        err = fmt::format("unknown variant `{}`, expected {}", s, e.variants);
        return false;
    }
    case T::number_unsigned:
    case T::number_integer: {
        // is_number_integer is also true for unsigned values, so those are excluded before the
        // signed read, which could turn a very large one negative.
        const bool negative = v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
        // Non-negative numbers must fit a 32-bit signed integer even when open, so 3000000000 is
        // refused. Negative ones get in only through `open`, down to the 32-bit minimum.
        if (!negative && v.get<std::uint64_t>() <= 0x7FFFFFFF) {
            const auto n = static_cast<std::int32_t>(v.get<std::uint64_t>());
            if (open || e.name_of(n)) return out = n, true;
        } else if (open && negative && v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min()) {
            return out = static_cast<std::int32_t>(v.get<std::int64_t>()), true;
        }
        err = invalid_value(v, e.expectation);
        return false;
    }
    default: err = invalid_type(v, e.expectation); return false;
    }
}

bool read_bool(Value& v, bool& out, std::string& err) {
    if (!v.is_boolean()) return err = invalid_type(v, "a boolean"), false;
    out = v.get<bool>();
    return true;
}

// Moves the text out of the JSON value to avoid a copy, so `v` must not be read for its content
// afterwards.
bool read_string(Value& v, std::string& out, std::string& err) {
    if (!v.is_string()) return err = invalid_type(v, "a string"), false;
    out = std::move(v.get_ref<std::string&>());
    return true;
}

bool read_bytes(Value& v, std::vector<std::uint8_t>& out, std::string& err) {
    if (!v.is_string()) return err = invalid_type(v, "a base64 string"), false;
    // decode_base64 writes its own sentence to `err`, so bad base64 reads differently from a value
    // that is not a string.
    auto r = decode_base64(v.get_ref<const std::string&>(), err);
    if (!r) return false;
    out = std::move(*r);
    return true;
}

// Reads with `open` false, so a number must be one the table names. `v` is taken by value because
// read_enum needs a modifiable one.
Result<std::int32_t> enum_from_json(Value v, const EnumTable& e) {
    std::int32_t n = 0;
    std::string err;
    if (!read_enum(v, e, n, false, err)) return fail(std::move(err));
    return n;
}

}  // namespace zorvi::meshtastic::json
