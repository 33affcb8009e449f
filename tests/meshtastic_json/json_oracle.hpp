/*
 * Compares the project's JSON code with libprotobuf's on random records. A Filler puts content
 * into a protobuf message by reflection; check_one then serialises it, decodes the bytes with the
 * caller's decoder, compares both JSON forms with libprotobuf's and reads the value back into an
 * equal record. check draws whole messages, while check_each_alternative goes through the members
 * of a one-of. All random draws of a run come from one seeded generator in a fixed order, so a
 * seed repeats its messages.
 */
#pragma once

// Random records filled through libprotobuf's reflection, and the checks that compare our JSON
// with libprotobuf's and read it back (see oracle_test.cpp).
#include <gtest/gtest.h>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <string>

#include "meshtastic/json/rules.hpp"
#include "meshtastic/wire.hpp"

namespace zorvi::meshtastic::json_test {

using Bytes = ::zorvi::meshtastic::Bytes;
namespace json = ::zorvi::meshtastic::json;


namespace pb = google::protobuf;

class Filler {
public:
    // With no open messages listed, each enum field gets a number its schema names.
    explicit Filler(std::uint64_t seed) : rng_(seed) {}
    // Messages (full names) whose enum fields may also get numbers the schema does not name,
    // wherever every message around them is listed too.
    Filler(std::uint64_t seed, std::set<std::string> open) : rng_(seed), open_(std::move(open)) {}

    // Fills one message and, through set and add, those nested in it. Real one-ofs are drawn
    // first, then the remaining fields, each left unset half the time.
    void fill(pb::Message& msg, int depth = 0, bool open = true) {
        const auto* d = msg.GetDescriptor();
        const auto* r = msg.GetReflection();
        // Once a message on the way down is not listed, open stays false for everything below it.
        open = open && open_.contains(d->full_name());
        for (int i = 0; i < d->oneof_decl_count(); ++i) {
            const auto* o = d->oneof_decl(i);
            // A proto3 optional field sits in a synthetic one-of; skipping it here leaves it to
            // the field loop below.
            if (o->is_synthetic()) continue;
            // The extra outcome means "none set": three members give 0 to 3, and 3 leaves the
            // one-of empty.
            const int pick = pick_index(o->field_count() + 1);
            if (pick < o->field_count()) set(msg, r, o->field(pick), depth, open);
        }
        for (int i = 0; i < d->field_count(); ++i) {
            const auto* f = d->field(i);
            // One-of members were dealt with above; setting one here would clear the member chosen
            // there.
            if (f->real_containing_oneof() || chance(2)) continue;
            if (f->is_repeated()) {
                // Adds 0 to 3 elements.
                for (int k = pick_index(4); k > 0; --k) add(msg, r, f, depth, open);
            } else {
                set(msg, r, f, depth, open);
            }
        }
    }

private:
    // Shared by every draw, so adding or reordering a draw changes all later content for the same
    // seed.
    std::mt19937_64 rng_;
    std::set<std::string> open_;
    // In open messages a third of the calls try a number outside the schema, half of those from
    // the list and half from random bits.
    std::int32_t enum_number(const pb::EnumDescriptor* e, bool open) {
        if (open && chance(3)) {
            // The lowest 32-bit value is written as a subtraction because 2147483648 itself does
            // not fit an int.
            static const std::int32_t picks[] = {-1, 14, 151, 153, 300, 2147483647, -2147483647 - 1};
            const std::int32_t n = chance(2) ? picks[pick_index(7)] : static_cast<std::int32_t>(rng_());
            // A candidate that turns out to have a name is dropped, and a named value is drawn
            // below instead.
            if (!e->FindValueByNumber(n)) return n;
        }
        // Draws an index, not a number, so enums with gaps work too.
        return e->value(pick_index(e->value_count()))->number();
    }
    bool chance(int n) { return rng_() % n == 0; }
    // Gives 0 to n - 1; n must be positive.
    int pick_index(int n) { return static_cast<int>(rng_() % n); }
    // Favours the edges: 0 and the maximum get a fifth each, and the shift spreads another fifth
    // over all magnitudes. Narrowed to a signed 32-bit field, the maximum becomes -1.
    std::uint64_t u64() {
        switch (pick_index(5)) {
        case 0: return 0;
        case 1: return ~0ull;
        case 2: return rng_() >> pick_index(64);
        default: return rng_();
        }
    }
    float f32() {
        // Includes the smallest normal and smallest subnormal floats, where short decimal output
        // is most easily wrong.
        static const float picks[] = {0.0f, 0.1f, 3.3f, 5.0f, -1.25f, 1e-7f, 3.4e38f, 1.17549435e-38f, 1e-45f};
        if (chance(2)) return picks[pick_index(9)];
        float f;
        // NaN and infinity are redrawn because our writer turns them into null, which libprotobuf
        // does not, and negative zero because our writer leaves it out.
        do f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
        while (!std::isfinite(f) || (f == 0 && std::signbit(f)));
        return f;
    }
    double f64() {
        double v;
        do v = std::bit_cast<double>(rng_());
        while (!std::isfinite(v) || (v == 0 && std::signbit(v)));
        return v;
    }
    std::string text() {
        // Each piece is a whole character of one to four UTF-8 bytes, so joined text stays valid
        // UTF-8, which proto3 strings require.
        static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "é", "€", "𝄞", "\x7f", "中"};
        std::string s;
        for (int n = pick_index(10); n > 0; --n) s += pieces[pick_index(13)];
        return s;
    }
    std::string bytes() {
        // Empty at least a third of the time, otherwise up to 39 bytes of any value.
        std::string s(pick_index(3) == 0 ? 0 : pick_index(40), '\0');
        for (auto& c : s) c = static_cast<char>(rng_());
        return s;
    }
    void set(pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int depth, bool open) {
        using F = pb::FieldDescriptor;
        switch (f->cpp_type()) {
        case F::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<std::int32_t>(u64())); break;
        case F::CPPTYPE_INT64: r->SetInt64(&m, f, static_cast<std::int64_t>(u64())); break;
        case F::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(u64())); break;
        case F::CPPTYPE_UINT64: r->SetUInt64(&m, f, u64()); break;
        case F::CPPTYPE_FLOAT: r->SetFloat(&m, f, f32()); break;
        case F::CPPTYPE_DOUBLE: r->SetDouble(&m, f, f64()); break;
        case F::CPPTYPE_BOOL: r->SetBool(&m, f, chance(2)); break;
        case F::CPPTYPE_ENUM: r->SetEnumValue(&m, f, enum_number(f->enum_type(), open)); break;
        // Strings and bytes share one C++ type; only the declared type tells them apart, and only
        // bytes may hold invalid UTF-8.
        case F::CPPTYPE_STRING: r->SetString(&m, f, f->type() == F::TYPE_STRING ? text() : bytes()); break;
        case F::CPPTYPE_MESSAGE: {
            // Fetching the sub-message already makes it present. At depth 4 it is left empty,
            // which ends recursion in self-nesting types.
            auto* sub = r->MutableMessage(&m, f);
            if (depth < 4) fill(*sub, depth + 1, open);
            break;
        }
        }
    }
    // The counterpart of set for repeated fields: each call appends one element.
    void add(pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int depth, bool open) {
        using F = pb::FieldDescriptor;
        switch (f->cpp_type()) {
        case F::CPPTYPE_INT32: r->AddInt32(&m, f, static_cast<std::int32_t>(u64())); break;
        case F::CPPTYPE_INT64: r->AddInt64(&m, f, static_cast<std::int64_t>(u64())); break;
        case F::CPPTYPE_UINT32: r->AddUInt32(&m, f, static_cast<std::uint32_t>(u64())); break;
        case F::CPPTYPE_UINT64: r->AddUInt64(&m, f, u64()); break;
        case F::CPPTYPE_FLOAT: r->AddFloat(&m, f, f32()); break;
        case F::CPPTYPE_DOUBLE: r->AddDouble(&m, f, f64()); break;
        case F::CPPTYPE_BOOL: r->AddBool(&m, f, chance(2)); break;
        case F::CPPTYPE_ENUM: r->AddEnumValue(&m, f, enum_number(f->enum_type(), open)); break;
        case F::CPPTYPE_STRING: r->AddString(&m, f, f->type() == F::TYPE_STRING ? text() : bytes()); break;
        case F::CPPTYPE_MESSAGE: {
            auto* sub = r->AddMessage(&m, f);
            if (depth < 4) fill(*sub, depth + 1, open);
            break;
        }
        }
    }
};

// Unordered comparison; floats as 32-bit values (see the top of the file).
inline bool same(const json::Value& a, const json::Value& b) {
    // One side may be an integer, as 5 against 5.0. Narrowing makes 0.1 and 0.10000000149011612
    // equal.
    if (a.is_number_float() || b.is_number_float()) {
        if (!a.is_number() || !b.is_number()) return false;
        return static_cast<float>(a.get<double>()) == static_cast<float>(b.get<double>());
    }
    if (a.is_object() && b.is_object()) {
        // With equal sizes and unique keys, looking up one side's keys in the other is enough.
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items())
            if (!b.contains(k) || !same(v, b.at(k))) return false;
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// One libprotobuf message through our decoder, both writers and the reader.
template <class Pb, class Decode, class ToJson, class ToText, class FromJson>
void check_one(const Pb& msg, Decode decode, ToJson to_json, ToText to_text, FromJson from_json) {
    // The wire bytes are the only link between the two sides, so the decoder is tested along with
    // the JSON.
    std::string wire;
    ASSERT_TRUE(msg.SerializeToString(&wire));
    auto rec = decode(Bytes(wire.begin(), wire.end()));
    ASSERT_TRUE(rec) << msg.DebugString();

    auto ours = to_json(*rec);
    ASSERT_TRUE(ours) << ours.error().message() << "\n" << msg.DebugString();
    std::string theirs_text;
    ASSERT_TRUE(pb::util::MessageToJsonString(msg, &theirs_text).ok());
    const auto theirs = json::Value::parse(theirs_text);
    ASSERT_TRUE(same(*ours, theirs)) << "ours:   " << json::to_text(*ours) << "\ntheirs: " << theirs_text;

    // The compact text says the same as the value.
    auto text = to_text(*rec);
    ASSERT_TRUE(text);
    // Compared through same, since the text has shorter floats and another member order.
    ASSERT_TRUE(same(json::Value::parse(*text), *ours)) << *text;

    // Both directions: the value read back, and the value's own text read back.
    auto back = from_json(*ours);
    ASSERT_TRUE(back) << back.error().message() << "\n" << json::to_text(*ours);
    ASSERT_EQ(*back, *rec) << json::to_text(*ours);
    // Goes through printing and parsing as well, so digits or escapes lost in the text would show
    // up here.
    auto from_text = from_json(json::Value::parse(json::to_text(*ours)));
    ASSERT_TRUE(from_text) << from_text.error().message();
    ASSERT_EQ(*from_text, *rec) << json::to_text(*ours);
}

template <class Pb, class Decode, class ToJson, class ToText, class FromJson>
void check(std::uint64_t seed, int rounds, Decode decode, ToJson to_json, ToText to_text, FromJson from_json,
           std::set<std::string> open = {}) {
    Filler filler(seed, std::move(open));
    // A failed ASSERT leaves only check_one, so the loop has to look for it and stop.
    for (int i = 0; i < rounds && !::testing::Test::HasFatalFailure(); ++i) {
        Pb msg;
        filler.fill(msg);
        check_one(msg, decode, to_json, to_text, from_json);
    }
}

// Each alternative of the envelope's one-of in turn, filled at random: every section of a
// Config or ModuleConfig is written, compared and read back, whatever the seed draws.
template <class Pb, class Decode, class ToJson, class ToText, class FromJson>
void check_each_alternative(std::uint64_t seed, int rounds, Decode decode, ToJson to_json, ToText to_text,
                            FromJson from_json) {
    Filler filler(seed);
    // Relies on the envelope's first one-of being the one that holds the sections.
    const auto* oneof = Pb::descriptor()->oneof_decl(0);
    ASSERT_NE(oneof, nullptr);
    for (int k = 0; k < oneof->field_count(); ++k) {
        const auto* f = oneof->field(k);
        // Adds the section's name to any failure reported inside this pass.
        SCOPED_TRACE(f->name());
        for (int i = 0; i < rounds && !::testing::Test::HasFatalFailure(); ++i) {
            Pb msg;
            // Fetching the member selects it, so the section is present even when the filler sets
            // nothing in it. Each alternative must be a message for this call.
            filler.fill(*msg.GetReflection()->MutableMessage(&msg, f));
            check_one(msg, decode, to_json, to_text, from_json);
        }
    }
}

}  // namespace zorvi::meshtastic::json_test
