#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/mesh_storage.hpp"
#include "mesh/packet_stats.hpp"

namespace zorvi::mesh {

// Carries mesh notifications (a type and a JSON value) to the front end; installed by the shell.
// Events on their way to the page: the data keeps the member order it was written in.
using NotificationSink = std::function<void(std::string_view type, const nlohmann::ordered_json& data)>;

// How long the outcome timer of a direct message waits, given the hop limit it was sent with.
std::chrono::milliseconds default_outcome_delay(std::uint32_t hop_limit);

class HandledPackets;

struct MeshTimings {
    std::function<std::chrono::milliseconds(std::uint32_t hop_limit)> outcome_delay = default_outcome_delay;
};

// The long-lived handle of the mesh side: the storage side (vault and open history), the
// notification sink and the mesh task's bookkeeping. One per process, shared by reference.
class Mesh {
public:
    // The wall clock of `options.store.clock` also stamps what the mesh side records.
    Mesh(std::filesystem::path root, NotificationSink sink, MeshStorageOptions options = {},
         MeshTimings timings = {});
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;

    const std::shared_ptr<MeshStorage>& storage_side() const noexcept { return storage_; }

    void open_storage() { storage_->open_storage(); }
    Result<std::shared_ptr<vault::Vault>> storage() { return storage_->storage(); }
    std::shared_ptr<store::Store> history() const { return storage_->history(); }
    std::optional<std::uint32_t> history_node() const { return storage_->history_node(); }
    std::shared_ptr<store::Store> open_history(std::uint32_t node) { return storage_->open_history(node); }

    // Sends one notification through the sink; nothing happens without one.
    void notify(std::string_view type, const nlohmann::ordered_json& data) const;

    // A copy of the sink, for work that outlives a call (delivery timers).
    const NotificationSink& sink() const noexcept { return sink_; }

    // "Now" in Unix ms; 0 before 1970.
    std::int64_t now_ms() const { return clock_(); }
    const std::function<std::int64_t()>& clock() const noexcept { return clock_; }

    PacketCounter& packet_stats() noexcept { return stats_; }
    const MeshTimings& timings() const noexcept { return timings_; }

    // Unix ms of the mesh task's last write to the listening periods; 0 at creation.
    std::atomic<std::int64_t>& last_listening_write() noexcept { return last_listening_write_; }

    // The packets the mesh task has recorded lately.
    HandledPackets& handled_packets() const noexcept { return *handled_; }

    // Store-and-forward routers heard since start: node number to the Unix ms it was last heard.
    void router_heard(std::uint32_t node, std::int64_t at);
    std::vector<std::pair<std::uint32_t, std::int64_t>> routers() const;

private:
    std::shared_ptr<MeshStorage> storage_;
    NotificationSink sink_;
    std::function<std::int64_t()> clock_;
    MeshTimings timings_;
    PacketCounter stats_;
    std::shared_ptr<HandledPackets> handled_;
    std::atomic<std::int64_t> last_listening_write_{0};
    mutable std::mutex routers_mutex_;
    std::map<std::uint32_t, std::int64_t> routers_;
};

}  // namespace zorvi::mesh
