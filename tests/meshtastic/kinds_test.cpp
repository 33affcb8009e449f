// The generator over every field kind, on a test-only schema (schema/codec_test/kinds.proto).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec_test/codec.hpp"
#include "codec_test/kinds.pb.h"
#include "codec_test/visit.hpp"
#include "hex.hpp"
#include "oracle_harness.hpp"

// The schema marks a field deprecated to give it an option; its libprotobuf accessor warns.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorvi::codec_test {
namespace {

using meshtastic::test::hex;
using meshtastic::test::to_hex;

// One row: fill sets fields on a fresh Kinds, and bytes is the whole message it must encode to.
// fill is a plain function pointer, so the lambdas in the table can't capture anything.
struct Golden {
    const char* name;
    void (*fill)(Kinds&);
    const char* bytes;
};

// Keys are varints of field number << 3 | wire type, so 8A 01 is 10 + 128 = 138 = 17 << 3 | 2.
// Negative int32, int64 and enum values are sign-extended to 64 bits and take ten bytes, while
// sint values are zig-zagged: -1 gives 01 and 1 gives 02. Members with presence are written even
// when zero; plain ones at zero are left out.
const Golden kGolden[] = {
    {"double -0.0 left out", [](Kinds& k) { k.f_double = -0.0; }, ""},
    {"double NaN written", [](Kinds& k) { k.f_double = std::numeric_limits<double>::quiet_NaN(); },
     "09 00 00 00 00 00 00 F8 7F"},
    {"int64 -1", [](Kinds& k) { k.f_int64 = -1; }, "18 FF FF FF FF FF FF FF FF FF 01"},
    {"uint64 max", [](Kinds& k) { k.f_uint64 = ~0ull; }, "20 FF FF FF FF FF FF FF FF FF 01"},
    {"int32 min", [](Kinds& k) { k.f_int32 = std::numeric_limits<std::int32_t>::min(); },
     "28 80 80 80 80 F8 FF FF FF FF 01"},
    {"fixed64", [](Kinds& k) { k.f_fixed64 = 0x0102030405060708; }, "31 08 07 06 05 04 03 02 01"},
    {"sfixed32 -2", [](Kinds& k) { k.f_sfixed32 = -2; }, "6D FE FF FF FF"},
    {"sfixed64 -2", [](Kinds& k) { k.f_sfixed64 = -2; }, "71 FE FF FF FF FF FF FF FF"},
    {"sint32 -1 and 1", [](Kinds& k) { k.f_sint32 = -1; k.f_sint64 = 1; }, "78 01 80 01 02"},
    {"sint32 min", [](Kinds& k) { k.f_sint32 = std::numeric_limits<std::int32_t>::min(); }, "78 FF FF FF FF 0F"},
    {"sint64 min", [](Kinds& k) { k.f_sint64 = std::numeric_limits<std::int64_t>::min(); },
     "80 01 FF FF FF FF FF FF FF FF FF 01"},
    {"empty inner present", [](Kinds& k) { k.inner.emplace(); }, "8A 01 00"},
    {"packed uint32", [](Kinds& k) { k.r_uint32 = {1, 200, 0}; }, "92 01 04 01 C8 01 00"},
    {"packed sint64", [](Kinds& k) { k.r_sint64 = {-1, 1}; }, "9A 01 02 01 02"},
    {"packed floats", [](Kinds& k) { k.r_float = {1.0f}; }, "A2 01 04 00 00 80 3F"},
    {"packed enums", [](Kinds& k) { k.r_enum = {0, -1}; }, "B2 01 0B 00 FF FF FF FF FF FF FF FF FF 01"},
    {"field with an option unpacked", [](Kinds& k) { k.r_with_option = {1, 2}; }, "C0 01 01 C0 01 02"},
    {"explicit packed kept packed", [](Kinds& k) { k.r_explicit_packed = {1}; }, "CA 01 04 01 00 00 00"},
    {"repeated messages and strings", [](Kinds& k) { k.r_inner = {{}, {.a = 1}}; k.r_string = {"", "x"}; },
     "D2 01 00 D2 01 02 08 01 E2 01 00 E2 01 01 78"},
    {"optional zeros present", [](Kinds& k) { k.o_sint32 = 0; k.o_double = 0.0; k.o_string = ""; },
     "E8 01 00 F1 01 00 00 00 00 00 00 00 00 FA 01 00"},
    {"one-of sint64 0", [](Kinds& k) { k.choice.set_c_sint64(0); }, "D0 02 00"},
    {"one-of in number order", [](Kinds& k) { k.f_int32 = 1; k.choice.set_c_text("a"); k.after = 2; },
     "28 01 CA 02 01 61 D8 02 02"},
};

TEST(CodecKinds, GoldenBytes) {
    for (const auto& g : kGolden) {
        SCOPED_TRACE(g.name);
        Kinds k;
        g.fill(k);
        const auto expected = hex(g.bytes);
        // Comparing as hex text makes a mismatch print as readable bytes.
        EXPECT_EQ(to_hex(kinds_encode(k)), to_hex(expected));
        // The decoder reads the table's bytes, not the encoder's output, so a mistake shared by
        // both directions can't cancel out.
        auto back = kinds_decode(expected);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        // Encoding the decoded record again also covers the NaN row, where comparing values would
        // fail because NaN is unequal to itself.
        EXPECT_EQ(to_hex(kinds_encode(*back)), to_hex(expected));
    }
}

// A packable repeated field must be read in both forms, whichever one the encoder writes. Field 18
// has key 92 01 for a packed run (146 = 18 << 3 | 2) and 90 01 for a single element (144 = 18 << 3
// | 0); both append to the same list.
TEST(CodecKinds, PackedAndUnpackedReadAlike) {
    const char* forms[] = {
        "92 01 03 01 02 03",         // packed
        "90 01 01 90 01 02 90 01 03",  // unpacked
        "90 01 01 92 01 02 02 03",     // mixed, appending
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        auto k = kinds_decode(hex(form));
        ASSERT_TRUE(k.has_value()) << k.error().text();
        EXPECT_EQ(k->r_uint32, (std::vector<std::uint32_t>{1, 2, 3}));
    }
    auto u = kinds_decode(hex("C2 01 02 01 02"));  // the unpacked-written field read packed
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->r_with_option, (std::vector<std::uint32_t>{1, 2}));
}

// After the fixed prefix the text names the innermost field first, then the fields around it going
// outward, and last the cause.
TEST(CodecKinds, DecodeErrors) {
    struct Case {
        const char* input;
        const char* text;
    };
    // In the first row the run claims 3 bytes and 2 remain, an underflow; in the second the run is
    // complete but its one byte, 80, has the continuation bit set with nothing after it, so the
    // varint is invalid.
    const Case cases[] = {
        {"92 01 03 01 02", "Kinds.r_uint32: buffer underflow"},
        {"92 01 01 80", "Kinds.r_uint32: invalid varint"},
        {"A2 01 03 00 00 80", "Kinds.r_float: buffer underflow"},
        {"95 01 01 00 00 00", "Kinds.r_uint32: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"8A 01 02 12 01", "Inner.names: Kinds.inner: buffer underflow"},
        {"8A 01 03 12 01 FF", "Inner.names: Kinds.inner: invalid string value: data is not UTF-8 encoded"},
        {"C2 02 02 08 01 C2 02 02 10 00", "Inner.names: Kinds.choice: invalid wire type: Varint (expected LengthDelimited)"},
        {"09 00 00", "Kinds.f_double: buffer underflow"},
        {"F0 01 00", "Kinds.o_double: invalid wire type: Varint (expected SixtyFourBit)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto k = kinds_decode(hex(c.input));
        ASSERT_FALSE(k.has_value());
        EXPECT_EQ(k.error().text(), std::string("failed to decode Protobuf message: ") + c.text);
    }
}

// The keys show the order: B0 06 is 816 = 102 << 3, and AA 06 is 810 = 101 << 3 | 2.
TEST(CodecKinds, OneOfAtItsLowestNumber) {
    LateOneof m;
    m.variant.set_late(5);
    m.key = {'k'};
    // The one-of stands at 1, its lowest member, so 102 goes before 101.
    EXPECT_EQ(to_hex(late_oneof_encode(m)), "B0 06 05 AA 06 01 6B");
}

TEST(CodecKinds, AgainstLibprotobuf) {
    // Our unpacked field with an option, and the one-of written early, are the departures whose
    // bytes differ; values still agree.
    meshtastic::test::run_differential<Kinds, ::codec_test::Kinds>(
        99, 3000, [](const meshtastic::Bytes& b) { return kinds_decode(b); },
        [](const Kinds& k) { return kinds_encode(k); },
        [](const ::codec_test::Kinds& k) { return k.r_with_option_size() > 0; });
    // Both members must be set for the order to show, so the predicate asks for late together with
    // a non-empty key.
    meshtastic::test::run_differential<LateOneof, ::codec_test::LateOneof>(
        5, 500, [](const meshtastic::Bytes& b) { return late_oneof_decode(b); },
        [](const LateOneof& m) { return late_oneof_encode(m); },
        [](const ::codec_test::LateOneof& m) { return m.has_late() && !m.key().empty(); });
}

}  // namespace
}  // namespace zorvi::codec_test
