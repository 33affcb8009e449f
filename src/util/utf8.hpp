#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvi {

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c);

// UTF-8 to code points; each maximal invalid subsequence becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

// Strict: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace zorvi
