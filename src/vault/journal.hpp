#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "vault/secret.hpp"

namespace zorvi::vault {

class Vault;

// The changes made to a file that is saved whole, appended one sealed record at a time between
// two saves so that a crash loses none of them. On disk: records back to back, each a 4-byte
// little-endian length and a container sealed under the storage key. Every plaintext is a kind
// byte, a 64-bit record number, the journal's 16-byte id and a payload: the first record starts the
// journal (its payload: the owner's 32-bit tag; its number: the first change's), each later one is
// a change numbered one past the one before, so a missing, repeated, reordered or foreign record
// ends the readable part there.
class Journal {
public:
    // What a journal on disk still holds.
    struct Contents {
        std::vector<SecretBytes> changes;  // in order, up to the first damage
        std::vector<std::string> warnings;  // one sentence per damage found, for the log
        // Where appending may go on: the readable part's end, the next number and the id; no
        // start when the journal was missing or unreadable from its first record.
        bool started = false;
        std::uint64_t readable = 0;
        std::uint64_t next = 1;
        std::array<std::byte, 16> id{};
    };

    // `history` with its extension replaced by "journal".
    static std::filesystem::path path_for(const std::filesystem::path& history);

    // Every readable change; nothing when there is no journal. Damage is never an error: the
    // records before it are given and the damage described. Fails only on input/output errors and
    // while storage is locked.
    static Result<Contents> read(Vault& vault, const std::filesystem::path& path, std::uint32_t owner);

    // A journal that is created on the first append (whatever lies at `path` is replaced then).
    Journal(std::shared_ptr<Vault> vault, std::filesystem::path path, std::uint32_t owner);
    // Goes on after what `read` found: the damaged tail, if any, is cut off and appending resumes
    // there; a journal that wasn't started is created on the first append as above.
    static Result<std::unique_ptr<Journal>> resume(std::shared_ptr<Vault> vault, std::filesystem::path path,
                                                   std::uint32_t owner, const Contents& found);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    // Seals and writes one change; not yet flushed (sync does that). Calls are kept in order.
    Status append(std::span<const std::byte> change);
    // Flushes every record written so far to disk.
    Status sync();
    // Seals the file's records again when the storage key changed since they were written, so a
    // crash right after a re-keying doesn't leave them under a key that is gone.
    Status reseal();

    // Where the journal stands: the changes before it are in what is being saved.
    struct Mark {
        std::uint64_t next = 1;  // the number the next change gets
    };
    Mark mark();

    // After the save that holds everything before `mark`: replaces the journal with the records
    // written since (atomically, flushed, under the key now held), or removes it when there are
    // none. A crash at any point leaves either the old journal or the new one.
    Status fold(const Mark& mark);

private:
    Status append_unnoted(std::span<const std::byte> change);
    Status fold_unnoted(const Mark& mark);
    Status start_locked();
    Result<std::vector<std::byte>> record_locked(std::uint8_t kind, std::uint64_t number,
                                                 std::span<const std::byte> payload, std::uint64_t& epoch);
    // Writes the journal anew from the changes held, all sealed under the key now held.
    Status rewrite_locked();
    Status write_all_locked(std::span<const std::byte> bytes);

    const std::shared_ptr<Vault> vault_;
    const std::filesystem::path path_;
    const std::uint32_t owner_;
    std::mutex mu_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t next_ = 1;
    std::array<std::byte, 16> id_{};
    std::uint64_t epoch_ = 0;  // the key generation the file's records are sealed under
    // The changes in the file, numbered from held_first_: after a re-keying they are sealed again
    // under the new key, since the old one is gone.
    std::vector<SecretBytes> held_;
    std::uint64_t held_first_ = 1;
};

}  // namespace zorvi::vault
