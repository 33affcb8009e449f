/*
 * Keeps the changes made since the last whole save in a file of sealed, numbered records, with a
 * copy of each in memory. After a restart, read checks the records in turn and resume continues
 * behind the last good one; otherwise the first append creates the file. A save calls mark, writes
 * its snapshot, then calls fold to drop what it covered. The descriptor, size, numbers, key
 * generation and held copies change together under mu_, which methods ending in _locked expect to
 * be held already once the journal is shared.
 */
#include "vault/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/atomic_file.hpp"
#include "util/try.hpp"
#include "vault/files.hpp"
#include "vault/vault.hpp"

namespace zorvi::vault {
namespace fs = std::filesystem;
namespace {

constexpr std::uint8_t kind_start = 0;
constexpr std::uint8_t kind_change = 1;
constexpr std::size_t id_size = 16;
// The plaintext header is the kind at byte 0, the number at 1 to 8 and the id at 9 to 24, so the
// payload starts at 25. A 10-byte change is 35 bytes of plaintext, 79 as a container with its 44
// bytes of overhead, and 83 on disk with the length.
constexpr std::size_t header_size = 1 + 8 + id_size;
// A record longer than this is damage, not data: a change is one statement group or one burst.
constexpr std::uint32_t max_record = std::uint32_t{1} << 30;

// Lowest byte first, whatever the machine's own order: 300 in 4 bytes becomes 2C 01 00 00. Bits of
// `v` above the given width are dropped.
void put_le(std::byte* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::byte>(v >> (8 * i));
}

std::uint64_t get_le(const std::byte* in, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(std::to_integer<unsigned>(in[i])) << (8 * i);
    return v;
}

Error io_error(std::string_view what, const fs::path& path, int err) {
    return Error(errno_text(err), fmt::format("{} {}", what, path.string()));
}

}  // namespace

fs::path Journal::path_for(const fs::path& history) { return with_extension(history, "journal"); }

Result<Journal::Contents> Journal::read(Vault& vault, const fs::path& path, std::uint32_t owner) {
    Contents out;
    // As for the history itself: never reached through a symbolic link, which could send the
    // appended records somewhere else.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail(fmt::format("{} is a symbolic link, and Zorvi reads and writes its stored files only in place; "
                                "put the file itself there, or move the link away",
                                path.native()));
    auto file = read_file(path);
    if (!file) return fail(file.error());
    if (!*file) return out;
    const std::vector<std::byte>& bytes = **file;
    const std::string name = path.filename().string();

    std::size_t at = 0;
    std::uint64_t expected = 0;
    auto& id = out.id;
    for (bool first = true;; first = false) {
        if (at == bytes.size()) break;
        if (bytes.size() - at < 4) {
            out.warnings.push_back(fmt::format("{}: the last record was cut short and is dropped", name));
            break;
        }
        const auto length = get_le(bytes.data() + at, 4);
        // The check above guarantees 4 bytes from `at`, so the subtraction can't wrap round.
        // Comparing with what is left, rather than adding to `at`, keeps a damaged length from
        // overflowing.
        if (length > max_record || length > bytes.size() - at - 4) {
            out.warnings.push_back(fmt::format("{}: the last record was cut short and is dropped", name));
            break;
        }
        auto plain = vault.unseal_record(std::span(bytes.data() + at + 4, length));
        if (!plain) {
            // Told apart by its exact text, which must stay the same as the vault's: otherwise a
            // locked storage would be taken for a damaged journal and its changes left out.
            if (plain.error().message() == "Storage is locked") return fail(plain.error());
            out.warnings.push_back(
                first ? fmt::format("{} couldn't be decrypted (another key, or damage) and is left out", name)
                      : fmt::format("{}: record {} couldn't be decrypted (damage); it and the ones after it are "
                                    "left out", name, expected));
            break;
        }
        const auto p = plain->bytes();
        if (p.size() < header_size) {
            out.warnings.push_back(fmt::format("{}: a record is malformed; it and the ones after it are left out", name));
            break;
        }
        const auto kind = std::to_integer<std::uint8_t>(p[0]);
        const auto number = get_le(p.data() + 1, 8);
        const std::byte* rid = p.data() + 9;
        const auto payload = p.subspan(header_size);
        if (first) {
            // The owner's tag is inside the sealed payload, so a journal renamed to sit beside
            // another history is refused even though it decrypts under the same key.
            if (kind != kind_start || payload.size() != 4 || get_le(payload.data(), 4) != owner) {
                out.warnings.push_back(fmt::format("{} belongs to another history and is left out", name));
                break;
            }
            std::memcpy(id.data(), rid, id_size);
            expected = number;
            out.started = true;
        } else {
            // Decrypting proves only that the storage key sealed the record. The id rejects one
            // from another journal under that key, and the number a gap or a repeat: after a start
            // numbered 5, the changes must be 5, 6, 7 and so on.
            if (kind != kind_change || std::memcmp(id.data(), rid, id_size) != 0 || number != expected) {
                out.warnings.push_back(fmt::format("{}: record {} is missing, repeated or out of order; the ones "
                                                   "from there on are left out", name, expected));
                break;
            }
            out.changes.push_back(SecretBytes::copy_of(payload));
            ++expected;
        }
        // Reached only by an accepted record, so every break above leaves `readable` and `next`
        // just behind the last good one, where resume cuts the file and goes on.
        at += 4 + length;
        out.readable = at;
        out.next = expected;
    }
    sodium_memzero((**file).data(), (**file).size());
    return out;
}

Journal::Journal(std::shared_ptr<Vault> vault, fs::path path, std::uint32_t owner)
    : vault_(std::move(vault)), path_(std::move(path)), owner_(owner) {
    vault_->follow_key(this);
}

Result<std::unique_ptr<Journal>> Journal::resume(std::shared_ptr<Vault> vault, fs::path path, std::uint32_t owner,
                                                 const Contents& found) {
    auto journal = std::make_unique<Journal>(std::move(vault), std::move(path), owner);
    // With no descriptor set, the first append goes through start_locked, which replaces the
    // unreadable file.
    if (!found.started) return journal;
    int fd = ::open(journal->path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(io_error("opening", journal->path_, errno));
    // Whatever follows the readable part can never be read: later records go right after it.
    if (::ftruncate(fd, static_cast<off_t>(found.readable)) != 0) {
        int err = errno;
        ::close(fd);
        return fail(io_error("shortening", journal->path_, err));
    }
    journal->fd_ = fd;
    journal->size_ = found.readable;
    journal->next_ = found.next;
    journal->id_ = found.id;
    // The held copies must match the file's records one for one, as a rewrite is made from them
    // alone. With three changes found and `next` at 8, the first is number 5.
    journal->held_first_ = found.next - found.changes.size();
    for (const auto& change : found.changes) journal->held_.push_back(SecretBytes::copy_of(change.bytes()));
    // Read with the key held now; a later key change shows as another generation.
    std::uint64_t epoch = 0;
    (void)journal->vault_->seal_record({}, &epoch);
    journal->epoch_ = epoch;
    return journal;
}

Journal::~Journal() {
    vault_->unfollow_key(this);
    if (fd_ >= 0) ::close(fd_);
}

// Sealing an empty record is how the current key generation is learned. When it equals epoch_ the
// file is left alone; without an open file there is nothing to seal again.
Status Journal::reseal() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return {};
    std::uint64_t epoch = 0;
    if (auto probe = vault_->seal_record({}, &epoch); !probe) return fail(probe.error());
    if (epoch == epoch_) return {};
    return rewrite_locked();
}

// Builds one record as it lies on disk: the length, then the sealed header and payload. `epoch`
// receives the generation of the key used, which callers compare with the file's before they
// write. The plaintext is put together in a SecretBytes, as it holds the change in the clear.
Result<std::vector<std::byte>> Journal::record_locked(std::uint8_t kind, std::uint64_t number,
                                                      std::span<const std::byte> payload, std::uint64_t& epoch) {
    SecretBytes plain(header_size + payload.size());
    plain.data()[0] = std::byte{kind};
    put_le(plain.data() + 1, number, 8);
    std::memcpy(plain.data() + 9, id_.data(), id_size);
    if (!payload.empty()) std::memcpy(plain.data() + header_size, payload.data(), payload.size());
    auto sealed = vault_->seal_record(plain.bytes(), &epoch);
    if (!sealed) return fail(sealed.error());
    std::vector<std::byte> out(4 + sealed->size());
    put_le(out.data(), sealed->size(), 4);
    std::memcpy(out.data() + 4, sealed->data(), sealed->size());
    return out;
}

Status Journal::write_all_locked(std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            // A torn record would hide every later one: cut it off again.
            (void)!::ftruncate(fd_, static_cast<off_t>(size_));
            return fail(io_error("writing", path_, err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Raised only once the whole record is written, so that after a failure size_ is still the end
    // of the last complete record and the cut above lands there.
    size_ += bytes.size();
    return {};
}

Status Journal::start_locked() {
    random_bytes(id_);
    std::byte owner[4];
    put_le(owner, owner_, 4);
    // Sealed before the old file is unlinked, so a locked storage fails here and leaves that file
    // in place. The call also sets epoch_ to the generation the new file begins with.
    auto start = record_locked(kind_start, next_, owner, epoch_);
    if (!start) return fail(start.error());
    // Numbers go on from the previous file: if the last fold left next_ at 8, the new start record
    // says 8 and so does the first change.
    held_first_ = next_;
    ::unlink(path_.c_str());
    // O_EXCL makes the call fail if something has appeared at the path since the unlink, so
    // records are never added to a file this journal didn't create.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return fail(io_error("creating", path_, errno));
    size_ = 0;
    if (auto w = write_all_locked(*start); !w) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
        return w;
    }
    // The new name must outlive a power cut as much as the records in it.
    (void)sync_directory(path_.parent_path());
    return {};
}

Status Journal::append(std::span<const std::byte> change) {
    auto appended = append_unnoted(change);
    // A locked storage is no saving fault: its status already says so.
    if (appended || appended.error().message() != "Storage is locked") vault_->note_save(path_, appended);
    return appended;
}

// Writes the change under the same key generation as the rest of the file. If the key has changed,
// the sealed record is thrown away, the file is rewritten and the change is sealed again with the
// same number, since next_ moves only after a successful write. The copy is held only then too, so
// held_ never contains a change the file lacks.
Status Journal::append_unnoted(std::span<const std::byte> change) {
    std::lock_guard lock(mu_);
    for (;;) {
        if (fd_ < 0) TRY(start_locked());
        std::uint64_t epoch = 0;
        auto record = record_locked(kind_change, next_, change, epoch);
        if (!record) return fail(record.error());
        if (epoch != epoch_) {
            // Re-keyed since the file was written: its records would no longer open.
            TRY(rewrite_locked());
            continue;
        }
        TRY(write_all_locked(*record));
        held_.push_back(SecretBytes::copy_of(change));
        ++next_;
        return {};
    }
}

// Builds the whole journal in memory from held_, keeping its id and numbers, and replaces the file
// in one step.
Status Journal::rewrite_locked() {
    for (;;) {
        std::byte owner[4];
        put_le(owner, owner_, 4);
        std::uint64_t epoch = 0;
        auto whole = record_locked(kind_start, held_first_, owner, epoch);
        if (!whole) return fail(whole.error());
        bool same_key = true;
        for (std::size_t i = 0; i < held_.size() && same_key; ++i) {
            std::uint64_t e = 0;
            auto record = record_locked(kind_change, held_first_ + i, held_[i].bytes(), e);
            if (!record) return fail(record.error());
            same_key = e == epoch;
            whole->insert(whole->end(), record->begin(), record->end());
        }
        // The key changed while the records were being sealed, and a file under two keys could be
        // read only in part, so all of them are sealed again.
        if (!same_key) continue;
        TRY(write_file_atomic(path_, *whole, AtomicWriteOptions{.temp = with_extension(path_, "journal-tmp")}));
        // The old descriptor still refers to the file that was replaced; appending through it
        // would put records where no reader finds them.
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return fail(io_error("opening", path_, errno));
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        size_ = whole->size();
        epoch_ = epoch;
        return {};
    }
}

Status Journal::sync() {
    int fd;
    {
        std::lock_guard lock(mu_);
        if (fd_ < 0) return {};
        // The flush runs on a duplicate without the lock, so appends needn't wait for the disk,
        // and a fold that closes fd_ meanwhile doesn't affect it.
        fd = ::dup(fd_);
    }
    if (fd < 0) return fail(io_error("flushing", path_, errno));
    int rc;
    do {
        rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(io_error("flushing", path_, err));
    return {};
}

// Must not be taken later than the snapshot being saved: fold drops every change numbered below
// the mark, and one missing from the snapshot would be lost.
Journal::Mark Journal::mark() {
    std::lock_guard lock(mu_);
    return Mark{next_};
}

Status Journal::fold(const Mark& mark) {
    auto folded = fold_unnoted(mark);
    // Folded, the journal holds only what came after the save: an earlier failed append no
    // longer matters. A failed fold is a failed save.
    vault_->note_save(path_, folded);
    return folded;
}

Status Journal::fold_unnoted(const Mark& mark) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
        // Nothing was appended by this journal: whatever lies there (an earlier run's, now saved) goes.
        if (::unlink(path_.c_str()) == 0) (void)sync_directory(path_.parent_path());
        return {};
    }
    // Nothing was appended since the mark, so the file goes. next_ isn't reset, which keeps the
    // numbers rising from one file to the next.
    if (mark.next >= next_) {
        ::close(fd_);
        fd_ = -1;
        size_ = 0;
        held_.clear();
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(io_error("removing", path_, errno));
        (void)sync_directory(path_.parent_path());
        return {};
    }
    // The changes written since the mark, behind a new start record numbered for the first of them.
    const std::uint64_t drop =
        mark.next > held_first_ ? std::min<std::uint64_t>(mark.next - held_first_, held_.size()) : 0;
    // With changes 1 to 7 held and a mark of 5, four are dropped and 5, 6 and 7 stay, behind a
    // start record numbered 5. A mark at or below held_first_ drops none.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
    held_first_ += drop;
    return rewrite_locked();
}

}  // namespace zorvi::vault
