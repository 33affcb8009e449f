#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "store/secret_bytes.hpp"
#include "util/error.hpp"

namespace zorvi::store {

// What a history needs of the storage vault: its root, whole-file encrypted reads and atomic
// writes, and the retention setting. Kept this small so the store is tested without a keyring.
class VaultFiles {
public:
    virtual ~VaultFiles() = default;

    // The storage root; histories live in its `radios` folder.
    virtual std::filesystem::path root() const = 0;

    // The decrypted content of `path`, or nullopt when the file does not exist (decided before
    // the key is needed, so a missing file reads as nothing even while locked).
    virtual Result<std::optional<SecretBytes>> read(const std::filesystem::path& path) = 0;

    // Encrypts `plaintext` and replaces `path` atomically (temporary sibling, flush, rename).
    virtual Status write(const std::filesystem::path& path, std::span<const std::byte> plaintext) = 0;

    // Days of history to keep; nullopt keeps everything.
    virtual std::optional<std::uint32_t> retention_days() const = 0;
};

}  // namespace zorvi::store
