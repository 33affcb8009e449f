/*
 * Sets up the mesh handle with its fallbacks for clock and outcome delay, and implements its
 * notifications and its mutex-guarded table of routers heard.
 */
#include "mesh/mesh.hpp"

#include "mesh/handled_packets.hpp"

#include <algorithm>

namespace zorvi::mesh {

std::chrono::milliseconds default_outcome_delay(std::uint32_t hop_limit) {
    // A limit of 0 counts as one hop: 0 and 1 both give 40 s, 3 gives 60 s.
    return std::chrono::seconds(30 + 10 * std::max<std::uint32_t>(hop_limit, 1));
}

namespace {
std::function<std::int64_t()> clock_of(const MeshStorageOptions& options) {
    if (options.store.clock) return options.store.clock;
    return store::unix_ms_now;
}
}  // namespace

Mesh::Mesh(std::filesystem::path root, NotificationSink sink, MeshStorageOptions options, MeshTimings timings)
    : clock_(clock_of(options)),
      timings_(std::move(timings)),
      stats_(clock_()),
      handled_(std::make_shared<HandledPackets>()) {
    // Created in the body because `storage_` is declared before `clock_`: in the initializer list
    // it would move `options` away before `clock_of` reads them.
    storage_ = std::make_shared<MeshStorage>(std::move(root), std::move(options));
    sink_ = std::move(sink);
    if (!timings_.outcome_delay) timings_.outcome_delay = default_outcome_delay;
}

void Mesh::notify(std::string_view type, const nlohmann::ordered_json& data) const {
    if (sink_) sink_(type, data);
}

void Mesh::router_heard(std::uint32_t node, std::int64_t at) {
    std::lock_guard lock(routers_mutex_);
    routers_[node] = at;
}

std::vector<std::pair<std::uint32_t, std::int64_t>> Mesh::routers() const {
    std::lock_guard lock(routers_mutex_);
    return {routers_.begin(), routers_.end()};
}

}  // namespace zorvi::mesh
