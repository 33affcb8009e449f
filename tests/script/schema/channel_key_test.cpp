/*
 * Checks how a key word becomes key bytes. key_text runs parse_psk and flattens its result to one
 * string, hex digits for bytes or the error's message, so that good and bad words share one table
 * compared exactly. Random keys have no fixed text, so their test looks at length and difference
 * instead.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "script/schema/channel_key.hpp"

namespace zorvi::script {
namespace {

std::string key_text(std::string_view word) {
    const auto r = parse_psk(word);
    // The prefix keeps a failure apart from an empty key, which prints as an empty string.
    if (!r) return "error: " + r.error().message();
    // Two digits per byte: 01 02 prints as 0102, where unpadded output would be 12.
    return fmt::format("{:02x}", fmt::join(*r, ""));
}

TEST(ChannelKey, ReadsKeyWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"none", "00"},
        {"default", "01"},
        {"simple0", "01"},
        {"simple1", "02"},
        {"simple+3", "04"},
        {"simple254", "ff"},
        {"simple255", "ff"},
        {"simple", "error: cannot parse integer from empty string"},
        {"simple256", "error: number too large to fit in target type"},
        {"simple-1", "error: invalid digit found in string"},
        {"simplex", "error: invalid digit found in string"},
        {"base64:", ""},
        {"0x", ""},
        {"", ""},
        {"0x0102", "0102"},
        {"base64:AQI=", "0102"},
        {"None", "error: A key must be random, none, default, simpleN, base64:\u2026 or 0x\u2026, not Str(\"None\")"},
        {"RANDOM", "error: A key must be random, none, default, simpleN, base64:\u2026 or 0x\u2026, not Str(\"RANDOM\")"},
        {"yes", "error: A key must be random, none, default, simpleN, base64:\u2026 or 0x\u2026, not Bool(true)"},
        {"5", "error: A key must be random, none, default, simpleN, base64:\u2026 or 0x\u2026, not Int(5)"},
    };
    // simpleN gives the single byte N + 1, held at ff: simple0 is 01, simple254 is ff and
    // simple255 is still ff.
    for (const auto& [word, expected] : cases) EXPECT_EQ(key_text(word), expected) << word;
}

TEST(ChannelKey, RandomIsFreshEveryTime) {
    const auto a = parse_psk("random");
    const auto b = parse_psk("random");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(b->size(), 32u);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zorvi::script
