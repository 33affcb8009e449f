/*
 * Carries database changes through a journal in both directions. A Recording follows the writes
 * made during its lifetime with a SQLite session, and its destructor turns them into a changeset
 * that is appended to the journal or, when deferred, kept in the store's memory until a later
 * Recording that isn't deferred writes it out. replay_journal reads such records back and applies
 * their changesets in order to a database. Failures to record or flush are logged and not
 * returned, so the write being followed doesn't fail because of them.
 */
#include "store/store.hpp"

#include <sodium.h>

#include <cstring>

#include "logging/log.hpp"
#include "util/try.hpp"
#include "vault/journal.hpp"

namespace zorvi::store {
namespace {

// A record's payload: one or more changesets, each behind its 4-byte little-endian length.
void add_changeset(std::vector<std::byte>& payload, std::span<const std::byte> changeset) {
    const auto n = static_cast<std::uint32_t>(changeset.size());
    // Lowest byte first: a length of 300 (0x12C) is stored as 2C 01 00 00, which replay_journal
    // puts together again with the same shifts.
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::byte>(n >> (8 * i)));
    payload.insert(payload.end(), changeset.begin(), changeset.end());
}

// Replaying over an image that already holds the change: a row that is there takes the journal's
// values, a row already gone stays gone.
int on_conflict(void*, int conflict, sqlite3_changeset_iter*) {
    switch (conflict) {
    case SQLITE_CHANGESET_DATA:
    case SQLITE_CHANGESET_CONFLICT:
        return SQLITE_CHANGESET_REPLACE;
    default:
        // SQLite accepts REPLACE only for the two cases above; returned for a missing row or a
        // constraint, it would make the whole apply fail with SQLITE_MISUSE.
        return SQLITE_CHANGESET_OMIT;
    }
}

}  // namespace

Store::Recording::Recording(Store& store, bool deferred) : store_(store), deferred_(deferred) {
    if (!store_.journal_) return;
    if (sqlite3session_create(store_.db_.get(), "main", &session_) != SQLITE_OK) {
        // A null session_ is what tells the destructor that there is nothing to collect.
        session_ = nullptr;
        log::warn(log::store, "couldn't follow a change for the journal");
        return;
    }
    // Every table with a primary key: messages, reads, nodes, deliveries, receipts and the rest.
    if (sqlite3session_attach(session_, nullptr) != SQLITE_OK) {
        sqlite3session_delete(session_);
        session_ = nullptr;
    }
}

// Must run after the followed statements have finished and while the database and deferred_ are
// still guarded, so callers declare the Recording after the lock and before their statements.
Store::Recording::~Recording() {
    if (!session_) return;
    int size = 0;
    void* data = nullptr;
    const int rc = sqlite3session_changeset(session_, &size, &data);
    sqlite3session_delete(session_);
    if (rc != SQLITE_OK) {
        log::warn(log::store, "couldn't collect a change for the journal");
        return;
    }
    const std::span<const std::byte> changeset(static_cast<const std::byte*>(data), static_cast<std::size_t>(size));
    // A write that changed nothing gives an empty changeset; then no record is appended and
    // waiting changesets stay where they are.
    if (!changeset.empty()) {
        if (deferred_) {
            store_.deferred_.emplace_back(changeset.begin(), changeset.end());
        } else {
            // Waiting changesets go first, since they were made earlier and replay applies them in
            // payload order.
            std::vector<std::byte> payload;
            for (auto& waiting : store_.deferred_) {
                add_changeset(payload, waiting);
                sodium_memzero(waiting.data(), waiting.size());
            }
            store_.deferred_.clear();
            add_changeset(payload, changeset);
            if (auto appended = store_.journal_->append(payload); !appended)
                log::warn(log::store, "couldn't write to the history journal: {}", appended.error().describe());
            sodium_memzero(payload.data(), payload.size());
        }
    }
    if (data) {
        sodium_memzero(data, static_cast<std::size_t>(size));
        sqlite3_free(data);
    }
}

void Store::sync_journal() {
    if (!journal_) return;
    if (auto synced = journal_->sync(); !synced)
        log::warn(log::store, "couldn't flush the history journal: {}", synced.error().describe());
}

Result<std::unique_ptr<vault::Journal>> Store::replay_journal(const std::shared_ptr<vault::Vault>& vault,
                                                              sql::Db& db, const std::filesystem::path& path,
                                                              std::uint32_t node, std::vector<std::string>& warnings,
                                                              bool& replayed) {
    replayed = false;
    TRY_ASSIGN(contents, vault::Journal::read(*vault, path, node));
    for (auto& w : contents.warnings) {
        log::warn(log::store, "{}", w);
        warnings.push_back(std::move(w));
    }
    for (const auto& change : contents.changes) {
        auto bytes = change.bytes();
        std::size_t at = 0;
        // at never passes the end, so the subtraction can't wrap. A payload with one 10-byte
        // changeset has 14 bytes: at goes 0, 4, 14, and the loop ends with 0 left.
        while (bytes.size() - at >= 4) {
            std::uint32_t n = 0;
            for (int i = 0; i < 4; ++i) n |= std::uint32_t(std::to_integer<unsigned>(bytes[at + i])) << (8 * i);
            at += 4;
            // A length beyond the bytes left ends this payload only; the next record is still
            // read.
            if (n > bytes.size() - at) break;
            // The bytes were sealed by this program, so a changeset that doesn't apply is a fault
            // of ours: it is told, and the rest still goes in.
            int rc = sqlite3changeset_apply(db.get(), static_cast<int>(n),
                                            const_cast<std::byte*>(bytes.data() + at), nullptr, on_conflict,
                                            nullptr);
            if (rc != SQLITE_OK) {
                db.note(rc);
                auto text = fmt::format("{}: a change couldn't be replayed ({})", path.filename().string(),
                                        sqlite3_errstr(rc));
                log::warn(log::store, "{}", text);
                warnings.push_back(std::move(text));
            }
            at += n;
            replayed = true;
        }
    }
    return vault::Journal::resume(vault, path, node, contents);
}

}  // namespace zorvi::store
