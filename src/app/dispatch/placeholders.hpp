#pragma once

// Stand-ins for the long-lived handles whose owners are not part of this build yet. Each holds only
// what the set-up and the dispatcher's own commands need of it; the owning modules replace them one
// by one (swap the alias in handles.hpp).

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mesh/mesh_storage.hpp"
#include "util/error.hpp"

namespace zorvi::app::placeholder {

struct MapBuildCache {};

// The device list stays empty until the discovery task exists.
class Discovery {
public:
    // The current device list in the form of the "devices" event.
    nlohmann::json devices() const {
        std::lock_guard lock(mutex_);
        return devices_;
    }
    void reprobe(const std::string& key) {
        std::lock_guard lock(mutex_);
        probes_.erase(key);
    }
    void claim_port(const std::string& port) {
        std::lock_guard lock(mutex_);
        claimed_.insert(port);
    }
    void release_port(const std::string& port) {
        std::lock_guard lock(mutex_);
        claimed_.erase(port);
    }
    bool claimed(const std::string& port) const {
        std::lock_guard lock(mutex_);
        return claimed_.contains(port);
    }

private:
    mutable std::mutex mutex_;
    nlohmann::json devices_ = nlohmann::json::array();
    std::map<std::string, nlohmann::json> probes_;
    std::set<std::string> claimed_;
};

struct Logbook {
    explicit Logbook(std::shared_ptr<mesh::MeshStorage> storage) : storage(std::move(storage)) {}
    std::shared_ptr<mesh::MeshStorage> storage;
};

struct SerialMonitor {};

struct Positions {
    bool computer_source_on() const { return false; }
};

struct Surveys {};
struct Engine {};

}  // namespace zorvi::app::placeholder
