/*
 * Table and random tests for decode_stream, which turns the bytes of successive reads into frames
 * and console lines while a StreamDecoder carries unfinished input from one call to the next. The
 * table feeds each case's reads through one decoder and compares the events read by read. The
 * random tests cut a generated stream at arbitrary points, check the carried state after each
 * call, and compare the outcome with a decode in one piece or with the items the stream was built
 * from.
 */
#include "link/stream_decoder.hpp"

#include <gtest/gtest.h>

#include <random>

#include "link_test_util.hpp"

using namespace zorvi::link;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The header is the two markers and then the payload length in two bytes, high byte first: 512
// bytes give 0x02 0x00. The casts keep 16 bits of the size, so a payload must stay below 65536
// bytes.
Bytes frame(const Bytes& payload) {
    Bytes b{0x94, 0xC3, std::uint8_t(payload.size() >> 8), std::uint8_t(payload.size())};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

LinkEvent line(std::string s) { return Line{std::move(s)}; }
LinkEvent frm(Bytes b) { return Frame{std::move(b)}; }

struct Case {
    const char* name;
    std::vector<Bytes> reads;
    // The items each read returns.
    std::vector<std::vector<LinkEvent>> expected;
};

const std::string esc = "\x1b";

std::vector<Case> cases() {
    Bytes b512(512, 0x5A);
    // A 0x94 that starts no frame falls back to console text, where it is invalid UTF-8 and shows
    // as U+FFFD. With two 0x94 in a row the first one stays in the line, so it comes out after the
    // frame, at the line feed. Length 0x0201 is 513, one over the limit, so there both markers
    // become text.
    return {
        {"two frames in one read", {cat({frame({0xAA}), frame({0xBB, 0xCC})})}, {{frm({0xAA}), frm({0xBB, 0xCC})}}},
        {"frame split over reads is emitted once, at its last byte",
         {{0x94}, {0xC3, 0x00}, {0x02, 0x01}, {0x02}},
         {{}, {}, {}, {frm({0x01, 0x02})}}},
        {"console CR LF then a frame", {cat({bytes_of("hello\r\n"), frame({0x07})})}, {{line("hello"), frm({0x07})}}},
        {"wrong second marker costs the 0x94 only", {{0x94, 0x41, 0x0A}}, {{line("\uFFFDA")}}},
        {"a second 0x94 right after the first starts the frame",
         {{0x94, 0x94, 0xC3, 0x00, 0x01, 0x08, 0x0A}},
         {{frm({0x08}), line("\uFFFD")}}},
        {"length 513 is console text", {{0x94, 0xC3, 0x02, 0x01, 0x0A}}, {{line("\uFFFD\uFFFD\x02\x01")}}},
        {"length 512 is a frame", {frame(b512)}, {{frm(b512)}}},
        {"length 0 is an empty frame", {{0x94, 0xC3, 0x00, 0x00}}, {{frm({})}}},
        {"a 5000-byte line without a line feed comes in pieces of 4097",
         {cat({Bytes(5000, 'a'), bytes_of("\n")})},
         {{line(std::string(4097, 'a')), line(std::string(903, 'a'))}}},
        {"colour and reset sequences are removed",
         {bytes_of(esc + "[32mINFO" + esc + "[0m  more text\n")},
         {{line("INFO  more text")}}},
        {"only sequences and spaces yield nothing", {bytes_of(esc + "[32m  " + esc + "[0m \n")}, {{}}},
        {"a lone ESC not followed by [ stays", {bytes_of("a" + esc + "Xb\n")}, {{line("a" + esc + "Xb")}}},
        {"whitespace before a sequence removed at the end stays",
         {bytes_of("  x  " + esc + "[0m\n")},
         {{line("  x  ")}}},
        {"trailing Unicode white space is trimmed", {bytes_of("x\u00A0\u3000 \n")}, {{line("x")}}},
        {"invalid UTF-8 becomes U+FFFD", {{0xC3, 0x28, 0x0A}}, {{line("\uFFFD(")}}},
        {"a character ending in 0x94 comes through", {bytes_of("a\u2014b\n")}, {{line("a\u2014b")}}},
        {"a line gathers across a frame",
         {cat({bytes_of("par"), frame({0x01}), bytes_of("tial\n")})},
         {{frm({0x01}), line("partial")}}},
        {"a header makes what follows part of its frame", {cat({{0x94, 0xC3, 0x00, 0x05}, bytes_of("ab\n")})}, {{}}},
        {"a line without its line feed is not emitted", {bytes_of("no end")}, {{}}},
    };
}

TEST(StreamDecoder, Cases) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // One decoder serves all reads of a case, since what a read leaves unfinished has to reach
        // the next. A fresh one per case keeps leftovers, such as the unended line of the last
        // case, out of the others.
        StreamDecoder d;
        // The loop indexes both lists with i, so a case with fewer expectations than reads would
        // run past the end.
        ASSERT_EQ(c.reads.size(), c.expected.size());
        for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(decode_stream(d, c.reads[i]), c.expected[i]) << "read " << i;
    }
}

// Feeds the stream to d in reads of 1 to 1024 bytes and returns the events in order. The cuts come
// from the caller's generator, so they depend on the seed and on what was drawn before.
std::vector<LinkEvent> decode_in_chunks(const Bytes& stream, std::mt19937& rng, StreamDecoder& d) {
    std::vector<LinkEvent> out;
    std::uniform_int_distribution<std::size_t> size(1, 1024);
    for (std::size_t at = 0; at < stream.size();) {
        // The last read shrinks to what is left, so `at` lands exactly on the end of the stream.
        std::size_t n = std::min(size(rng), stream.size() - at);
        for (auto& e : decode_stream(d, std::span(stream).subspan(at, n))) out.push_back(std::move(e));
        at += n;
        // Between calls: nothing but the start of one incomplete frame, and a bounded line.
        EXPECT_LT(d.pending.size(), 516u);
        // A full frame takes 4 header bytes and up to 512 of payload, 516 in all, so an incomplete
        // one holds at most 515. Bytes that can't start a frame must have moved on to the line by
        // now.
        if (!d.pending.empty()) {
            EXPECT_EQ(d.pending.front(), 0x94);
        }
        EXPECT_LE(d.line.size(), 4097u);
    }
    return out;
}

// Any byte stream, cut anywhere: frames stay within 512 bytes, lines are clean, and the result
// does not depend on where the reads were cut.
TEST(StreamDecoder, RandomStreamsHoldTheInvariants) {
    // The seed fixes both the stream and the cuts, so the traced number is enough to repeat a
    // failure.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Bytes biased towards the ones that matter to the framing.
        const std::uint8_t special[] = {0x94, 0xC3, 0x00, 0x01, 0x02, 0x0A, 0x0D, 0x1B, '[', 'm', ' '};
        Bytes stream(20000 + rng() % 20000);
        // About a third of the bytes come from the list. Evenly random bytes would hold the pair
        // 0x94 0xC3 about once in 65536 positions, and most streams here would then have no frame
        // header at all.
        for (auto& b : stream) b = rng() % 3 == 0 ? special[rng() % std::size(special)] : std::uint8_t(rng());

        StreamDecoder whole;
        auto expected = decode_stream(whole, stream);
        // The second decoder sees the same bytes in many reads; its events must equal those of the
        // single call.
        StreamDecoder pieces;
        auto got = decode_in_chunks(stream, rng, pieces);
        EXPECT_EQ(got, expected);
        for (auto& e : got) {
            if (auto* f = std::get_if<Frame>(&e)) {
                EXPECT_LE(f->bytes.size(), 512u);
            }
            if (auto* l = std::get_if<Line>(&e)) {
                // A line with nothing left after cleaning must not be reported at all, so an empty
                // text here is an error.
                EXPECT_FALSE(l->text.empty());
                EXPECT_EQ(l->text.find_first_of("\r\n"), std::string::npos);
            }
        }
    }
}

// A stream built from whole console lines and frames decodes back to exactly those, however cut.
TEST(StreamDecoder, RandomWellFormedStreamsRoundTrip) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Bytes stream;
        std::vector<LinkEvent> expected;
        for (int i = 0; i < 200; ++i) {
            if (rng() % 2) {
                // Sizes run from 0 to 512, both ends being valid frames. The payload may contain
                // markers and line feeds; the length in the header must carry the decoder past
                // them.
                Bytes payload(rng() % 513);
                for (auto& b : payload) b = std::uint8_t(rng());
                auto f = frame(payload);
                stream.insert(stream.end(), f.begin(), f.end());
                expected.push_back(Frame{payload});
            } else {
                // Up to two spaces are added at the end, which the decoder trims, so the expected
                // text loses them below. The text starts with "node", so that loop stops before
                // the string is empty.
                std::string text = "node " + std::to_string(rng() % 100000) + std::string(rng() % 3, ' ');
                auto raw = bytes_of(text + (rng() % 2 ? "\r\n" : "\n"));
                stream.insert(stream.end(), raw.begin(), raw.end());
                while (text.back() == ' ') text.pop_back();
                expected.push_back(Line{text});
            }
        }
        StreamDecoder d;
        EXPECT_EQ(decode_in_chunks(stream, rng, d), expected);
    }
}

}  // namespace
