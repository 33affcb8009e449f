#pragma once

// The generic JSON writer and reader of Meshtastic records, driven by the field tables that
// tools/codegen generates (one Schema<M> specialisation per message). Everything a message
// does differently from the mapping's rules is in those tables, not here.

#include <bitset>
#include <charconv>
#include <limits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "meshtastic/json/base64.hpp"
#include "meshtastic/json/text.hpp"
#include "util/error.hpp"

namespace zorvi::meshtastic::json {

using Value = nlohmann::json;

enum class Kind : std::uint8_t { boolean, int32, uint32, int64, uint64, float32, float64, string, bytes, enumeration, message };

struct EnumName {
    std::int32_t number;
    std::string_view name;
};

struct EnumTable {
    std::string_view full_name;
    const EnumName* values;  // schema order
    std::size_t count;
    std::string_view expectation;  // expected one of: ["A", "B"]
    std::string_view variants;     // one of `A`, `B`
    const std::string_view* name_of(std::int32_t n) const {
        for (std::size_t i = 0; i < count; ++i)
            if (values[i].number == n) return &values[i].name;
        return nullptr;
    }
};

// Field table rows. Plain, Opt and Rep name a data member; Alt names an accessor of one one-of
// alternative (get, set, taken). A float row with `null_nan` reads null as NaN: its writer writes
// NaN as null, and a settings section that once held one must still read back.
template <Kind K, auto Ptr>
struct Plain {
    std::string_view json, schema;
    const EnumTable* e = nullptr;
    bool null_nan = false;
};
template <Kind K, auto Ptr>
struct Opt {
    std::string_view json, schema;
    const EnumTable* e = nullptr;
};
template <Kind K, auto Ptr>
struct Rep {
    std::string_view json, schema;
    const EnumTable* e = nullptr;
};
template <Kind K, class Acc>
struct Alt {
    std::string_view json, schema;
    const EnumTable* e = nullptr;
};

// Specialised by the generated code: `expectation` ("struct meshtastic.X"), `open_enums` and
// `fields`, a tuple of rows, plain members in declaration order and then each one-of's members.
//
// `open_enums` marks what the radio hears and reports: there an enum number the schema does not
// name (a board or role newer than the schema) is written as that number and read back, as proto3
// JSON does. It holds only where the message and every message around it are open, so a section
// of the settings keeps failing on an unnamed number wherever it sits.
template <class M>
struct Schema;

std::string invalid_variant(std::int32_t n);
Error invalid_variant_error(std::int32_t n);

// ---- writing ----

struct WriteState {
    bool open_enums = false;  // of the message being written
    std::int32_t number = 0;  // the unnamed number that failed the conversion
    bool every_number = false;  // every message inside is open, whatever its Schema says
};

template <Kind K, class T>
bool is_default(const T& v) {
    if constexpr (K == Kind::boolean) return !v;
    else if constexpr (K == Kind::string || K == Kind::bytes) return v.empty();
    else if constexpr (K == Kind::message) return false;
    else return v == 0;  // floats: -0.0 equals 0, NaN does not
}

template <class M>
bool write_text(TextWriter& w, const M& m, WriteState& f);
template <class M>
bool write_value(Value::object_t& out, const M& m, WriteState& f);

// A list element as its own type (std::vector<bool> hands out proxies).
template <class T>
const T& element(const T& e) { return e; }
inline bool element(std::vector<bool>::const_reference e) { return e; }

template <Kind K, class T>
bool text_scalar(TextWriter& w, const T& v, const EnumTable* e, WriteState& f) {
    if constexpr (K == Kind::boolean) w.boolean(v);
    else if constexpr (K == Kind::int32) w.sint(v);
    else if constexpr (K == Kind::uint32) w.uint(v);
    else if constexpr (K == Kind::int64 || K == Kind::uint64) {
        char b[24];
        auto r = std::to_chars(b, b + sizeof b, v);
        w.plain_string(std::string_view(b, static_cast<std::size_t>(r.ptr - b)));
    } else if constexpr (K == Kind::float32) w.float32(v);
    else if constexpr (K == Kind::float64) w.float64(v);
    else if constexpr (K == Kind::string) w.string(v);
    else if constexpr (K == Kind::bytes) {
        auto& out = w.buffer();
        w.plain_string({});
        out.pop_back();
        append_base64(out, v.data(), v.size());
        out += '"';
    } else if constexpr (K == Kind::enumeration) {
        const std::string_view* name = e->name_of(v);
        if (name) w.plain_string(*name);
        else if (f.open_enums) w.sint(v);
        else return f.number = v, false;
    } else {
        w.begin_object();
        const bool outer = std::exchange(f.open_enums, f.every_number || (f.open_enums && Schema<T>::open_enums));
        if (!write_text(w, v, f)) return false;
        f.open_enums = outer;
        w.end_object();
    }
    return true;
}

template <Kind K, class T>
bool value_scalar(Value& out, const T& v, const EnumTable* e, WriteState& f) {
    if constexpr (K == Kind::boolean) out = v;
    else if constexpr (K == Kind::int32) out = static_cast<std::int64_t>(v);
    else if constexpr (K == Kind::uint32) out = static_cast<std::uint64_t>(v);
    else if constexpr (K == Kind::int64 || K == Kind::uint64) out = std::to_string(v);
    else if constexpr (K == Kind::float32 || K == Kind::float64) {
        if (std::isfinite(v)) out = static_cast<double>(v);
        else out = nullptr;
    } else if constexpr (K == Kind::string) out = v;
    else if constexpr (K == Kind::bytes) out = base64(v);
    else if constexpr (K == Kind::enumeration) {
        const std::string_view* name = e->name_of(v);
        if (name) out = std::string(*name);
        else if (f.open_enums) out = static_cast<std::int64_t>(v);
        else return f.number = v, false;
    } else {
        out = Value::object();
        const bool outer = std::exchange(f.open_enums, f.every_number || (f.open_enums && Schema<T>::open_enums));
        if (!write_value(out.get_ref<Value::object_t&>(), v, f)) return false;
        f.open_enums = outer;
    }
    return true;
}

template <class M, Kind K, auto Ptr>
bool text_field(TextWriter& w, const M& m, const Plain<K, Ptr>& r, WriteState& f) {
    const auto& v = m.*Ptr;
    if (is_default<K>(v)) return true;
    w.key(r.json);
    return text_scalar<K>(w, v, r.e, f);
}
template <class M, Kind K, auto Ptr>
bool text_field(TextWriter& w, const M& m, const Opt<K, Ptr>& r, WriteState& f) {
    const auto& v = m.*Ptr;
    if (!v) return true;
    w.key(r.json);
    return text_scalar<K>(w, *v, r.e, f);
}
template <class M, Kind K, auto Ptr>
bool text_field(TextWriter& w, const M& m, const Rep<K, Ptr>& r, WriteState& f) {
    const auto& v = m.*Ptr;
    if (v.empty()) return true;
    w.key(r.json);
    w.begin_array();
    for (const auto& e : v)
        if (!text_scalar<K>(w, element(e), r.e, f)) return false;
    w.end_array();
    return true;
}
template <class M, Kind K, class Acc>
bool text_field(TextWriter& w, const M& m, const Alt<K, Acc>& r, WriteState& f) {
    const auto* v = Acc::get(m);
    if (!v) return true;
    w.key(r.json);
    return text_scalar<K>(w, *v, r.e, f);
}

template <class M>
bool write_text(TextWriter& w, const M& m, WriteState& f) {
    return std::apply([&](const auto&... r) { return (text_field(w, m, r, f) && ...); }, Schema<M>::fields);
}

template <class M, Kind K, class T>
bool value_member(Value::object_t& out, std::string_view name, const T& v, const EnumTable* e, WriteState& f) {
    Value x;
    if (!value_scalar<K>(x, v, e, f)) return false;
    out.emplace(std::string(name), std::move(x));
    return true;
}

template <class M, Kind K, auto Ptr>
bool value_field(Value::object_t& out, const M& m, const Plain<K, Ptr>& r, WriteState& f) {
    const auto& v = m.*Ptr;
    return is_default<K>(v) || value_member<M, K>(out, r.json, v, r.e, f);
}
template <class M, Kind K, auto Ptr>
bool value_field(Value::object_t& out, const M& m, const Opt<K, Ptr>& r, WriteState& f) {
    const auto& v = m.*Ptr;
    return !v || value_member<M, K>(out, r.json, *v, r.e, f);
}
template <class M, Kind K, auto Ptr>
bool value_field(Value::object_t& out, const M& m, const Rep<K, Ptr>& r, WriteState& f) {
    const auto& v = m.*Ptr;
    if (v.empty()) return true;
    Value arr = Value::array();
    auto& a = arr.get_ref<Value::array_t&>();
    a.reserve(v.size());
    for (const auto& e : v) {
        Value x;
        if (!value_scalar<K>(x, element(e), r.e, f)) return false;
        a.push_back(std::move(x));
    }
    out.emplace(std::string(r.json), std::move(arr));
    return true;
}
template <class M, Kind K, class Acc>
bool value_field(Value::object_t& out, const M& m, const Alt<K, Acc>& r, WriteState& f) {
    const auto* v = Acc::get(m);
    return !v || value_member<M, K>(out, r.json, *v, r.e, f);
}

template <class M>
bool write_value(Value::object_t& out, const M& m, WriteState& f) {
    return std::apply([&](const auto&... r) { return (value_field(out, m, r, f) && ...); }, Schema<M>::fields);
}

template <class M>
Result<Value> to_json(const M& m) {
    Value v = Value::object();
    WriteState f{Schema<M>::open_enums};
    if (!write_value(v.get_ref<Value::object_t&>(), m, f)) return fail(invalid_variant_error(f.number));
    return v;
}

// The form of `m` in which every enum number is written, named or not, in every message inside
// it: for handing a radio's own settings back to it, where a number newer than the schema (a
// region, a board) must survive unchanged. Read it back with from_json_keeping_numbers.
template <class M>
Result<Value> to_json_keeping_numbers(const M& m) {
    Value v = Value::object();
    WriteState f{true, 0, true};
    if (!write_value(v.get_ref<Value::object_t&>(), m, f)) return fail(invalid_variant_error(f.number));
    return v;
}

// Adds `name` holding the object of `m` to `object` (a JSON object), replacing a member of that
// name; on failure adds nothing.
template <class M>
Status field_to_json(Value& object, std::string_view name, const M& m) {
    Value v = Value::object();
    WriteState f{Schema<M>::open_enums};
    if (!write_value(v.get_ref<Value::object_t&>(), m, f)) return fail(invalid_variant_error(f.number));
    object.get_ref<Value::object_t&>()[std::string(name)] = std::move(v);
    return {};
}

template <class M>
Result<std::string> to_json_text(const M& m, bool pretty = false) {
    TextWriter w(pretty);
    WriteState f{Schema<M>::open_enums};
    w.begin_object();
    if (!write_text(w, m, f)) return fail(invalid_variant_error(f.number));
    w.end_object();
    return w.take();
}

template <class M>
Result<std::string> to_json_text(const std::optional<M>& m, bool pretty = false) {
    if (!m) return std::string("null");
    return to_json_text(*m, pretty);
}

// ---- reading ----

// What a value is, as the error sentences name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc", sequence, map.
std::string describe(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);
std::string duplicate_field(std::string_view name);
inline constexpr std::string_view kUntagged = "data did not match any variant of untagged enum Content";

bool read_int(Value& v, std::int64_t lo, std::uint64_t hi, bool is_signed, std::uint64_t& out_bits, std::string& err);
bool read_float(Value& v, double& out, bool single, std::string& err);
// `open`: any 32-bit integer is taken, named or not (see Schema).
bool read_enum(Value& v, const EnumTable& e, std::int32_t& out, bool open, std::string& err);
bool read_bool(Value& v, bool& out, std::string& err);
bool read_string(Value& v, std::string& out, std::string& err);
bool read_bytes(Value& v, std::vector<std::uint8_t>& out, std::string& err);

// Which enum numbers without a name a reader takes: none, those in open messages (see Schema),
// or those in every message (from_json_keeping_numbers).
enum class Unnamed : std::uint8_t { refused, where_open, everywhere };

// `open`: whether this message's enums are open.
template <class M>
bool read_members(Value::object_t& obj, M& m, Unnamed open, std::string& err);

// `open`: whether every message around this one is open.
template <class M>
bool read_object(Value& v, M& out, Unnamed open, std::string& err) {
    if (!v.is_object()) {
        err = invalid_type(v, Schema<M>::expectation);
        return false;
    }
    if (open == Unnamed::where_open && !Schema<M>::open_enums) open = Unnamed::refused;
    return read_members(v.get_ref<Value::object_t&>(), out, open, err);
}

// The nearest 32-bit float; beyond the range an infinity of the same sign, as IEEE rounding
// gives it, without a conversion that overflows.
inline float narrow_float(double d) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (std::fabs(d) >= 0x1.ffffffp127) return d > 0 ? inf : -inf;  // half an ulp above the largest float
    return static_cast<float>(d);
}

template <Kind K, class T>
bool read_scalar(Value& v, T& out, const EnumTable* e, Unnamed open, std::string& err) {
    if constexpr (K == Kind::boolean) return read_bool(v, out, err);
    else if constexpr (K == Kind::string) return read_string(v, out, err);
    else if constexpr (K == Kind::bytes) return read_bytes(v, out, err);
    else if constexpr (K == Kind::enumeration) return read_enum(v, *e, out, open != Unnamed::refused, err);
    else if constexpr (K == Kind::float32 || K == Kind::float64) {
        double d;
        if (!read_float(v, d, K == Kind::float32, err)) return false;
        if constexpr (K == Kind::float32) out = narrow_float(d);
        else out = d;
        return true;
    } else if constexpr (K == Kind::message) return read_object(v, out, open, err);
    else {
        std::uint64_t bits;
        constexpr bool sgn = std::is_signed_v<T>;
        const std::int64_t lo = sgn ? static_cast<std::int64_t>(std::numeric_limits<T>::min()) : 0;
        const std::uint64_t hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (!read_int(v, lo, hi, sgn, bits, err)) return false;
        out = static_cast<T>(bits);
        return true;
    }
}

// One row's reading of a member that matched it. `seen` is this row's occurrence flag.
template <class M, Kind K, auto Ptr>
bool read_field(M& m, Value& v, const Plain<K, Ptr>& r, bool& seen, Unnamed open, std::string& err) {
    if (seen) return err = duplicate_field(r.json), false;
    seen = true;
    if constexpr (K == Kind::float32 || K == Kind::float64) {
        if (r.null_nan && v.is_null()) {
            m.*Ptr = std::numeric_limits<std::remove_reference_t<decltype(m.*Ptr)>>::quiet_NaN();
            return true;
        }
    }
    return read_scalar<K>(v, m.*Ptr, r.e, open, err);
}
template <class M, Kind K, auto Ptr>
bool read_field(M& m, Value& v, const Opt<K, Ptr>& r, bool& seen, Unnamed open, std::string& err) {
    if (seen) return err = duplicate_field(r.json), false;
    if (v.is_null()) return true;  // absent, and not an occurrence
    seen = true;
    return read_scalar<K>(v, (m.*Ptr).emplace(), r.e, open, err);
}
template <class M, Kind K, auto Ptr>
bool read_field(M& m, Value& v, const Rep<K, Ptr>& r, bool& seen, Unnamed open, std::string& err) {
    if (seen) return err = duplicate_field(r.json), false;
    seen = true;
    if (!v.is_array()) return err = invalid_type(v, "a sequence"), false;
    auto& list = m.*Ptr;
    for (auto& e : v.get_ref<Value::array_t&>()) {
        if constexpr (K == Kind::boolean) {  // std::vector<bool> hands out proxies
            bool b = false;
            if (!read_scalar<K>(e, b, r.e, open, err)) return false;
            list.push_back(b);
        } else if (!read_scalar<K>(e, list.emplace_back(), r.e, open, err)) {
            return false;
        }
    }
    return true;
}
template <class M, Kind K, class Acc>
bool read_field(M& m, Value& v, const Alt<K, Acc>& r, bool&, Unnamed open, std::string& err) {
    // The one-of is one slot: once filled, any member of it is a duplicate, null included.
    if (Acc::taken(m)) return err = duplicate_field(r.json), false;
    if (v.is_null()) return true;
    return read_scalar<K>(v, Acc::set(m), r.e, open, err);
}

template <class M, std::size_t... I>
bool read_member(M& m, std::string_view name, Value& v, std::bitset<Schema<M>::kRows>& seen, Unnamed open,
                 std::string& err, bool& matched, std::index_sequence<I...>) {
    bool ok = true;
    [[maybe_unused]] auto one = [&](const auto& row, std::size_t i) {
        if (matched || (row.json != name && row.schema != name)) return;
        matched = true;
        bool flag = seen[i];
        ok = read_field(m, v, row, flag, open, err);
        seen[i] = flag;
    };
    (one(std::get<I>(Schema<M>::fields), I), ...);
    return ok;
}

template <class M>
bool read_members(Value::object_t& obj, M& m, Unnamed open, std::string& err) {
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(Schema<M>::fields)>>;
    std::bitset<Schema<M>::kRows> seen;
    for (auto& [name, v] : obj) {
        bool matched = false;
        if (!read_member(m, name, v, seen, open, err, matched, std::make_index_sequence<n>{})) return false;
    }
    return true;
}

// `open`: false where the message is read as a setting, whatever Schema<M> says.
template <class M>
Result<M> from_json(Value v, bool open = true) {
    M m{};
    std::string err;
    if (!read_object(v, m, open ? Unnamed::where_open : Unnamed::refused, err)) return fail(std::move(err));
    return m;
}

// Takes every enum number, named or not, in every message (see to_json_keeping_numbers).
template <class M>
Result<M> from_json_keeping_numbers(Value v) {
    M m{};
    std::string err;
    if (!read_object(v, m, Unnamed::everywhere, err)) return fail(std::move(err));
    return m;
}

Result<std::int32_t> enum_from_json(Value v, const EnumTable& e);

}  // namespace zorvi::meshtastic::json
