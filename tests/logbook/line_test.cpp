/*
 * Tests both directions of the stored form of a log line: stored_form writes a Line as one JSON
 * object, and read_lines splits a file's bytes at line feeds and returns the pieces it can parse.
 * Damaged pieces are skipped without an error, so one bad piece doesn't cost its neighbours.
 */
#include "logbook/line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::logbook {
namespace {

std::vector<Line> read(const std::string& text) { return read_lines(std::as_bytes(std::span(text.data(), text.size()))); }

TEST(StoredForm, EscapesOnlyWhatJsonNeeds) {
    EXPECT_EQ(stored_form({-5, "radio", "a \"q\" \\ é\t\x01"}),
              R"({"t":-5,"source":"radio","text":"a \"q\" \\ é\t\u0001"})");
    // Invalid UTF-8 has no stored form. Reading is more lenient and replaces the bad byte with
    // U+FFFD, as a case below shows.
    EXPECT_EQ(stored_form({1, "app", "\xff"}), std::nullopt);
}

TEST(LineReader, ReadsWhatItCanAndSkipsTheRest) {
    struct Case {
        const char* name;
        std::string piece;
        std::optional<Line> expected;
    };
    // Objects may hold their keys in any order along with unknown ones, but a repeated known key
    // rejects the piece. The time must be an integer that fits 64 signed bits: 9223372036854775807
    // is the largest, and one more is refused.
    const Case cases[] = {
        {"as written", R"({"t":1,"source":"radio","text":"hi"})", Line{1, "radio", "hi"}},
        {"other order, unknown key", R"({"text":"x","extra":[1],"source":"app","t":-2})", Line{-2, "app", "x"}},
        {"array form", R"([3,"flash","50%"])", Line{3, "flash", "50%"}},
        {"blanks and a CR around", " {\"t\":4,\"source\":\"a\",\"text\":\"b\"} \r", Line{4, "a", "b"}},
        {"largest time", R"({"t":9223372036854775807,"source":"a","text":"b"})",
         Line{9223372036854775807, "a", "b"}},
        {"invalid UTF-8 becomes U+FFFD", "{\"t\":5,\"source\":\"a\",\"text\":\"x\xffy\"}", Line{5, "a", "x\uFFFDy"}},
        {"empty", "", std::nullopt},
        {"damaged", R"({"t":1,"source":"a","te)", std::nullopt},
        {"missing key", R"({"t":1,"source":"a"})", std::nullopt},
        {"repeated key", R"({"t":1,"source":"a","text":"b","t":2})", std::nullopt},
        {"trailing characters", R"({"t":1,"source":"a","text":"b"}x)", std::nullopt},
        {"time not an integer", R"({"t":1.5,"source":"a","text":"b"})", std::nullopt},
        {"time too large", R"({"t":9223372036854775808,"source":"a","text":"b"})", std::nullopt},
        {"text not a string", R"({"t":1,"source":"a","text":7})", std::nullopt},
        {"array of two", R"([1,"a"])", std::nullopt},
        {"a bare number", "7", std::nullopt},
    };
    for (const auto& c : cases) {
        auto lines = read(c.piece);
        if (c.expected) {
            // Must stop here on a wrong count, as lines[0] doesn't exist in an empty result.
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0], *c.expected) << c.name;
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }
    }
}

TEST(LineReader, KeepsFileOrderAcrossGoodAndBadPieces) {
    // The last piece has no line feed after it and is still read. The bad and the empty piece
    // leave no gap in the result.
    auto lines = read("[1,\"a\",\"x\"]\nnot json\n\n{\"t\":2,\"source\":\"b\",\"text\":\"y\"}\n[3,\"c\",\"z\"]");
    EXPECT_EQ(lines, (std::vector<Line>{{1, "a", "x"}, {2, "b", "y"}, {3, "c", "z"}}));
}

}  // namespace
}  // namespace zorvi::logbook
