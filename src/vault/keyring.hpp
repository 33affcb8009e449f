#pragma once

#include <cstddef>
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

// The Secret Service entry of `service` and `user` (by default the storage key's entry).
std::shared_ptr<Keyring> system_keyring(std::string service = keyring_service, std::string user = keyring_user);

}  // namespace zorvi::vault
