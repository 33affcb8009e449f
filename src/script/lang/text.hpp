#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvi::script {

// The byte length of the Unicode White_Space character at `pos`, or 0 when there is none.
std::size_t whitespace_length_at(std::string_view text, std::size_t pos);

// The byte length of the UTF-8 sequence at `pos` (1 for a stray byte), never past the end.
std::size_t char_length_at(std::string_view text, std::size_t pos);

// ASCII letters lower-cased; every other byte kept. Keywords are all ASCII, so this is the
// keyword comparison.
std::string ascii_lower(std::string_view text);

bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace zorvi::script
