// Every field kind through the JSON emitter, on the codec's test-only schema: libprotobuf's JSON
// as the oracle, and the 64-bit, double and repeated forms that the Meshtastic messages use
// only here and there.
#include <gtest/gtest.h>

#include <limits>

#include "codec_test/json.hpp"
#include "codec_test/kinds.pb.h"
#include "json_oracle.hpp"

namespace zorvi::codec_test {
namespace {

namespace json = ::zorvi::meshtastic::json;
using meshtastic::Bytes;

// Each message type reaches the shared check through the same four steps: decode from bytes, write
// to a JSON value, write straight to text, and read a JSON value back. The template argument is
// the libprotobuf type that serves as the reference for that message.
TEST(MeshtasticJsonKinds, AgreesWithLibprotobuf) {
    meshtastic::json_test::check<::codec_test::Kinds>(
        31, 3000, [](const Bytes& b) { return kinds_decode(b); }, [](const Kinds& k) { return kinds_to_json(k); },
        [](const Kinds& k) { return kinds_to_json_text(k); }, [](json::Value v) { return kinds_from_json(std::move(v)); });
    meshtastic::json_test::check<::codec_test::LateOneof>(
        32, 300, [](const Bytes& b) { return late_oneof_decode(b); },
        [](const LateOneof& k) { return late_oneof_to_json(k); },
        [](const LateOneof& k) { return late_oneof_to_json_text(k); },
        [](json::Value v) { return late_oneof_from_json(std::move(v)); });
}

// First writes one hand-built message, then takes a table of inputs through the reader and back
// out through the writer.
TEST(MeshtasticJsonKinds, SixtyFourBitsDoublesAndLists) {
    Kinds k;
    k.f_int64 = -5;
    // 64-bit integers are expected as quoted strings, because a JSON consumer that holds numbers
    // as doubles is exact only up to 2^53.
    k.f_uint64 = std::numeric_limits<std::uint64_t>::max();
    k.f_sfixed64 = std::numeric_limits<std::int64_t>::min();
    k.f_double = 0.1;
    k.r_sint64 = {1, -1};
    // JSON has no infinity, so that element becomes null and keeps its place in the list, while
    // 2.0 keeps its fraction.
    k.r_double = {std::numeric_limits<double>::infinity(), 2.0};
    k.r_enum = {0, 2};
    // Presence decides here, not value: this optional field and the oneof member below are both
    // zero and still appear in the text.
    k.o_double = 0.0;
    k.choice.set_c_sint64(0);
    EXPECT_EQ(*kinds_to_json_text(k),
              R"({"fDouble":0.1,"fInt64":"-5","fUint64":"18446744073709551615","fSfixed64":"-9223372036854775808",)"
              R"("rSint64":["1","-1"],"rDouble":[null,2.0],"rEnum":["NONE","BLUE"],"oDouble":0.0,"cSint64":"0"})");
    // Must follow the text check above: 3 has no name in this enum, and one such element fails the
    // whole message.
    k.r_enum.push_back(3);
    EXPECT_EQ(kinds_to_json(k).error().message(), "Invalid variant 3");

    struct Case {
        const char* input;
        const char* expected;
    };
    // Accepted rows show the normalised form. 1e400 overflows to infinity and comes back as null;
    // 3.3 is rounded to a float first and shows as 3.299999952316284. In the clash of c_text and
    // cSint64 the error names cText, though it stands first in the input, which fits keys visited
    // in byte order, where S sorts before the underscore.
    const Case cases[] = {
        {R"({"fInt64":"-9223372036854775808"})", R"({"fInt64":"-9223372036854775808"})"},
        {R"({"f_int64":-9223372036854775808})", R"({"fInt64":"-9223372036854775808"})"},
        {R"({"fInt64":"-9223372036854775809"})", "error: number too small to fit in target type"},
        {R"({"fInt64":"9223372036854775808"})", "error: number too large to fit in target type"},
        {R"({"fUint64":18446744073709551615})", R"({"fUint64":"18446744073709551615"})"},
        {R"({"fUint64":"18446744073709551616"})", "error: number too large to fit in target type"},
        {R"({"fUint64":"-0"})", "error: invalid digit found in string"},
        {R"({"fUint64":"1 "})", "error: invalid digit found in string"},
        {R"({"fUint64":"1e3"})", "error: invalid digit found in string"},
        {R"({"fDouble":"-1.5E-3"})", R"({"fDouble":-0.0015})"},
        {R"({"fDouble":".5"})", R"({"fDouble":0.5})"},
        {R"({"fDouble":"5."})", R"({"fDouble":5.0})"},
        {R"({"fDouble":"1e400"})", R"({"fDouble":null})"},
        {R"({"fDouble":"INFINITY"})", R"({"fDouble":null})"},
        {R"({"fDouble":"."})", "error: invalid float literal"},
        {R"({"fDouble":"1e"})", "error: invalid float literal"},
        {R"({"fDouble":"0x10"})", "error: invalid float literal"},
        {R"({"fFloat":3.3})", R"({"fFloat":3.299999952316284})"},
        {R"({"rSint64":["1",-2,3]})", R"({"rSint64":["1","-2","3"]})"},
        {R"({"rSint64":null})", "error: invalid type: null, expected a sequence"},
        {R"({"rSint64":[null]})", "error: data did not match any variant of untagged enum Content"},
        {R"({"rInner":[{"a":1},[]]})", "error: invalid type: sequence, expected struct codec_test.Inner"},
        {R"({"rEnum":["RED",2]})", R"({"rEnum":["RED","BLUE"]})"},
        {R"({"rBytes":["AQ","AQI="]})", R"({"rBytes":["AQ==","AQI="]})"},
        {R"({"oString":""})", R"({"oString":""})"},
        {R"({"c_text":"x","cSint64":"1"})", "error: duplicate field `cText`"},
        {R"({"cInner":null,"c_text":"x"})", R"({"cText":"x"})"},
        {R"({"inner":{},"inner":null})", "{}"},
    };
    for (const auto& c : cases) {
        auto r = kinds_from_json(json::Value::parse(c.input));
        // Only the read may fail in a row: the write result is dereferenced directly, so a
        // readable input must also be writable.
        EXPECT_EQ(r ? json::to_text(*kinds_to_json(*r)) : "error: " + r.error().message(), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace zorvi::codec_test
