#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "util/error.hpp"
#include "vault/secret.hpp"

namespace zorvi::vault {

// Pieces sealed and handed to the writer at a time; a multiple of the keystream block.
inline constexpr std::size_t default_seal_chunk = std::size_t{1} << 20;

// Seals `plaintext` under `key` (as `seal` does, fresh nonce) straight into a new 0600 sibling of
// `target` (its extension replaced by "tmp"), flushes it, renames it over `target` and flushes the
// folder. A plaintext bigger than one chunk is written out by a second thread while the rest is
// still being sealed. The sealed bytes live in one buffer of n + 44 bytes and only ciphertext
// reaches the disk. On failure `target` is unchanged and the sibling removed; a plaintext too
// long for the cipher fails with "encryption failed" before anything is touched.
Status write_sealed_file(const std::filesystem::path& target, const SecretKey& key,
                         std::span<const std::byte> plaintext, std::size_t chunk = default_seal_chunk);

// A plaintext in memory of the caller's allocator, so that it can be handed on without a copy.
struct PlainBuffer {
    std::byte* data = nullptr;  // null for an empty plaintext
    std::size_t size = 0;
};
using PlainAllocate = std::function<Result<std::byte*>(std::size_t)>;
using PlainRelease = std::function<void(std::byte*)>;

// Reads the container open at `fd` (`path` names it in errors) straight into one buffer from
// `allocate`, as long as the plaintext, and decrypts it there under `key`: the tag is computed over
// each piece as soon as it is read, and pieces already counted are decrypted on other threads while
// the rest is still being read. Nothing when the container doesn't open (short, another magic, a
// wrong tag: the caller gives the sentence); a read error or the allocator's failure as the error.
// Whenever no buffer is returned, whatever was decrypted is wiped and released through `release`.
Result<std::optional<PlainBuffer>> read_sealed_file(int fd, const std::filesystem::path& path, const SecretKey& key,
                                                    const PlainAllocate& allocate, const PlainRelease& release,
                                                    std::size_t chunk = default_seal_chunk);

}  // namespace zorvi::vault
