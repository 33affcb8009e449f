/*
 * Measures UTF-8 characters and whitespace at a byte position, and folds or compares ASCII case
 * without using the locale. The functions keep no state; both length functions read the byte at
 * pos at once, so pos must be less than text.size().
 */
#include "script/lang/text.hpp"

#include <algorithm>

namespace zorvi::script {

// The lead byte gives the expected length: 0xC3 means 2, 0xE2 means 3 and 0xF0 means 4. A lone
// continuation byte keeps the default of 1, so a caller stepping by the result moves forward.
std::size_t char_length_at(std::string_view text, std::size_t pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    std::size_t n = 1;
    if (b >= 0xF0 && b < 0xF8) n = 4;
    else if (b >= 0xE0 && b < 0xF0) n = 3;
    else if (b >= 0xC0 && b < 0xE0) n = 2;
    // Keeps the loop below inside the text when a sequence is cut off at the end.
    n = std::min(n, text.size() - pos);
    // A sequence cut short by a byte that is not a continuation byte is a stray byte.
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
    return n;
}

std::size_t whitespace_length_at(std::string_view text, std::size_t pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
    const std::string_view rest = text.substr(pos);
    // U+0085, U+00A0
    if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) return 2;
    // The two-byte spaces are tested before this guard so that one at the very end is still found;
    // the reads below need three bytes.
    if (rest.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(rest[1]);
    const auto b2 = static_cast<unsigned char>(rest[2]);
    // U+1680 and U+3000
    if (rest.starts_with("\xE1\x9A\x80") || rest.starts_with("\xE3\x80\x80")) return 3;
    if (b == 0xE2 && b1 == 0x80) {
        // U+2000 to U+200A, U+2028, U+2029, U+202F
        if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
    }
    if (b == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    return 0;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal assumes b is as long as a.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace zorvi::script
