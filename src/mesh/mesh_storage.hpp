#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/store.hpp"
#include "util/error.hpp"
#include "vault/keyring.hpp"
#include "vault/vault.hpp"

namespace zorvi::mesh {

inline constexpr const char* storage_unavailable = "Storage isn't available";

struct MeshStorageOptions {
    std::shared_ptr<vault::Keyring> keyring;  // the system keyring when empty
    vault::VaultOptions vault;
    store::StoreOptions store;
    store::FlushSchedule flush;
    // Tests only: called with a radio's node number before its stored history is wiped, outside
    // every lock (a test opens that history there, as a connecting radio would).
    std::function<void(std::uint32_t node)> before_history_wipe;
};

// The storage side of the mesh handle: the vault once storage is open (or why it couldn't be),
// and the one open per-radio history. Shared with the logbook.
//
// Locks: storage, error and history each guard their own field and are never nested. One more
// lock lets only one storage opening run at a time, and another one history opening; the history
// lock itself is never held while storage waits (on the keyring, say), so taking the history out
// at a link's end never waits for it.
class MeshStorage {
public:
    explicit MeshStorage(std::filesystem::path root, MeshStorageOptions options = {});

    const std::filesystem::path& root() const noexcept { return root_; }

    // Opens the storage (first run, keyring, key file or locked passphrase storage). Success
    // replaces the vault held and clears the storage error; failure records the error's text and
    // leaves the vault as it was.
    void open_storage();

    // The vault, opening the storage first when none is held, so a failed opening is retried by
    // the next user. Its error is the recorded storage error.
    Result<std::shared_ptr<vault::Vault>> storage();

    // The vault when storage is open, without trying to open it; null otherwise.
    std::shared_ptr<vault::Vault> vault_if_open() const;

    // The open history, or null.
    std::shared_ptr<store::Store> history() const;
    std::optional<std::uint32_t> history_node() const;
    // The open history with its radio's node number, taken together; none when no history is open.
    std::optional<std::pair<std::uint32_t, std::shared_ptr<store::Store>>> open_entry() const;

    // Wipes one radio's stored history (Store::wipe, which also saves it): through the open store
    // when that radio's history is the open one, else through its file, opened, wiped and closed
    // while no history can be opened. So the mesh side never holds a copy from before the wipe that
    // a later save would write back over it.
    // `file`, when given, is the history file to wipe in place of the radio's usual one.
    Result<store::WipeCounts> wipe_stored_history(std::uint32_t node, bool location, bool chat,
                                                  std::optional<std::filesystem::path> file = std::nullopt);

    // That radio's history, opened (and its flush task started) when it isn't the open one; null
    // when storage is unavailable or locked, or the history couldn't be opened (then the storage
    // error says why). The previously open history stays when opening another fails.
    std::shared_ptr<store::Store> open_history(std::uint32_t node);

    // Takes the open history out (the link ended, or a wipe), leaving none open. An opening that
    // runs meanwhile opens nothing.
    std::shared_ptr<store::Store> take_history();

    // Drops the vault (a wipe), so the next use of storage opens it afresh.
    void drop_storage();

    // Erases the storage: closes the open history (its last save still under the old key), takes
    // the vault out, destroys the key in memory, deletes the stored key (keyring entry and
    // storage.key), removes the whole storage root, then starts a fresh storage with a new key.
    // No passphrase is needed and nothing is decrypted. Returns a sentence for each thing that
    // stayed (a keyring entry, the storage folder) and for a fresh storage that did not open. Other
    // users of storage wait until the fresh storage is in place.
    std::vector<std::string> wipe();

    std::optional<std::string> storage_error() const;

    // True while an opening runs and no vault is held: storage waits on the keyring (or its
    // prompt). Never waits itself.
    bool waiting() const;

private:
    struct History {
        std::uint32_t node = 0;
        std::shared_ptr<store::Store> store;
    };

    void open_storage_serialised();
    // Takes a finished opening's outcome in; needs open_mu_.
    void take_opening(Result<std::shared_ptr<vault::Vault>> opened);
    void set_error(std::optional<std::string> text);

    const std::filesystem::path root_;
    const MeshStorageOptions options_;

    std::mutex open_mu_;
    std::atomic<std::uint64_t> openings_{0};  // finished openings; written under open_mu_
    std::atomic<bool> opening_{false};        // an opening runs; written under open_mu_
    std::optional<std::string> logged_failure_;  // the last failure logged; under open_mu_

    mutable std::mutex storage_mu_;
    std::shared_ptr<vault::Vault> vault_;

    mutable std::mutex error_mu_;
    std::optional<std::string> error_;

    std::mutex history_open_mu_;  // one history opening at a time
    mutable std::mutex history_mu_;
    History history_;
    std::uint64_t history_taken_ = 0;  // times the history was taken out; under history_mu_
};

}  // namespace zorvi::mesh
