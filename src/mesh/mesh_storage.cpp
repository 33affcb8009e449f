#include "mesh/mesh_storage.hpp"

#include "logging/log.hpp"

namespace zorvi::mesh {

MeshStorage::MeshStorage(std::filesystem::path root, MeshStorageOptions options)
    : root_(std::move(root)), options_(std::move(options)) {}

void MeshStorage::set_error(std::optional<std::string> text) {
    std::lock_guard lock(error_mu_);
    error_ = std::move(text);
}

std::optional<std::string> MeshStorage::storage_error() const {
    std::lock_guard lock(error_mu_);
    return error_;
}

void MeshStorage::open_storage() {
    std::lock_guard opening(open_mu_);
    open_storage_serialised();
}

bool MeshStorage::waiting() const {
    if (!opening_.load()) return false;
    std::lock_guard lock(storage_mu_);
    return vault_ == nullptr;
}

void MeshStorage::open_storage_serialised() {
    opening_.store(true);
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
    } done{opening_};
    auto keyring = options_.keyring ? options_.keyring : vault::storage_keyring(root_);
    take_opening(vault::open_storage(root_, std::move(keyring), options_.vault));
}

void MeshStorage::take_opening(Result<std::shared_ptr<vault::Vault>> opened) {
    if (opened) {
        {
            std::lock_guard lock(storage_mu_);
            vault_ = std::move(*opened);
        }
        set_error(std::nullopt);
        logged_failure_.reset();
    } else {
        // Every user of storage tries again; the log hears of each cause once.
        if (logged_failure_ != opened.error().message())
            log::warn(log::store, "storage couldn't be opened: {}", opened.error().describe());
        logged_failure_ = opened.error().message();
        set_error(opened.error().message());
    }
    // Counted once the outcome is in place, for callers that waited on this opening.
    ++openings_;
}

Result<std::shared_ptr<vault::Vault>> MeshStorage::storage() {
    {
        std::lock_guard lock(storage_mu_);
        if (vault_) return vault_;
    }
    {
        // Callers arriving while an opening runs use its outcome instead of opening again (and
        // possibly making a second key).
        const auto before = openings_.load();
        std::lock_guard opening(open_mu_);
        if (openings_.load() == before) {
            bool held = false;
            {
                std::lock_guard lock(storage_mu_);
                held = vault_ != nullptr;
            }
            if (!held) open_storage_serialised();
        }
    }
    {
        std::lock_guard lock(storage_mu_);
        if (vault_) return vault_;
    }
    return fail(storage_error().value_or(storage_unavailable));
}

std::shared_ptr<store::Store> MeshStorage::history() const {
    std::lock_guard lock(history_mu_);
    return history_.store;
}

std::optional<std::uint32_t> MeshStorage::history_node() const {
    std::lock_guard lock(history_mu_);
    if (!history_.store) return std::nullopt;
    return history_.node;
}

std::optional<std::pair<std::uint32_t, std::shared_ptr<store::Store>>> MeshStorage::open_entry() const {
    std::lock_guard lock(history_mu_);
    if (!history_.store) return std::nullopt;
    return std::pair{history_.node, history_.store};
}

Result<store::WipeCounts> MeshStorage::wipe_stored_history(std::uint32_t node, bool location, bool chat,
                                                          std::optional<std::filesystem::path> file) {
    if (options_.before_history_wipe) options_.before_history_wipe(node);
    std::lock_guard opening(history_open_mu_);
    if (auto open = open_entry(); open && open->first == node && (!file || *file == open->second->path()))
        return open->second->wipe(location, chat);
    auto vault = storage();
    if (!vault) return fail(vault.error());
    // The copy goes (with its last save) before the lock does, so no opening reads the file earlier.
    auto copy = file ? store::Store::open_file(*vault, node, *file, options_.store)
                     : store::Store::open(*vault, node, options_.store);
    if (!copy) return fail(copy.error());
    return (*copy)->wipe(location, chat);
}

std::shared_ptr<store::Store> MeshStorage::take_history() {
    std::lock_guard lock(history_mu_);
    history_.node = 0;
    ++history_taken_;
    return std::exchange(history_.store, nullptr);
}

std::shared_ptr<vault::Vault> MeshStorage::vault_if_open() const {
    std::lock_guard lock(storage_mu_);
    return vault_;
}

std::vector<std::string> MeshStorage::wipe() {
    std::vector<std::string> problems;
    // The history's last save happens here, while the key is still there; its file goes below.
    take_history().reset();

    // No opening may run between the vault going and the fresh one coming: it could make a second
    // key, or find the old one still in the keyring.
    std::lock_guard opening(open_mu_);
    std::shared_ptr<vault::Vault> old;
    {
        std::lock_guard lock(storage_mu_);
        old = std::exchange(vault_, nullptr);
        if (old) {
            old->discard_key();
            for (auto& text : old->forget_stored_key()) problems.push_back(std::move(text));
            std::error_code ec;
            std::filesystem::remove(root_ / "storage.json", ec);
            std::filesystem::remove_all(root_, ec);
        }
    }
    // Also when no vault was held (storage unavailable): whatever lies there goes.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        problems.push_back(root_.filename().string() + ": " + ec.message());

    auto keyring = options_.keyring ? options_.keyring : vault::storage_keyring(root_);
    auto fresh = vault::start_afresh(root_, std::move(keyring), options_.vault);
    if (!fresh) problems.push_back("The fresh storage didn't open: " + fresh.error().message());
    take_opening(std::move(fresh));
    return problems;
}

void MeshStorage::drop_storage() {
    std::lock_guard lock(storage_mu_);
    vault_.reset();
}

std::shared_ptr<store::Store> MeshStorage::open_history(std::uint32_t node) {
    // Declared before the locks so that a replaced or stale store is released after them: its
    // final save writes to disk.
    std::shared_ptr<store::Store> previous;
    std::lock_guard opening(history_open_mu_);
    std::uint64_t taken = 0;
    {
        std::lock_guard lock(history_mu_);
        if (history_.store && history_.node == node) return history_.store;
        taken = history_taken_;
    }
    auto vault = storage();
    if (!vault) return nullptr;
    if (!(*vault)->status().unlocked) return nullptr;
    auto opened = store::Store::open(*vault, node, options_.store);
    if (!opened) {
        set_error("Couldn't open this radio's history: " + opened.error().message());
        return nullptr;
    }
    std::lock_guard lock(history_mu_);
    if (history_taken_ != taken) {
        // The link ended (or a wipe ran) while storage was awaited: this history is no longer wanted.
        previous = std::move(*opened);
        return nullptr;
    }
    store::Store::spawn_flush_task(*opened, options_.flush);
    previous = std::exchange(history_.store, *opened);
    history_.node = node;
    return history_.store;
}

}  // namespace zorvi::mesh
