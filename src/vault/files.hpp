#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zorvi::vault {

// Every non-directory at any depth under `dir` whose extension (text after the last dot, that dot
// not being the name's first character) is exactly `extension`, in the order the system lists
// them. Symbolic links are skipped, to folders and to files alike, so nothing outside `dir` is
// listed; a directory reached twice is walked once. A directory that can't be listed gives nothing.
std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& dir,
                                                        std::string_view extension);

// The whole file, or nothing when it does not exist; other failures give the system's text.
Result<std::optional<std::vector<std::byte>>> read_file(const std::filesystem::path& path);

// Flushes a written file to disk.
Status flush_file(const std::filesystem::path& path);

}  // namespace zorvi::vault
