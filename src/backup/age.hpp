#pragma once

// Files in the age v1 format (binary, not armoured) with one scrypt passphrase recipient, on
// libsodium's primitives, so that the standard age tool opens what we write and the reverse.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "vault/secret.hpp"

namespace zorvi::backup {

// The first header line, without its line end: what marks a file as encrypted.
inline constexpr std::string_view age_version_line = "age-encryption.org/v1";

inline constexpr unsigned age_default_work_factor = 18;
// Above this a file's scrypt cost (1 GiB of memory at 20) is refused before any derivation.
inline constexpr unsigned age_max_work_factor = 20;

// scrypt (r 8, p 1) of the passphrase with the full salt (label and random part), 32 bytes.
using AgeDerive = std::function<Result<vault::SecretKey>(std::string_view passphrase,
                                                          std::span<const std::byte> salt, unsigned log_n)>;

Result<vault::SecretKey> age_scrypt(std::string_view passphrase, std::span<const std::byte> salt, unsigned log_n);

struct AgeOptions {
    unsigned work_factor = age_default_work_factor;  // writing only
    AgeDerive derive = age_scrypt;
    // Fills the file key, the salt and the payload nonce, in that order.
    std::function<void(std::span<std::byte>)> random = vault::random_bytes;
};

// Where reading failed: the header (its reason), unlocking the file key, or the payload stream.
enum class AgeFailureKind { header, unlock, stream };

struct AgeFailure {
    AgeFailureKind kind;
    std::string reason;
};

// Slow by design (one scrypt derivation): call it off the runtime's threads.
Result<std::vector<std::byte>> age_encrypt(std::span<const std::byte> plaintext, std::string_view passphrase,
                                           const AgeOptions& options = {});

std::expected<vault::SecretBytes, AgeFailure> age_decrypt(std::span<const std::byte> file,
                                                          std::string_view passphrase,
                                                          const AgeOptions& options = {});

// True when the data begins with the version line.
bool is_age_file(std::span<const std::byte> data);

}  // namespace zorvi::backup
