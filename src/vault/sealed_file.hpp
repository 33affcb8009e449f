#pragma once

#include <cstddef>
#include <filesystem>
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

}  // namespace zorvi::vault
