#pragma once

// Stand-ins for the long-lived handles whose owners are not part of this build yet. Each holds only
// what the set-up and the dispatcher's own commands need of it; the owning modules replace them one
// by one (swap the alias in handles.hpp).

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mesh/mesh_storage.hpp"
#include "util/error.hpp"

namespace zorvi::app::placeholder {


struct SerialMonitor {};

enum class PositionSource { radio, computer, usb };

// No source can be switched on yet, so each is off already.
struct Positions {
    bool computer_source_on() const { return false; }
    void stop_position_source(PositionSource) {}
    void publish_position_status() {}
};

// Which survey runs and in which history, and its end; the survey service's start will track it.
class Surveys {
public:
    void track(std::int64_t id, const std::shared_ptr<store::Store>& history) {
        std::lock_guard lock(mutex_);
        running_ = id;
        history_ = history;
    }
    std::optional<std::int64_t> running_survey() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    // Takes the running survey out, then records its end in its history; an SQL failure is dropped.
    void end_survey() {
        std::optional<std::int64_t> id;
        std::shared_ptr<store::Store> history;
        {
            std::lock_guard lock(mutex_);
            id = std::exchange(running_, std::nullopt);
            history = std::exchange(history_, {}).lock();
        }
        if (id && history) (void)history->end_survey(*id);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::int64_t> running_;
    std::weak_ptr<store::Store> history_;
};

// No script can run yet.
struct Engine {
    void stop_all_scripts() {}
};

}  // namespace zorvi::app::placeholder
