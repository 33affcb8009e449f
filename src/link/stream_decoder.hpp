#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/link_event.hpp"

namespace zorvi::link {

// Deframer state of one stream reader (serial or TCP); lives exactly as long as the reader.
struct StreamDecoder {
    // Between calls: empty, or the start of one incomplete frame (begins with 0x94, < 516 bytes).
    Bytes pending;
    // The console line being gathered, carriage returns left out; at most 4097 bytes.
    Bytes line;
};

// Appends `bytes` to the decoder and returns every complete frame (`Frame`) and finished console
// line (`Line`) in stream order. Never fails: what cannot be used yet stays for the next call.
std::vector<LinkEvent> decode_stream(StreamDecoder& decoder, std::span<const std::uint8_t> bytes);

// Console text as the user sees it: invalid UTF-8 replaced, trailing whitespace and ANSI control
// sequences removed. Empty when nothing but whitespace remains.
std::string clean_console_line(std::span<const std::uint8_t> raw);

}  // namespace zorvi::link
