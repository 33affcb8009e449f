#pragma once

// Real vaults over a private directory for store tests, with a keyring that keeps nothing (the
// key is installed directly, as the storage opening does).

#include "support/temp_dir.hpp"
#include <filesystem>
#include <memory>

#include "vault/keyring.hpp"
#include "vault/vault.hpp"

namespace zorvi::store::testing {

class NoKeyring : public vault::Keyring {
public:
    Status set_secret(std::span<const std::byte>) override { return fail("no keyring here"); }
    Result<vault::SecretBytes> get_secret() override { return fail("no keyring here"); }
    Status delete_secret() override { return {}; }
};

// Without a key: every read of an existing file and every write is refused.
inline std::shared_ptr<vault::Vault> locked_vault(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    return std::make_shared<vault::Vault>(root, vault::Meta{}, std::make_shared<NoKeyring>());
}

// Unlocked with a fresh random key: two of these over one root cannot read each other's files.
inline std::shared_ptr<vault::Vault> unlocked_vault(const std::filesystem::path& root) {
    auto v = locked_vault(root);
    v->install_key(vault::SecretKey::random());
    return v;
}

using zorvi::test_support::TempDir;

}  // namespace zorvi::store::testing
