#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "util/error.hpp"

namespace zorvi {

// Removes any file at `path` (ignoring failure), creates it anew (failing if it reappeared),
// write-only with mode 0600, and writes every byte. Does not flush to disk.
Status write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

struct AtomicWriteOptions {
    // Sibling written first; empty means `target` with its last extension replaced by "tmp".
    std::filesystem::path temp;
    bool flush = true;  // fsync the file before the rename and the directory after it
};

// Writes the content of a new sibling to its open descriptor; `temp` names the sibling in errors.
using AtomicWriteBody = std::function<Status(int fd, const std::filesystem::path& temp)>;

// The one crash-safe save: replaces `target` whole. A new 0600 sibling is created, `body` writes
// it, it is flushed, renamed over the target and the directory flushed. On failure (of the body
// too) the target keeps its previous content and the sibling is removed. Saves through the same
// sibling take turns, so no two of them ever share it.
Status write_file_atomic(const std::filesystem::path& target, const AtomicWriteBody& body,
                         const AtomicWriteOptions& options = {});

// The same with the whole content at hand.
Status write_file_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes,
                         const AtomicWriteOptions& options = {});

Status write_file_atomic(const std::filesystem::path& target, std::string_view text,
                         const AtomicWriteOptions& options = {});

// `path` with its last extension (or none) replaced by `extension` (given without the dot).
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// Flushes a directory's entries to disk, so that a rename in it survives a power cut.
Status sync_directory(const std::filesystem::path& dir);

}  // namespace zorvi
