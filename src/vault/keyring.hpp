#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "util/error.hpp"
#include "vault/secret.hpp"

namespace zorvi::vault {

inline constexpr const char* keyring_service = "org.zorvi-mesh.app";
inline constexpr const char* keyring_user = "storage-key";

// One entry of the system keyring (a service and a user) holding a binary secret. Every call
// blocks on the desktop's message bus; run it on the blocking pool.
class Keyring {
public:
    virtual ~Keyring() = default;
    virtual Status set_secret(std::span<const std::byte> secret) = 0;
    // Fails when there is no entry or no keyring to ask.
    virtual Result<SecretBytes> get_secret() = 0;
    virtual Status delete_secret() = 0;
};

struct SecretServiceOptions {
    // How long one keyring call may wait on a Secret Service that is there but slow (or waits on
    // an unlock prompt): the message bus's own default time limit for a call.
    std::chrono::milliseconds limit = std::chrono::seconds(25);
    // The data folder the entry belongs to, so that two data folders of one user never share a
    // key. Empty: the one shared entry of the first versions. An entry of that form is still read
    // when the folder has none of its own, and copied into one.
    std::string folder;
};

// The Secret Service entry of `service`, `user` and `options.folder` (by default the storage key's
// shared entry). Each call
// first asks the bus whether a Secret Service runs or can be started, and fails at once when none
// can; otherwise it fails once `options.limit` has passed without an answer.
std::shared_ptr<Keyring> system_keyring(std::string service = keyring_service, std::string user = keyring_user,
                                        SecretServiceOptions options = {});

// The storage key's entry for the storage root `root`, named by its absolute path.
std::shared_ptr<Keyring> storage_keyring(const std::filesystem::path& root, SecretServiceOptions options = {});

}  // namespace zorvi::vault
