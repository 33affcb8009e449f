#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <vector>

#include "logging/log.hpp"
#include "util/atomic_file.hpp"
#include "util/try.hpp"
#include "vault/base64.hpp"
#include "vault/container.hpp"
#include "vault/files.hpp"
#include "vault/journal.hpp"
#include "vault/vault.hpp"

namespace zorvi::vault {
namespace fs = std::filesystem;
namespace {

Error stopped() { return Error("re-keying stopped"); }

Status rename_file(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return fail(errno_text(errno), "renaming " + from.string() + " to " + to.string());
    return {};
}

Status sync_parents(const std::vector<fs::path>& files) {
    std::set<fs::path> dirs;
    for (const auto& f : files) dirs.insert(f.parent_path());
    for (const auto& d : dirs)
        if (auto s = sync_directory(d); !s) return s;
    return {};
}

}  // namespace

Status Vault::read_stored(const SecretKey& key, std::vector<fs::path>& files, std::vector<SecretBytes>* plains) const {
    for (auto& path : files_with_extension(root_, "vault")) {
        auto bytes = read_file(path);
        if (!bytes) return fail(bytes.error());
        if (!*bytes) continue;  // removed since the listing
        auto plain = unseal(key, **bytes);
        if (!plain) return fail(fmt::format("{} couldn't be decrypted, so nothing was changed", path.string()));
        files.push_back(std::move(path));
        if (plains) plains->push_back(std::move(*plain));
    }
    return {};
}

Status Vault::check_rekey() {
    std::shared_lock io(io_mutex_);
    auto key = copy_key();
    if (!key) return fail("Storage is locked");
    std::vector<fs::path> files;
    return read_stored(*key, files, nullptr);
}

Status Vault::rekey(std::optional<std::string_view> passphrase) {
    std::lock_guard change(key_change_mutex_);
    std::unique_lock io(io_mutex_);
    auto done = rekey_locked(passphrase);
    io.unlock();
    // Changes journaled under the old key would not open at the next start once it is gone.
    std::lock_guard journals(journals_mutex_);
    for (Journal* journal : journals_)
        if (auto resealed = journal->reseal(); !resealed)
            log::warn(log::store, "couldn't seal {} under the new key: {}", journal->path().filename().string(),
                      resealed.error().describe());
    return done;
}

void Vault::follow_key(Journal* journal) {
    std::lock_guard lock(journals_mutex_);
    journals_.insert(journal);
}

void Vault::unfollow_key(Journal* journal) {
    std::lock_guard lock(journals_mutex_);
    journals_.erase(journal);
}

Status Vault::rekey_locked(std::optional<std::string_view> passphrase) {
    auto old_key = copy_key();
    if (!old_key) return fail("Storage is locked");
    if (is_passphrase_mode()) {
        if (!passphrase) return fail("Enter your passphrase");
        // Only proves the passphrase; the unwrapped key is dropped.
        if (auto proof = unwrap_bytes(*passphrase, meta()); !proof) return fail(proof.error());
    }

    std::vector<fs::path> files;
    std::vector<SecretBytes> plains;
    TRY(read_stored(*old_key, files, &plains));

    SecretKey new_key = SecretKey::random();
    std::vector<fs::path> siblings;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto container = seal(new_key, plains[i].bytes());
        if (!container) return fail(container.error());
        siblings.push_back(with_extension(files[i], "rekey"));
        if (auto w = write_private_file(siblings[i], *container); !w) return w;
        // Every sibling must be on disk before the new key is kept, or a power cut loses the file.
        if (auto f = flush_file(siblings[i]); !f) return f;
        if (stop_at(RekeyPoint::sibling_written, i + 1)) return fail(stopped());
    }
    if (auto s = sync_parents(siblings); !s) return s;
    if (stop_at(RekeyPoint::before_key_stored, 0)) return fail(stopped());

    if (auto kept = keep_new_key(new_key, *old_key, passphrase); !kept) return kept;
    if (stop_at(RekeyPoint::key_stored, 0)) return fail(stopped());
    set_key(new_key.clone());

    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto r = rename_file(siblings[i], files[i]); !r) return r;
        if (stop_at(RekeyPoint::renamed, i + 1)) return fail(stopped());
    }
    (void)sync_parents(files);
    return {};
}

// Keeps the new key where the next opening looks for it. Succeeds only when that place holds the
// new key; on failure the stored key and the settings in memory are still the old ones.
Status Vault::keep_new_key(const SecretKey& key, const SecretKey& old_key, std::optional<std::string_view> passphrase) {
    if (is_passphrase_mode()) {
        const auto salt = new_salt();
        auto kek = derive_key(*passphrase, salt, options_.kdf);
        if (!kek) return fail(kek.error());
        auto wrapped = seal(*kek, key.bytes());
        if (!wrapped) return fail(wrapped.error());
        const std::string salt_text = base64_encode(salt);
        const std::string wrapped_text = base64_encode(*wrapped);
        return commit_meta([&](Meta& m) {
            m.salt = salt_text;
            m.wrapped = wrapped_text;
        });
    }

    const fs::path key_file = root_ / "storage.key";
    const bool was_file = meta().key_file;
    auto kept = keyring_takes(key);
    if (!kept && !was_file) {
        // The key lives in the keyring, which didn't take the new one: it may not answer, be locked
        // or wait on its unlock prompt. Moving the key into a plain file is the user's decision,
        // not ours, so the old key stays where it is, put back in case the keyring took the new
        // one before it failed.
        if (auto back = keyring_takes(old_key); !back)
            log::error(log::store, "couldn't make sure the system keyring still holds the storage key in use: {}",
                       back.error().describe());
        return fail(Error(fmt::format(fmt::runtime(keyring_kept_old_text), kept.error().message()), kept.error()));
    }
    const bool in_file = !kept;
    if (in_file) {
        if (auto w = write_key_file(key); !w) return w;
    }
    if (in_file == was_file) {
        // storage.json already names this place, so the key is kept; the write only refreshes it.
        if (!in_file) ::unlink(key_file.c_str());
        if (auto s = save_meta(); !s)
            log::warn(log::store, "couldn't rewrite storage.json after re-keying: {}", s.error().describe());
        return {};
    }
    // storage.json must move to the new place before the old one is cleared.
    if (auto s = commit_meta([&](Meta& m) { m.key_file = in_file; }); !s) {
        if (in_file) ::unlink(key_file.c_str());
        return s;
    }
    if (!in_file) ::unlink(key_file.c_str());
    return {};
}

void Vault::recover_rekeys() {
    std::lock_guard change(key_change_mutex_);
    recover_rekeys_locked();
}

void Vault::recover_rekeys_locked() {
    auto key = copy_key();
    if (!key) return;
    std::unique_lock io(io_mutex_);
    std::vector<fs::path> touched;
    for (const auto& sibling : files_with_extension(root_, "rekey")) {
        auto bytes = read_file(sibling);
        bool opens = bytes && *bytes && unseal(*key, **bytes).has_value();
        if (opens) {
            (void)rename_file(sibling, with_extension(sibling, "vault"));
        } else {
            ::unlink(sibling.c_str());
        }
        touched.push_back(sibling);
    }
    (void)sync_parents(touched);
}

}  // namespace zorvi::vault
