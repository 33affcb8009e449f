#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "logging/log.hpp"
#include "vault/base64.hpp"
#include "vault/container.hpp"
#include "vault/vault.hpp"

namespace zorvi::vault {
namespace {

// Characters, not bytes: every UTF-8 byte that doesn't continue a character starts one.
std::size_t count_characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// Back to the settings in force before a passphrase was set, with the key where they say it is.
void Vault::restore_settings(const Meta& before, const SecretKey& key) {
    if (before.mode == StorageMode::keyring) {
        auto s = before.key_file ? store_key(key) : keep_in_keyring(key);
        if (!s) log::warn(log::store, "couldn't keep the storage key again: {}", s.error().describe());
        std::lock_guard lock(meta_mutex_);
        meta_.mode = StorageMode::keyring;
        meta_.salt.reset();
        meta_.wrapped.reset();
    } else {
        std::lock_guard lock(meta_mutex_);
        meta_.salt = before.salt;
        meta_.wrapped = before.wrapped;
    }
    // Should this fail, storage.json still wraps the key under the new passphrase, which opens it.
    if (auto s = save_meta(); !s) log::warn(log::store, "couldn't rewrite storage.json: {}", s.error().describe());
}

// The key is in the keyring already: it is stored there again, and never moved to storage.key
// because the keyring failed to answer this time.
Status Vault::keep_in_keyring(const SecretKey& key) {
    if (auto kept = keyring_takes(key); !kept)
        return fail(Error(fmt::format("The system keyring didn't answer ({}), so the storage key stays where it is",
                                      kept.error().message()),
                          kept.error()));
    std::lock_guard lock(meta_mutex_);
    meta_.key_file = false;
    return {};
}

Result<SecretBytes> Vault::unwrap_bytes(std::string_view passphrase, const Meta& meta) const {
    auto salt = base64_decode(meta.salt.value_or(""));
    if (!salt) return fail(salt.error());
    auto kek = derive_key(passphrase, salt->bytes(), options_.kdf);
    if (!kek) return fail(kek.error());
    auto wrapped = base64_decode(meta.wrapped.value_or(""));
    if (!wrapped) return fail(wrapped.error());
    auto plain = unseal(*kek, wrapped->bytes());
    if (!plain) return fail("Wrong passphrase");
    return std::move(*plain);
}

bool Vault::check_passphrase(std::string_view passphrase) const {
    const Meta m = meta();
    return m.salt && m.wrapped && unwrap_bytes(passphrase, m).has_value();
}

Status Vault::unlock(std::string_view passphrase) {
    std::lock_guard change(key_change_mutex_);
    const Meta m = meta();
    if (!m.salt || !m.wrapped) return fail("No passphrase is set");
    auto plain = unwrap_bytes(passphrase, m);
    if (!plain) return fail(plain.error());
    auto key = SecretKey::from_bytes(plain->bytes());
    if (!key) return fail("damaged key");
    set_key(std::move(*key));
    recover_rekeys_locked();
    return {};
}

Status Vault::set_passphrase(std::optional<std::string_view> passphrase, std::optional<std::string_view> current) {
    std::lock_guard change(key_change_mutex_);
    auto key = copy_key();
    if (!key) return fail("Storage is locked");
    if (passphrase && count_characters(*passphrase) < 8) return fail("Use at least 8 characters");
    // Undoing or replacing Hardened mode needs the passphrase in force, as deleting history does.
    if (is_passphrase_mode() && (!current || !check_passphrase(*current)))
        return fail("Wrong passphrase. Hardened mode wasn't changed.");

    if (!passphrase) {
        const Meta now = meta();
        const bool in_keyring = now.mode == StorageMode::keyring && !now.key_file;
        if (auto s = in_keyring ? keep_in_keyring(*key) : store_key(*key); !s) return s;
        {
            std::lock_guard lock(meta_mutex_);
            meta_.mode = StorageMode::keyring;
            meta_.salt.reset();
            meta_.wrapped.reset();
        }
        return save_meta();
    }

    const Meta before = meta();
    const auto salt = new_salt();
    auto kek = derive_key(*passphrase, salt, options_.kdf);
    if (!kek) return fail(kek.error());
    auto wrapped = seal(*kek, key->bytes());
    if (!wrapped) return fail(wrapped.error());
    {
        std::lock_guard lock(meta_mutex_);
        meta_.mode = StorageMode::passphrase;
        meta_.salt = base64_encode(salt);
        meta_.wrapped = base64_encode(*wrapped);
    }
    if (auto s = save_meta(); !s) return s;
    if (auto stayed = forget_stored_key(before); !stayed.empty()) {
        // A readable copy of the key would make Hardened mode a promise it doesn't keep.
        restore_settings(before, *key);
        return fail(fmt::format("Hardened mode wasn't turned on, because {}. Unlock the system keyring (or remove "
                                "Zorvi's storage key from it) and try again",
                                fmt::join(stayed, "; ")));
    }
    {
        std::lock_guard lock(meta_mutex_);
        meta_.key_file = false;
    }
    return save_meta();
}

}  // namespace zorvi::vault
