/*
 * Seals and opens stored files and records under one storage key, and keeps the description of
 * that key in storage.json. open_storage reads the description, fetches the key from the keyring
 * or from storage.key, and installs it; in passphrase mode it returns the vault still locked. File
 * and record calls hold io_mutex_ shared and work on a clone of the key, so key_mutex_ is held for
 * moments. A new key goes through store_key, then install_key, then save_meta, because store_key
 * decides the place that save_meta writes down. Saves to storage.json queue on save_mutex_, taken
 * before meta_mutex_.
 */
#include "vault/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

#include <utility>

#include "logging/log.hpp"
#include "util/atomic_file.hpp"
#include "vault/base64.hpp"
#include "vault/container.hpp"
#include "vault/files.hpp"
#include "vault/sealed_file.hpp"

namespace zorvi::vault {
namespace fs = std::filesystem;

inline constexpr const char* locked_text = "Storage is locked";
inline constexpr const char* undecryptable_text = "Stored data couldn't be decrypted (wrong key, or the file is damaged)";

nlohmann::ordered_json to_json(const StorageStatus& status) {
    nlohmann::ordered_json out;
    out["mode"] = to_string(status.mode);
    out["unlocked"] = status.unlocked;
    out["keyFile"] = status.key_file;
    out["retentionDays"] =
        status.retention_days ? nlohmann::ordered_json(*status.retention_days) : nlohmann::ordered_json(nullptr);
    return out;
}

Vault::Vault(fs::path root, Meta meta, std::shared_ptr<Keyring> keyring, VaultOptions options)
    : root_(std::move(root)), keyring_(std::move(keyring)), options_(std::move(options)), meta_(std::move(meta)) {}

fs::path Vault::resolve(const fs::path& path) const { return path.is_absolute() ? path : root_ / path; }

// The clone lets the caller encrypt without holding the lock, and stays usable if the key is
// replaced or discarded meanwhile. Nothing means locked.
std::optional<SecretKey> Vault::copy_key() const {
    std::lock_guard lock(key_mutex_);
    if (!key_) return std::nullopt;
    return key_->clone();
}

void Vault::set_key(SecretKey key) {
    std::lock_guard lock(key_mutex_);
    key_ = std::move(key);  // the key held before is wiped by its own destructor
    // Raised in the same locked step as the key, so that seal_record can't pair a new key with an
    // old number.
    ++key_epoch_;
}

void Vault::install_key(SecretKey key) { set_key(std::move(key)); }

// Stored files are never reached through a symbolic link: a dangling one would read as no file and
// be replaced by an empty one, a live one would send the data somewhere else. The link stays.
static Status refuse_link(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
    return fail(fmt::format("{} is a symbolic link, and Zorvi reads and writes its stored files only in place; "
                            "put the file itself there, or move the link away",
                            path.native()));
}

Status Vault::write(const fs::path& path, std::span<const std::byte> plaintext) {
    std::shared_lock io(io_mutex_);
    auto key = copy_key();
    if (!key) return fail(locked_text);
    const fs::path target = resolve(path);
    if (auto refused = refuse_link(target); !refused) return refused;
    auto written = write_sealed_file(target, *key, plaintext);
    // Noted before the return, so a failure is recorded and a later success on the same path
    // clears it. A locked vault or a refused link returns earlier and leaves the record as it was.
    note_save(target, written);
    if (!written) return written;
    if (target.extension() == ".vault") drop_stale_sibling(target, *key);
    return {};
}

void Vault::save_failures_changed(const std::function<void(std::map<fs::path, std::string>&)>& change) {
    bool changed = false;
    {
        std::lock_guard lock(save_health_mutex_);
        // save_error shows the first entry by path order, so that message alone is compared. With
        // failures for "a" and "b", clearing "b" changes nothing shown, while clearing "a" brings
        // up b's message and, if it differs, calls back.
        const auto before = save_failures_.empty() ? std::string() : save_failures_.begin()->second;
        change(save_failures_);
        const auto after = save_failures_.empty() ? std::string() : save_failures_.begin()->second;
        changed = before != after;
    }
    // Called after the lock is released, so that the callback can call save_error, which takes the
    // same mutex.
    if (changed && options_.save_error_changed) options_.save_error_changed();
}

void Vault::note_save(const fs::path& target, const Status& result) {
    save_failures_changed([&](auto& failures) {
        if (result) {
            failures.erase(target);
        } else {
            failures[target] = result.error().message();
        }
    });
}

void Vault::forget_saves(const fs::path& path) {
    const fs::path gone = resolve(path).lexically_normal();
    save_failures_changed([&](auto& failures) {
        std::erase_if(failures, [&](const auto& entry) {
            // Matches the path itself and what lies below it. For gone = /d/radios,
            // /d/radios/a.vault gives "a.vault" and /d/radios gives ".", both erased;
            // /d/logs/b.vault gives "../logs/b.vault" and stays. An empty result means the paths
            // can't be related.
            const auto rel = entry.first.lexically_normal().lexically_relative(gone);
            return !rel.empty() && *rel.begin() != "..";
        });
    });
}

std::optional<std::string> Vault::save_error() const {
    std::lock_guard lock(save_health_mutex_);
    if (save_failures_.empty()) return std::nullopt;
    return fmt::format(fmt::runtime(save_failed_text), save_failures_.begin()->second);
}

// A re-keying whose last renames failed leaves a sibling under the key in use; once the file has
// been written anew that sibling is older than it and must not replace it at the next opening.
void Vault::drop_stale_sibling(const fs::path& target, const SecretKey& key) {
    const fs::path sibling = with_extension(target, "rekey");
    auto bytes = read_file(sibling);
    if (!bytes || !*bytes) return;
    // A successful unseal shows that the sibling is under the key just used, so the file just
    // written supersedes it. One sealed under another key doesn't open and stays.
    if (unseal(key, **bytes)) ::unlink(sibling.c_str());
}

Result<std::vector<std::byte>> Vault::seal_record(std::span<const std::byte> plaintext, std::uint64_t* epoch) {
    std::shared_lock io(io_mutex_);
    std::optional<SecretKey> key;
    {
        // Key and number are read under one lock so that they belong together; two separate locks
        // could let set_key slip between them. The number is handed out even when there is no key.
        std::lock_guard lock(key_mutex_);
        if (key_) key = key_->clone();
        if (epoch) *epoch = key_epoch_;
    }
    if (!key) return fail(locked_text);
    return seal(*key, plaintext);
}

Result<SecretBytes> Vault::unseal_record(std::span<const std::byte> container) {
    std::shared_lock io(io_mutex_);
    auto key = copy_key();
    if (!key) return fail(locked_text);
    auto plain = unseal(*key, container);
    if (!plain) return fail(undecryptable_text);
    return std::move(*plain);
}

Result<std::optional<SecretBytes>> Vault::read(const fs::path& path) {
    std::shared_lock io(io_mutex_);
    const fs::path source = resolve(path);
    if (auto refused = refuse_link(source); !refused) return fail(refused.error());
    auto bytes = read_file(source);
    if (!bytes) return fail(bytes.error());
    // Answered before the key is asked for, so a missing file gives an empty result even while the
    // storage is locked.
    if (!*bytes) return std::optional<SecretBytes>{};
    auto key = copy_key();
    if (!key) return fail(locked_text);
    auto plain = unseal(*key, **bytes);
    if (!plain) return fail(undecryptable_text);
    return std::optional<SecretBytes>(std::move(*plain));
}

Result<std::optional<PlainBuffer>> Vault::read_in_place(const fs::path& path, const PlainAllocate& allocate,
                                                        const PlainRelease& release) {
    std::shared_lock io(io_mutex_);
    const fs::path source = resolve(path);
    if (auto refused = refuse_link(source); !refused) return fail(refused.error());
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<PlainBuffer>{};
        return fail(Error(errno_text(errno), "opening " + source.string()));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto key = copy_key();
    if (!key) return fail(locked_text);
    auto plain = read_sealed_file(fd, source, *key, allocate, release);
    if (!plain) return fail(plain.error());
    // The inner optional is empty when the container didn't open, which must not be passed on as
    // it is: to this method's caller an empty result means no file.
    if (!*plain) return fail(undecryptable_text);
    // Copies a pointer and a size, so the buffer's ownership passes to the caller, who frees it in
    // the way that goes with `allocate`.
    return std::optional<PlainBuffer>(**plain);
}

StorageStatus Vault::status() const {
    // meta_mutex_ is taken before key_mutex_; code that needs both must keep this order or risk a
    // deadlock.
    std::lock_guard meta_lock(meta_mutex_);
    StorageStatus s;
    s.mode = meta_.mode;
    s.key_file = meta_.key_file;
    s.retention_days = meta_.retention_days;
    std::lock_guard key_lock(key_mutex_);
    s.unlocked = key_.has_value();
    return s;
}

Meta Vault::meta() const {
    std::lock_guard lock(meta_mutex_);
    return meta_;
}

bool Vault::is_passphrase_mode() const { return meta().mode == StorageMode::passphrase; }

std::optional<std::uint32_t> Vault::retention_days() const {
    std::lock_guard lock(meta_mutex_);
    return meta_.retention_days;
}

bool Vault::keep_logs() const {
    std::lock_guard lock(meta_mutex_);
    return meta_.keep_logs;
}

Status Vault::set_keep_logs(bool value) {
    {
        // The block ends the lock before save_meta, which reads meta_ through meta() and would
        // otherwise wait on its own mutex. The value counts in memory even before the disk has it.
        std::lock_guard lock(meta_mutex_);
        meta_.keep_logs = value;
    }
    return save_meta();
}

Status Vault::set_retention_days(std::optional<std::uint32_t> days) {
    {
        std::lock_guard lock(meta_mutex_);
        meta_.retention_days = days;
    }
    return save_meta();
}

Status Vault::save_meta_locked(const Meta& meta) {
    // Flushed with its folder: after a power cut storage.json must still name the key in use.
    return write_file_atomic(root_ / "storage.json", render_meta(meta),
                             AtomicWriteOptions{.temp = root_ / "storage.json.tmp", .flush = true});
}

Status Vault::save_meta() {
    // Held over both the copy and the write. Otherwise a thread with an older copy could write
    // last and put back a setting just changed.
    std::lock_guard save(save_mutex_);
    return save_meta_locked(meta());
}

// Writes a change of the key's description first and takes it into memory only once it is on
// disk, so that no later save can store a wrap or a key place that was never in force.
Status Vault::commit_meta(const std::function<void(Meta&)>& change) {
    std::lock_guard save(save_mutex_);
    Meta next = meta();
    // `change` runs twice, here on a copy and below on the live settings, so it must give the same
    // result each time and not move from what it captured.
    change(next);
    if (auto w = save_meta_locked(next); !w) return w;
    std::lock_guard lock(meta_mutex_);
    // Applied again instead of assigning `next`, as set_keep_logs or set_retention_days may have
    // altered meta_ during the write, and the copy would undo that.
    change(meta_);
    return {};
}

// Empty result: the keyring holds the key and gives it back unchanged.
static Status try_keyring(Keyring& keyring, const SecretKey& key) {
    if (auto s = keyring.set_secret(key.bytes()); !s) return s;
    auto back = keyring.get_secret();
    if (!back) return fail(back.error());
    if (!key.equals(back->bytes())) return fail("the keyring gave back a different secret");
    return {};
}

Status Vault::keyring_takes(const SecretKey& key) { return try_keyring(*keyring_, key); }

bool Vault::keyring_keeps(const SecretKey& key) {
    auto kept = keyring_takes(key);
    if (!kept) {
        log::warn(log::store, "The system keyring can't keep the storage key ({}); it goes to storage.key on disk",
                  kept.error().describe());
    }
    return kept.has_value();
}

Status Vault::write_key_file(const SecretKey& key) {
    // The key lies on disk in the clear: only the user may reach it.
    ::chmod(root_.c_str(), 0700);
    std::string text = base64_encode(key.bytes());
    auto written = write_file_atomic(root_ / "storage.key", text,
                                     AtomicWriteOptions{.temp = root_ / "storage.key.tmp", .flush = true});
    // Wiped before the result is looked at, so the encoded key doesn't stay in memory when the
    // write fails.
    wipe(std::as_writable_bytes(std::span(text.data(), text.size())));
    if (!written) return written;
    log::warn(log::store, "The storage key is kept on disk in {}; Hardened mode (a passphrase) would protect it",
              (root_ / "storage.key").string());
    return {};
}

Status Vault::store_key(const SecretKey& key) {
    // The old key file goes once the keyring has given the key back unchanged, so there is no
    // moment without a stored copy. If the keyring refuses, the file is written, and if that fails
    // too key_file keeps its value.
    const bool kept = keyring_keeps(key);
    if (kept) {
        ::unlink((root_ / "storage.key").c_str());
    } else if (auto w = write_key_file(key); !w) {
        return w;
    }
    std::lock_guard lock(meta_mutex_);
    meta_.key_file = !kept;
    return {};
}

std::vector<std::string> Vault::forget_stored_key() { return forget_stored_key(meta()); }

std::vector<std::string> Vault::forget_stored_key(const Meta& m) {
    std::vector<std::string> stayed;
    if (auto deleted = keyring_->delete_secret(); !deleted) {
        // Without an entry the deletion fails too; only an entry that was there and stays counts.
        const bool kept_there = m.mode == StorageMode::keyring && !m.key_file;
        if (kept_there || keyring_->get_secret())
            stayed.push_back("The system keyring kept the storage key: " + deleted.error().message());
    }
    if (::unlink((root_ / "storage.key").c_str()) != 0 && errno != ENOENT)
        stayed.push_back("storage.key: " + errno_text(errno));
    return stayed;
}

void Vault::discard_key() {
    std::lock_guard lock(key_mutex_);
    key_.reset();  // the key wipes its bytes as it goes
}

bool Vault::stop_at(RekeyPoint point, std::size_t done) const {
    return options_.rekey_hook && options_.rekey_hook(point, done);
}

void Vault::first_run_step(FirstRunStep step) const {
    if (options_.first_run_hook) options_.first_run_hook(step);
}

namespace {

Error with_cause(std::string_view sentence, const Error& cause) {
    return Error(std::string(sentence) + ": " + cause.message(), cause.detail());
}

Result<SecretKey> read_key_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return fail(with_cause("The storage key file is missing", bytes.error()));
    if (!*bytes) return fail(with_cause("The storage key file is missing", Error(errno_text(ENOENT))));
    // Copied into SecretBytes, which wipes itself on every return below; the plain vector it came
    // from doesn't, so that one is zeroed by hand.
    SecretBytes text = SecretBytes::copy_of(**bytes);
    wipe(**bytes);
    auto decoded = base64_decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!decoded) return fail(decoded.error());
    auto key = SecretKey::from_bytes(decoded->bytes());
    if (!key) return fail("damaged storage key");
    return std::move(*key);
}

Result<SecretKey> read_keyring_key(Keyring& keyring) {
    auto secret = keyring.get_secret();
    if (!secret)
        return fail(with_cause("Zorvi's storage key isn't in the system keyring (is the keyring unlocked?)",
                               secret.error()));
    auto key = SecretKey::from_bytes(secret->bytes());
    if (!key) return fail("damaged storage key");
    return std::move(*key);
}

// Stored files that a new key would make unreadable.
bool holds_encrypted_files(const fs::path& root) {
    return !files_with_extension(root, "vault").empty() || !files_with_extension(root, "rekey").empty();
}

// A key that a first start kept before it ended short of writing storage.json. Nothing is
// encrypted under it yet, and the keyring's entry may serve another data folder too, so it is
// used rather than replaced.
std::optional<SecretKey> unfinished_first_run_key(const fs::path& root, Keyring& keyring) {
    // The keyring comes first, as in store_key. An error of either read, such as a damaged key, is
    // taken as no key there, and the next place is tried.
    if (auto kept = read_keyring_key(keyring)) return std::move(*kept);
    if (auto kept = read_key_file(root / "storage.key")) return std::move(*kept);
    return std::nullopt;
}

Result<std::shared_ptr<Vault>> first_run(const fs::path& root, std::shared_ptr<Keyring> keyring,
                                         VaultOptions options) {
    // Comes before any key is made or stored, so a refusal leaves the keyring and storage.key as
    // they were.
    if (holds_encrypted_files(root)) {
        return fail(fmt::format("storage.json is missing from {}, but encrypted files are still there, so no new "
                                "storage key was made and nothing was changed. Put storage.json back (from a "
                                "backup) to open them, or move the radios and logs folders and scripts.vault out "
                                "of that folder to start with empty storage",
                                root.native()));
    }
    auto vault = std::make_shared<Vault>(root, Meta{}, keyring, std::move(options));
    SecretKey key = unfinished_first_run_key(root, *keyring).value_or(SecretKey::random());
    vault->first_run_step(FirstRunStep::key_chosen);
    // A start that ends anywhere from here on leaves a key and no stored file, which the next
    // start takes up again as above.
    if (auto s = vault->store_key(key); !s) return fail(s.error());
    vault->first_run_step(FirstRunStep::key_stored);
    vault->install_key(std::move(key));
    if (auto s = vault->save_meta(); !s) return fail(s.error());
    vault->first_run_step(FirstRunStep::settings_written);
    return vault;
}

Status prepare_root(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail(ec.message(), "creating " + root.string());
    ::chmod(root.c_str(), 0700);
    return {};
}

}  // namespace

Result<std::shared_ptr<Vault>> start_afresh(const fs::path& root, std::shared_ptr<Keyring> keyring,
                                            VaultOptions options) {
    if (auto ready = prepare_root(root); !ready) return fail(ready.error());
    auto vault = std::make_shared<Vault>(root, Meta{}, keyring, std::move(options));
    // Unlike first_run, this neither looks for encrypted files nor takes up a key kept earlier:
    // the new key takes the place of the old one.
    SecretKey key = SecretKey::random();
    if (auto s = vault->store_key(key); !s) return fail(s.error());
    vault->install_key(std::move(key));
    if (auto s = vault->save_meta(); !s) return fail(s.error());
    return vault;
}

Result<std::shared_ptr<Vault>> open_storage(const fs::path& root, std::shared_ptr<Keyring> keyring,
                                            VaultOptions options) {
    if (auto ready = prepare_root(root); !ready) return fail(ready.error());

    auto text = read_file(root / "storage.json");
    if (!text) return fail(text.error());

    // A missing file means a first start; a read error has already returned above, so it can't be
    // mistaken for one and lead to a new key.
    if (!*text) return first_run(root, std::move(keyring), std::move(options));

    auto meta = parse_meta(std::string_view(reinterpret_cast<const char*>((*text)->data()), (*text)->size()));
    if (!meta) return fail(with_cause("storage.json is damaged", meta.error()));
    const Meta m = *meta;
    auto vault = std::make_shared<Vault>(root, std::move(*meta), keyring, std::move(options));
    // No key is installed here, so reads and writes of existing files report locked storage until
    // one is.
    if (m.mode == StorageMode::passphrase) return vault;

    // The description decides where to look, with no second try: if it names the key file, the
    // keyring isn't asked, and the other way round.
    auto key = m.key_file ? read_key_file(root / "storage.key") : read_keyring_key(*keyring);
    if (!key) return fail(key.error());
    if (m.key_file)
        log::warn(log::store, "The storage key is kept on disk in {}; Hardened mode (a passphrase) would protect it",
                  (root / "storage.key").string());
    vault->install_key(std::move(*key));
    vault->recover_rekeys();
    return vault;
}

}  // namespace zorvi::vault
