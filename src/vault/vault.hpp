#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "vault/kdf.hpp"
#include "vault/keyring.hpp"
#include "vault/meta.hpp"
#include "vault/sealed_file.hpp"
#include "vault/secret.hpp"

namespace zorvi::vault {

class Journal;

// Why a re-keying in keyring mode stopped with the old key: the keyring's own text in place of {}.
inline constexpr const char* keyring_kept_old_text =
    "The system keyring didn't take the new storage key ({}), so the old key stays in use there. Once the "
    "keyring answers (unlock it if it asks), the next deletion or wipe changes the key";

// What storage_status shows of the vault.
struct StorageStatus {
    StorageMode mode = StorageMode::keyring;
    bool unlocked = false;
    bool key_file = false;  // the key lies on disk in storage.key: Hardened mode would be safer
    std::optional<std::uint32_t> retention_days;

    friend bool operator==(const StorageStatus&, const StorageStatus&) = default;
};

// {mode, unlocked, keyFile, retentionDays} in that order.
nlohmann::ordered_json to_json(const StorageStatus& status);

// Where a re-keying asks the test hook whether to stop as if the process died there; `done` counts
// the files handled so far in that step.
enum class RekeyPoint { sibling_written, before_key_stored, key_stored, renamed };

// Steps of a first run that a test may end the process at.
enum class FirstRunStep { key_chosen, key_stored, settings_written };

struct VaultOptions {
    KdfCost kdf = KdfCost::standard();
    // Tests only: returning true stops the re-keying at once, leaving everything as it is.
    std::function<bool(RekeyPoint point, std::size_t done)> rekey_hook;
    // Tests only: told each step a first run has finished.
    std::function<void(FirstRunStep step)> first_run_hook;
    // Called (with no lock held) when saving starts failing, its reason changes, or it works again.
    std::function<void()> save_error_changed;
};

// What storage_status says while stored files can't be saved; the system's reason in place of {}.
inline constexpr const char* save_failed_text =
    "Storage can't save: {}. What changed since then is kept only in memory until saving works again";

// The one holder of the storage key and the storage settings. Every operation blocks (files,
// keyring, key derivation): run it off the scheduler, with `runtime::run_long` where it may wait on
// the keyring (opening, a passphrase change) and `runtime::run_blocking` otherwise.
//
// Locks, taken in this order and never reversed: the key-change lock (set_passphrase, unlock,
// rekey and recover_rekeys one at a time), the I/O lock (shared by read and write, exclusive for
// rekey and recovery), the save lock (one storage.json write at a time), the Meta lock, the key
// lock. The last two are held only to copy or set a field.
class Vault {
public:
    Vault(std::filesystem::path root, Meta meta, std::shared_ptr<Keyring> keyring, VaultOptions options = {});
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    const std::filesystem::path& root() const noexcept { return root_; }

    // Seals `plaintext` under the storage key and replaces the file atomically (flushed, with its
    // folder). A relative path is taken under the root. "Storage is locked" without a key.
    Status write(const std::filesystem::path& path, std::span<const std::byte> plaintext);

    // The plaintext, or nothing when the file does not exist (also while locked). The caller owns
    // the bytes; they are wiped when the buffer goes.
    Result<std::optional<SecretBytes>> read(const std::filesystem::path& path);

    // As read, with the same answers and sentences, but the file is read once, straight into memory
    // from `allocate`, and decrypted there while it is read (see read_sealed_file). The caller owns
    // the buffer returned and wipes it; a failure wipes and releases it.
    Result<std::optional<PlainBuffer>> read_in_place(const std::filesystem::path& path, const PlainAllocate& allocate,
                                                     const PlainRelease& release);

    // One record of a file that grows between saves (a journal): sealed under the storage key with
    // a fresh nonce, and opened again. "Storage is locked" without a key; a record that doesn't
    // open gives the damaged-file sentence.
    // `epoch`, when given, receives the key's generation: it changes whenever another key is held,
    // so a journal can tell that its earlier records need sealing again.
    Result<std::vector<std::byte>> seal_record(std::span<const std::byte> plaintext, std::uint64_t* epoch = nullptr);
    Result<SecretBytes> unseal_record(std::span<const std::byte> container);

    StorageStatus status() const;
    Meta meta() const;
    bool is_passphrase_mode() const;
    std::optional<std::uint32_t> retention_days() const;
    bool keep_logs() const;

    // Each sets the value in memory and writes storage.json; the value stays set when the write fails.
    Status set_keep_logs(bool value);
    Status set_retention_days(std::optional<std::uint32_t> days);

    // Writes storage.json from the settings in memory (atomically, flushed, with the folder).
    Status save_meta();

    // Keeps `key` for keyring mode: in the keyring when it reads the key back unchanged, else in
    // storage.key (0600, in the 0700 root, with a warning in the log). Sets keyFile in memory; the
    // caller writes storage.json afterwards.
    Status store_key(const SecretKey& key);

    // Deletes the keyring entry and storage.key. Returns a sentence for each that stayed: a keyring
    // entry that refused to go while the key was kept there (or that still reads back), a
    // storage.key that could not be removed. No entry and no file are no problem.
    std::vector<std::string> forget_stored_key();

    // Overwrites the storage key held in memory and holds none; files stay, unreadable until an
    // unlock or a new opening.
    void discard_key();

    // Holds `key` as the storage key (opening, first run).
    void install_key(SecretKey key);

    // Sets or changes the passphrase (`passphrase` given) or removes it (none). In passphrase mode
    // `current` must be the passphrase in force. The storage key itself doesn't change. When the
    // keyring or storage.key keeps the key, the settings go back to what they were and the
    // sentence says what stayed.
    Status set_passphrase(std::optional<std::string_view> passphrase, std::optional<std::string_view> current);

    // Unwraps the storage key with `passphrase`, holds it and finishes an interrupted re-keying.
    Status unlock(std::string_view passphrase);

    // True when `passphrase` unwraps the stored key; false in every other case.
    bool check_passphrase(std::string_view passphrase) const;

    // Replaces the storage key and re-encrypts every stored file under the new one. In passphrase
    // mode the passphrase is required to re-wrap the new key.
    Status rekey(std::optional<std::string_view> passphrase);

    // Whether a re-keying could read every stored file now: its error, should one not decrypt. A
    // deleting command asks before it deletes, so it never stops half-way for that reason.
    Status check_rekey();

    // Finishes or discards the siblings an interrupted re-keying left, using the key held.
    void recover_rekeys();

    // The journals whose records are sealed under the storage key: a re-keying seals them again
    // before it returns.
    void follow_key(Journal* journal);
    void unfollow_key(Journal* journal);

    // Records how the latest save of `target` (a stored file or a journal) went: a failure makes
    // the status say why until that file saves again or goes.
    void note_save(const std::filesystem::path& target, const Status& result);
    // Forgets the failed saves of `path` and of everything under it: deleted, they are not owed.
    void forget_saves(const std::filesystem::path& path);
    // While some stored file can't be saved: the sentence storage_status gives as saveError.
    std::optional<std::string> save_error() const;

    // Tells the test hook, if any, that a first run finished `step`.
    void first_run_step(FirstRunStep step) const;

private:
    std::filesystem::path resolve(const std::filesystem::path& path) const;
    std::optional<SecretKey> copy_key() const;
    void set_key(SecretKey key);
    Status save_meta_locked(const Meta& meta);  // needs save_mutex_
    Status commit_meta(const std::function<void(Meta&)>& change);
    Status write_key_file(const SecretKey& key);
    // As forget_stored_key, judging by `m` where the key was kept.
    std::vector<std::string> forget_stored_key(const Meta& m);
    void restore_settings(const Meta& before, const SecretKey& key);
    bool keyring_keeps(const SecretKey& key);  // logs why not
    Status keyring_takes(const SecretKey& key);  // stored and read back unchanged
    Status keep_in_keyring(const SecretKey& key);
    // The wrapped key opened with `passphrase` ("Wrong passphrase" when it doesn't open).
    Result<SecretBytes> unwrap_bytes(std::string_view passphrase, const Meta& meta) const;
    Status rekey_locked(std::optional<std::string_view> passphrase);
    // Every stored file decrypted with `key` (kept in `plains` when given), listed in `files`.
    Status read_stored(const SecretKey& key, std::vector<std::filesystem::path>& files,
                       std::vector<SecretBytes>* plains) const;
    Status keep_new_key(const SecretKey& key, const SecretKey& old_key, std::optional<std::string_view> passphrase);
    void recover_rekeys_locked();  // needs key_change_mutex_
    void drop_stale_sibling(const std::filesystem::path& target, const SecretKey& key);
    bool stop_at(RekeyPoint point, std::size_t done) const;

    const std::filesystem::path root_;
    const std::shared_ptr<Keyring> keyring_;
    const VaultOptions options_;

    mutable std::mutex key_change_mutex_;
    mutable std::shared_mutex io_mutex_;
    mutable std::mutex save_mutex_;
    mutable std::mutex meta_mutex_;
    Meta meta_;
    mutable std::mutex key_mutex_;
    std::optional<SecretKey> key_;
    std::uint64_t key_epoch_ = 0;  // under key_mutex_
    mutable std::mutex save_health_mutex_;  // taken alone, never with another lock
    std::map<std::filesystem::path, std::string> save_failures_;
    void save_failures_changed(const std::function<void(std::map<std::filesystem::path, std::string>&)>& change);
    std::mutex journals_mutex_;
    std::set<Journal*> journals_;
};

// Opens the storage under `root` (created with mode 0700): first run when storage.json is missing
// (the key of an unfinished first run, else a new one, kept by store_key, then a fresh
// storage.json; refused, changing nothing, while encrypted files are there), keyring mode (the key from the keyring or storage.key,
// then recovery of an interrupted re-keying) or passphrase mode (opened locked). On failure the
// error's message is the whole text storage_status shows, causes included after ": ".
Result<std::shared_ptr<Vault>> open_storage(const std::filesystem::path& root, std::shared_ptr<Keyring> keyring,
                                            VaultOptions options = {});

// A first run on purpose, after everything stored was wiped: always a new key (never one left in the
// keyring or a key file), kept by store_key, and a fresh storage.json written over any that
// stayed. Files that survived the wipe are not a reason to refuse: they were meant to go.
Result<std::shared_ptr<Vault>> start_afresh(const std::filesystem::path& root, std::shared_ptr<Keyring> keyring,
                                            VaultOptions options = {});

}  // namespace zorvi::vault
