#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "mesh/mesh_storage.hpp"

namespace zorvi::mesh {

// Carries mesh notifications (a type and a JSON value) to the front end; installed by the shell.
using NotificationSink = std::function<void(std::string_view type, const nlohmann::json& data)>;

// The long-lived handle of the mesh side: the storage side (vault and open history), the
// notification sink and the mesh task's bookkeeping. One per process, shared by reference.
class Mesh {
public:
    Mesh(std::filesystem::path root, NotificationSink sink, MeshStorageOptions options = {});
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;

    const std::shared_ptr<MeshStorage>& storage_side() const noexcept { return storage_; }

    void open_storage() { storage_->open_storage(); }
    Result<std::shared_ptr<vault::Vault>> storage() { return storage_->storage(); }
    std::shared_ptr<store::Store> history() const { return storage_->history(); }
    std::optional<std::uint32_t> history_node() const { return storage_->history_node(); }
    std::shared_ptr<store::Store> open_history(std::uint32_t node) { return storage_->open_history(node); }

    // Sends one notification through the sink; nothing happens without one.
    void notify(std::string_view type, const nlohmann::json& data) const;

    // Unix ms of the mesh task's last write to the listening periods; 0 at creation.
    std::atomic<std::int64_t>& last_listening_write() noexcept { return last_listening_write_; }

private:
    std::shared_ptr<MeshStorage> storage_;
    NotificationSink sink_;
    std::atomic<std::int64_t> last_listening_write_{0};
};

}  // namespace zorvi::mesh
