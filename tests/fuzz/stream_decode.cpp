// The stream decoder of the links: whatever bytes arrive, in whatever pieces, frames stay within
// 512 bytes, the bytes it holds back stay bounded, console text comes out as single lines,
// and the result does not depend on how the stream was cut.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "link/stream_decoder.hpp"

namespace l = zorvi::link;

namespace {

void check_state(const l::StreamDecoder& d) {
    if (d.pending.size() >= 4 + l::max_incoming_frame) __builtin_trap();
    if (!d.pending.empty() && d.pending.front() != 0x94) __builtin_trap();
    if (d.line.size() > 4097) __builtin_trap();
}

void check_events(const std::vector<l::LinkEvent>& events) {
    for (const auto& e : events) {
        if (const auto* f = std::get_if<l::Frame>(&e)) {
            if (f->bytes.size() > l::max_incoming_frame) __builtin_trap();
        } else if (const auto* line = std::get_if<l::Line>(&e)) {
            const std::string& t = line->text;
            if (t.empty() || t.find('\n') != std::string::npos || t.find('\r') != std::string::npos) __builtin_trap();
            // Whitespace may end a line (before a removed escape sequence), but never make it up.
            if (t.find_first_not_of(" \t\v\f") == std::string::npos) __builtin_trap();
        } else {
            __builtin_trap();  // the decoder never closes a link
        }
    }
}

// Without a frame marker the whole stream is console text: lines end at line feeds, carriage
// returns are dropped, and an overlong line is cut every 4097 bytes.
std::vector<l::LinkEvent> console_only(std::span<const std::uint8_t> bytes) {
    std::vector<l::LinkEvent> out;
    l::Bytes piece;
    auto flush = [&] {
        if (piece.empty()) return;
        auto text = l::clean_console_line(piece);
        piece.clear();
        if (!text.empty()) out.push_back(l::Line{std::move(text)});
    };
    for (auto b : bytes) {
        if (b == '\n') {
            flush();
        } else if (b != '\r') {
            piece.push_back(b);
            if (piece.size() == 4097) flush();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte chooses where the stream is cut; the rest is the stream.
    std::uint32_t cuts = data[0] * 2654435761u | 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    l::StreamDecoder whole;
    auto expected = l::decode_stream(whole, stream);
    check_events(expected);
    check_state(whole);

    l::StreamDecoder pieces;
    std::vector<l::LinkEvent> got;
    for (std::size_t pos = 0; pos < stream.size();) {
        cuts ^= cuts << 13;
        cuts ^= cuts >> 17;
        cuts ^= cuts << 5;
        std::size_t n = std::min<std::size_t>(1 + cuts % 600, stream.size() - pos);
        auto events = l::decode_stream(pieces, stream.subspan(pos, n));
        check_events(events);
        check_state(pieces);
        got.insert(got.end(), events.begin(), events.end());
        pos += n;
    }
    if (got != expected || pieces.pending != whole.pending || pieces.line != whole.line) __builtin_trap();

    bool has_marker = false;
    for (auto b : stream) has_marker |= b == 0x94;
    if (!has_marker) {
        auto reference = console_only(stream);
        // The last line may still be open in the decoder.
        if (reference.size() < expected.size()) __builtin_trap();
        if (!std::equal(expected.begin(), expected.end(), reference.begin())) __builtin_trap();
        if (reference.size() > expected.size() + 1) __builtin_trap();
    }
    return 0;
}
