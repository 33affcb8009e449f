#pragma once

// What a link's reader hands on, apart from the queue that carries it, so that code which only
// splits streams needs no I/O headers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvi::link {

using Bytes = std::vector<std::uint8_t>;

// Frames from the radio longer than this are not frames.
inline constexpr std::size_t max_incoming_frame = 512;
// A radio takes frames of at most this many bytes (the same bound as its own frames) and drops
// longer ones, though the 16-bit length field could say more.
inline constexpr std::size_t max_outgoing_frame = 512;

// One frame's payload: an encoded FromRadio message.
struct Frame {
    Bytes bytes;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// One finished line of the radio's console output.
struct Line {
    std::string text;
    friend bool operator==(const Line&, const Line&) = default;
};

// The reader or the writer has ended. No reason when it ended because the owner set `stop`.
struct Closed {
    std::optional<std::string> reason;
    friend bool operator==(const Closed&, const Closed&) = default;
};

using LinkEvent = std::variant<Frame, Line, Closed>;

}  // namespace zorvi::link
