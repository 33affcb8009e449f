#pragma once

// Reading someone else's diagnostics file: lenient about what is missing, strict about what is
// malformed, and bounded, since the file comes from anywhere.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "diagfile/diag_file.hpp"
#include "util/error.hpp"

namespace zorvi::diagfile {

inline constexpr std::uint64_t their_file_limit = std::uint64_t{64} << 20;
// Objects and arrays inside one another, the document's own object counting as the first.
inline constexpr std::size_t nesting_limit = 64;
// Array elements and object members in all: the writer keeps a thousand sent messages, and a
// month of messages received from one node at one a minute still fits.
inline constexpr std::size_t value_limit = 500'000;

inline constexpr const char* not_a_diag_file = "Not a Zorvi diagnostic file";

// The whole file as UTF-8 text; the system's text when it can't be read.
Result<std::string> read_diag_text(const std::filesystem::path& path);

// The document as a `File`: missing members take their empty values, unknown ones are skipped.
// The error names the first problem and its line and column.
Result<File> parse_diag_file(std::string_view text);

// Reads, parses and checks the format and version, failing with the sentence to show.
Result<File> open_diag_file(const std::filesystem::path& path);

}  // namespace zorvi::diagfile
