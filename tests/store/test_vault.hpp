#pragma once

// Real vaults over a private directory for store tests, with a keyring that keeps nothing (the
// key is installed directly, as the storage opening does).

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

// A fresh private directory per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zorvi-store-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zorvi::store::testing
