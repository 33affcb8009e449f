#include <string>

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
        return fail("Wrong passphrase. Nothing was deleted.");

    if (!passphrase) {
        if (auto s = store_key(*key); !s) return s;
        {
            std::lock_guard lock(meta_mutex_);
            meta_.mode = StorageMode::keyring;
            meta_.salt.reset();
            meta_.wrapped.reset();
        }
        return save_meta();
    }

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
    (void)forget_stored_key();
    {
        std::lock_guard lock(meta_mutex_);
        meta_.key_file = false;
    }
    return save_meta();
}

}  // namespace zorvi::vault
