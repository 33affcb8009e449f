/*
 * Generates random messages, passes them through both codecs and reports the first disagreement.
 * run_differential drives each round: RandomFiller fills a message, the caller's decode turns its
 * bytes into our record, compare walks the two side by side with Comparer, and the caller's encode
 * sends the record back for libprotobuf to parse. The filler's negative_zero flag links filling
 * and judging, since it decides whether a round is held to byte equality or to values alone, so it
 * has to be cleared before each fill. The same seed gives the same messages again, so a failing
 * round can be replayed.
 */
#pragma once

// Differential testing against libprotobuf: random messages filled through libprotobuf's
// reflection are decoded by our codec and compared field by field through visit_fields, then
// encoded by our codec and parsed back by libprotobuf. Bytes are compared too, except where our
// rules depart on purpose: a float or double holding -0.0 is not written by us (libprotobuf writes
// it), and whatever the caller's `departs` names.

#include <gtest/gtest.h>

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "meshtastic/wire.hpp"

namespace zorvi::meshtastic::test {

namespace pb = google::protobuf;

// Fills a libprotobuf message with random values, leaning on edge values.
class RandomFiller {
public:
    explicit RandomFiller(std::uint64_t seed) : rng_(seed) {}
    // Raised by note_zero once a -0.0 has been produced. Nothing in this class lowers it again;
    // that is left to the caller, before each message.
    bool negative_zero = false;

    // Draws the one-ofs first and the other fields after them, in descriptor order. The values
    // depend on the exact sequence of draws, so adding, dropping or moving one changes what each
    // seed produces, and with it the tests that count on a given seed.
    void fill(pb::Message& msg, int depth = 0) {
        const auto* desc = msg.GetDescriptor();
        const auto* refl = msg.GetReflection();
        for (int i = 0; i < desc->oneof_decl_count(); ++i) {
            const auto* o = desc->oneof_decl(i);
            // proto3 wraps each `optional` field in a synthetic one-of. Skipping it here leaves
            // the field to the second loop, where real_containing_oneof() is null for it.
            if (o->is_synthetic()) continue;
            // The extra index means no member at all: with three members the draw runs from 0 to
            // 3, and 3 leaves the one-of empty.
            const int pick = pick_index(o->field_count() + 1);
            if (pick < o->field_count()) set(msg, refl, o->field(pick), depth);
        }
        for (int i = 0; i < desc->field_count(); ++i) {
            const auto* f = desc->field(i);
            // Setting a second member here would clear the one chosen above.
            if (f->real_containing_oneof()) continue;
            // About half of the fields stay unset, so absent fields are tested as well.
            if (chance(2)) continue;
            if (f->is_repeated()) {
                const int n = pick_index(4);
                for (int k = 0; k < n; ++k) add(msg, refl, f, depth);
            } else {
                set(msg, refl, f, depth);
            }
        }
    }

private:
    // The engine's output is fixed by the standard, and the draws use plain remainders instead of
    // library distributions, whose results may differ between standard libraries.
    std::mt19937_64 rng_;

    bool chance(int one_in) { return rng_() % one_in == 0; }
    // Yields 0 to n - 1. n must be above zero, or the remainder divides by zero.
    int pick_index(int n) { return static_cast<int>(rng_() % n); }

    // 200 is above 127, so it takes two varint bytes; all bits set takes the full ten.
    std::uint64_t bits64() {
        switch (pick_index(6)) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 200;
        case 3: return ~0ull;
        // A shift by 0 to 63 spreads the values over all magnitudes and so over the varint
        // lengths. An unshifted draw would nearly always be a long one.
        case 4: return rng_() >> pick_index(64);
        default: return rng_();
        }
    }
    // Two draws in five give the ends of the int32 range once cast to signed: 0x7FFFFFFF is
    // 2147483647 and 0x80000000 is -2147483648. The rest keep the low half of bits64, so all bits
    // set becomes -1.
    std::uint32_t bits32() {
        switch (pick_index(5)) {
        case 0: return 0x7FFFFFFF;
        case 1: return 0x80000000;
        default: return static_cast<std::uint32_t>(bits64());
        }
    }
    template <class T>
    T note_zero(T v) {
        // -0.0 == 0 holds, so only the sign bit tells the two zeros apart.
        if (v == 0 && std::signbit(v)) negative_zero = true;
        return v;
    }
    float any_float() { return note_zero(pick_float()); }
    double any_double() { return note_zero(pick_double()); }
    // -0.0 comes now and then: it switches the byte comparison off for its message.
    float pick_float() {
        if (chance(40)) return -0.0f;
        switch (pick_index(8)) {
        case 0: return 0.0f;
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -1.25f;
        case 3: return std::numeric_limits<float>::denorm_min();
        default: {
            // Any bit pattern but NaN, which never equals itself.
            float f = std::bit_cast<float>(bits32());
            // bits32 returns 0x80000000, the pattern of -0.0f, in about one draw of five. Swapping
            // it for 3.5f keeps -0.0 as rare as the one in forty above.
            return std::isnan(f) || (f == 0 && std::signbit(f)) ? 3.5f : f;
        }
        }
    }
    // Edge patterns come from bits64: 1 is the smallest denormal, and all bits set is a NaN and
    // turns into 2.5.
    double pick_double() {
        if (chance(40)) return -0.0;
        double d = std::bit_cast<double>(bits64());
        return std::isnan(d) || (d == 0 && std::signbit(d)) ? 2.5 : d;
    }
    // Empty in at least a third of the draws, otherwise up to 39 bytes of any value, zero
    // included.
    std::string any_bytes() {
        std::string s(pick_index(3) == 0 ? 0 : pick_index(40), '\0');
        for (auto& c : s) c = static_cast<char>(rng_());
        return s;
    }
    std::string any_text() {
        // Pieces of one to four UTF-8 bytes, so the joined text stays valid; libprotobuf refuses
        // to parse a proto3 string that is not. The 9 drawn from below must match the number of
        // pieces.
        static const char* pieces[] = {"a", "Z", " ", "é", "€", "𝄞", "\x7f", "ß", "中"};
        std::string s;
        const int n = pick_index(12);
        for (int i = 0; i < n; ++i) s += pieces[pick_index(9)];
        return s;
    }
    // One draw in four is a declared value. The others are mostly numbers the enum need not know,
    // and negative ones, which go out as ten-byte varints.
    int any_enum(const pb::EnumDescriptor* e) {
        switch (pick_index(4)) {
        case 0: return e->value(pick_index(e->value_count()))->number();
        case 1: return static_cast<std::int32_t>(bits32());
        case 2: return 600;
        default: return -1;
        }
    }

    // For singular fields only; add is the counterpart for lists. Reflection aborts when the
    // setter does not fit the field's type or label, hence the switch on cpp_type.
    void set(pb::Message& msg, const pb::Reflection* refl, const pb::FieldDescriptor* f, int depth) {
        using F = pb::FieldDescriptor;
        switch (f->cpp_type()) {
        case F::CPPTYPE_INT32: refl->SetInt32(&msg, f, static_cast<std::int32_t>(bits32())); break;
        case F::CPPTYPE_INT64: refl->SetInt64(&msg, f, static_cast<std::int64_t>(bits64())); break;
        case F::CPPTYPE_UINT32: refl->SetUInt32(&msg, f, bits32()); break;
        case F::CPPTYPE_UINT64: refl->SetUInt64(&msg, f, bits64()); break;
        case F::CPPTYPE_FLOAT: refl->SetFloat(&msg, f, any_float()); break;
        case F::CPPTYPE_DOUBLE: refl->SetDouble(&msg, f, any_double()); break;
        case F::CPPTYPE_BOOL: refl->SetBool(&msg, f, chance(2)); break;
        case F::CPPTYPE_ENUM: refl->SetEnumValue(&msg, f, any_enum(f->enum_type())); break;
        case F::CPPTYPE_STRING:
            // CPPTYPE_STRING covers both string and bytes fields, and only the latter may hold
            // arbitrary bytes.
            refl->SetString(&msg, f, f->type() == F::TYPE_STRING ? any_text() : any_bytes());
            break;
        case F::CPPTYPE_MESSAGE: {
            // MutableMessage already makes the field present, so beyond the depth limit the
            // message is there but empty. The limit also ends the recursion for types that contain
            // themselves.
            auto* sub = refl->MutableMessage(&msg, f);
            if (depth < 4) fill(*sub, depth + 1);
            break;
        }
        }
    }

    void add(pb::Message& msg, const pb::Reflection* refl, const pb::FieldDescriptor* f, int depth) {
        using F = pb::FieldDescriptor;
        switch (f->cpp_type()) {
        case F::CPPTYPE_INT32: refl->AddInt32(&msg, f, static_cast<std::int32_t>(bits32())); break;
        case F::CPPTYPE_INT64: refl->AddInt64(&msg, f, static_cast<std::int64_t>(bits64())); break;
        case F::CPPTYPE_UINT32: refl->AddUInt32(&msg, f, bits32()); break;
        case F::CPPTYPE_UINT64: refl->AddUInt64(&msg, f, bits64()); break;
        case F::CPPTYPE_FLOAT: refl->AddFloat(&msg, f, any_float()); break;
        case F::CPPTYPE_DOUBLE: refl->AddDouble(&msg, f, any_double()); break;
        case F::CPPTYPE_BOOL: refl->AddBool(&msg, f, chance(2)); break;
        case F::CPPTYPE_ENUM: refl->AddEnumValue(&msg, f, any_enum(f->enum_type())); break;
        case F::CPPTYPE_STRING:
            refl->AddString(&msg, f, f->type() == F::TYPE_STRING ? any_text() : any_bytes());
            break;
        case F::CPPTYPE_MESSAGE:
            // Here the limit is tested before AddMessage, so beyond it the list gets no elements,
            // where set would still leave an empty message.
            if (depth < 4) fill(*refl->AddMessage(&msg, f), depth + 1);
            break;
        }
    }
};

// Walks one of our records beside a libprotobuf message and reports the first difference.
struct Comparer {
    // msg and diff are borrowed and must outlive the comparer. Nested comparers write to the same
    // diff, so one difference at any depth settles the result.
    const pb::Message& msg;
    std::string& diff;
    std::string path;
    bool zero_sign_free = false;
    // Counts the fields visit_fields offers. Set against the descriptor's field_count, it exposes
    // fields that libprotobuf has and our record lacks.
    int visited = 0;

    const pb::FieldDescriptor* field(int number, const char* name) {
        ++visited;
        const auto* f = msg.GetDescriptor()->FindFieldByNumber(number);
        // With the right number but another name, the field is still returned and compared; the
        // note made here stands because later ones are dropped. Only an unknown number gives null,
        // at which the callers stop.
        if (!f || f->name() != name) note(name, "is not in libprotobuf's schema under that number");
        return f;
    }
    void note(const std::string& name, const std::string& what) {
        if (diff.empty()) diff = path + name + " " + what;
    }

    // Scalar values through reflection, as the type our record holds.
    template <class T>
    T get(const pb::FieldDescriptor* f, int index = -1) {
        const auto* r = msg.GetReflection();
        using F = pb::FieldDescriptor;
        const bool rep = index >= 0;
        if constexpr (std::is_same_v<T, Bytes>) {
            std::string s = rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f);
            return Bytes(s.begin(), s.end());
        } else if constexpr (std::is_same_v<T, std::string>) {
            return rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f);
        } else {
            // The getter is chosen by the schema's type, not by T, because reflection aborts on a
            // mismatch. The cast then brings, say, an enum number to the type our record keeps.
            switch (f->cpp_type()) {
            case F::CPPTYPE_INT32: return static_cast<T>(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
            case F::CPPTYPE_INT64: return static_cast<T>(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f));
            case F::CPPTYPE_UINT32: return static_cast<T>(rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
            case F::CPPTYPE_UINT64: return static_cast<T>(rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
            case F::CPPTYPE_FLOAT: return static_cast<T>(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
            case F::CPPTYPE_DOUBLE: return static_cast<T>(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
            case F::CPPTYPE_BOOL: return static_cast<T>(rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f));
            case F::CPPTYPE_ENUM:
                return static_cast<T>(rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f));
            default: return T{};
            }
        }
    }

    // Floats compare by bit pattern, but for the sign of a zero when that departure is allowed.
    template <class T>
    bool same(const T& a, const T& b) const {
        if constexpr (std::is_floating_point_v<T>) {
            using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
            if (zero_sign_free && a == 0 && b == 0) return true;
            return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
        } else {
            return a == b;
        }
    }

    template <class T>
    void compare_value(const pb::FieldDescriptor* f, const T& ours, int index, const char* name) {
        // Decided at compile time: a type that visit_fields accepts is a record and gets a nested
        // walk, anything else is compared as a single value.
        if constexpr (requires { visit_fields(ours, *this); }) {
            const auto* r = msg.GetReflection();
            const pb::Message& sub = index >= 0 ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f);
            Comparer inner{sub, diff, path + name + ".", zero_sign_free};
            visit_fields(ours, inner);
            // The inner comparer starts its count at zero, so this covers the fields of the nested
            // message alone.
            if (inner.visited != sub.GetDescriptor()->field_count()) note(name, "has fields our record lacks");
        } else {
            if (!same(ours, get<T>(f, index))) note(name, "differs");
        }
    }

    template <class T>
    void scalar(int number, const char* name, const T& v) {
        if (const auto* f = field(number, name)) compare_value(f, v, -1, name);
    }
    template <class T>
    void optional(int number, const char* name, const std::optional<T>& v) {
        const auto* f = field(number, name);
        if (!f) return;
        // Presence comes first: an unset field reads as its default, so an explicit zero and an
        // absent one would otherwise look alike.
        if (v.has_value() != msg.GetReflection()->HasField(msg, f)) return note(name, "presence differs");
        if (v) compare_value(f, *v, -1, name);
    }
    template <class T>
    void repeated(int number, const char* name, const std::vector<T>& v) {
        const auto* f = field(number, name);
        if (!f) return;
        // The lengths must agree before the loop, since its index is also used on libprotobuf's
        // list.
        if (static_cast<int>(v.size()) != msg.GetReflection()->FieldSize(msg, f)) return note(name, "length differs");
        for (std::size_t i = 0; i < v.size(); ++i) compare_value(f, v[i], static_cast<int>(i), name);
    }
    template <class T>
    void oneof(int number, const char* name, const T* v) {
        const auto* f = field(number, name);
        if (!f) return;
        // visit_fields has to call this for each member, with null for those not chosen; otherwise
        // visited falls short of field_count.
        if ((v != nullptr) != msg.GetReflection()->HasField(msg, f)) return note(name, "choice differs");
        if (v) compare_value(f, *v, -1, name);
    }
};

// Returns an empty string when the two agree, otherwise the path of the first difference and what
// is wrong with it.
template <class Ours>
std::string compare(const Ours& ours, const pb::Message& theirs, bool zero_sign_free = false) {
    std::string diff;
    Comparer c{theirs, diff, "", zero_sign_free};
    visit_fields(ours, c);
    if (diff.empty() && c.visited != theirs.GetDescriptor()->field_count()) diff = "field count differs";
    return diff;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// `departs(message)` tells a message whose bytes are expected to differ by one of our deliberate
// departures other than -0.0; its values must still agree.
template <class Ours, class Theirs, class Decode, class Encode, class Departs>
void run_differential(std::uint64_t seed, int rounds, Decode decode, Encode encode, Departs departs) {
    RandomFiller filler(seed);
    int bytes_compared = 0;
    for (int i = 0; i < rounds; ++i) {
        filler.negative_zero = false;
        Theirs theirs;
        filler.fill(theirs);
        const std::string pb_bytes = theirs.SerializeAsString();

        // libprotobuf encodes, we decode.
        auto ours = decode(bytes_of(pb_bytes));
        // A failed ASSERT returns from this function, which is why it returns void. The remaining
        // rounds are skipped, but the calling test goes on.
        ASSERT_TRUE(ours.has_value()) << "round " << i << ": " << ours.error().text() << "\n" << theirs.DebugString();
        // The sign of a zero still counts here: only our encoder drops -0.0, so the decoder has to
        // keep it.
        const std::string diff = compare(*ours, theirs);
        ASSERT_EQ(diff, "") << "round " << i << "\n" << theirs.DebugString();

        // We encode, libprotobuf decodes.
        const Bytes our_bytes = encode(*ours);
        Theirs back;
        ASSERT_TRUE(back.ParseFromArray(our_bytes.data(), static_cast<int>(our_bytes.size()))) << "round " << i;
        if (!filler.negative_zero && !departs(theirs)) {
            std::string report;
            pb::util::MessageDifferencer differ;
            // Has to be set before Compare, which fills the report as it goes.
            differ.ReportDifferencesToString(&report);
            ASSERT_TRUE(differ.Compare(theirs, back)) << "round " << i << ": " << report;
            ASSERT_EQ(our_bytes, bytes_of(pb_bytes)) << "round " << i << "\n" << theirs.DebugString();
            ++bytes_compared;
        } else {
            // Without byte equality, what libprotobuf read back is checked against our record, and
            // a -0.0 we left out may come back as 0.
            ASSERT_EQ(compare(*ours, back, true), "") << "round " << i;
        }
    }
    // The departure must not swallow the byte comparison.
    EXPECT_GT(bytes_compared, rounds / 2);
}


}  // namespace zorvi::meshtastic::test
