#include "link/stream_decoder.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace zorvi::link {
namespace {

constexpr std::uint8_t marker1 = 0x94;
constexpr std::uint8_t marker2 = 0xC3;
constexpr std::size_t header_size = 4;
constexpr std::size_t line_piece = 4096;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}


bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void finish_line(StreamDecoder& d, std::vector<LinkEvent>& out) {
    if (d.line.empty()) return;
    std::string text = clean_console_line(d.line);
    d.line.clear();
    if (!text.empty()) out.push_back(Line{std::move(text)});
}

void console_byte(StreamDecoder& d, std::uint8_t b, std::vector<LinkEvent>& out) {
    if (b == '\n') {
        finish_line(d, out);
        return;
    }
    if (b == '\r') return;
    bool full = d.line.size() >= line_piece;
    d.line.push_back(b);
    if (full) finish_line(d, out);
}

}  // namespace

std::string clean_console_line(std::span<const std::uint8_t> raw) {
    std::u32string text = decode_utf8_lossy(raw);
    while (!text.empty() && is_white_space(text.back())) text.pop_back();

    // ESC '[' starts a sequence that runs through the next ASCII letter (or to the end).
    std::u32string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == 0x1B && i + 1 < text.size() && text[i + 1] == U'[') {
            i += 2;
            while (i < text.size() && !is_ascii_letter(text[i])) ++i;
            continue;
        }
        kept.push_back(text[i]);
        // Any other escape keeps the character after it as it is.
        if (text[i] == 0x1B && i + 1 < text.size()) kept.push_back(text[++i]);
    }

    if (std::all_of(kept.begin(), kept.end(), is_white_space)) return {};
    std::string out;
    out.reserve(kept.size());
    for (char32_t c : kept) append_utf8(out, c);
    return out;
}

namespace {

// Takes the frames and console bytes out of `p`; returns how many bytes were used. What is left
// is the start of a frame that is not complete yet.
std::size_t split_stream(StreamDecoder& d, std::span<const std::uint8_t> p, std::vector<LinkEvent>& out) {
    std::size_t pos = 0;
    while (pos < p.size()) {
        auto found = std::find(p.begin() + static_cast<std::ptrdiff_t>(pos), p.end(), marker1);
        std::size_t at = static_cast<std::size_t>(found - p.begin());
        for (; pos < at; ++pos) console_byte(d, p[pos], out);
        if (pos == p.size()) break;
        std::size_t have = p.size() - pos;
        if (have < 2) break;
        if (p[pos + 1] != marker2) {
            // Costs one byte; the very next byte may start a frame.
            console_byte(d, marker1, out);
            ++pos;
            continue;
        }
        if (have < header_size) break;
        std::size_t length = std::size_t{p[pos + 2]} * 256 + p[pos + 3];
        if (length > max_incoming_frame) {
            console_byte(d, marker1, out);
            ++pos;
            continue;
        }
        if (have < header_size + length) break;
        auto begin = p.begin() + static_cast<std::ptrdiff_t>(pos + header_size);
        out.push_back(Frame{Bytes(begin, begin + static_cast<std::ptrdiff_t>(length))});
        pos += header_size + length;
    }
    return pos;
}

}  // namespace

std::vector<LinkEvent> decode_stream(StreamDecoder& d, std::span<const std::uint8_t> bytes) {
    std::vector<LinkEvent> out;
    Bytes& p = d.pending;
    if (p.empty()) {
        // The usual case: the read starts on a frame, so only an incomplete tail is copied.
        const std::size_t used = split_stream(d, bytes, out);
        p.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
        return out;
    }
    p.insert(p.end(), bytes.begin(), bytes.end());
    const std::size_t used = split_stream(d, p, out);
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(used));
    return out;
}

}  // namespace zorvi::link
