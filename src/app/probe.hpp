#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/instance_lock.hpp"

namespace zorvi::app {

// How an instance that may already run answered the start-up's request to show its window.
struct ProbeOutcome {
    enum class Kind { no_instance, error, answered };
    Kind kind = Kind::no_instance;
    bool ok = false;  // for `answered`: true when a desktop instance showed its window
};

// Sends {words: [], dryRun: false, show: true} over the control socket and waits for the answer.
ProbeOutcome probe_running_instance();

// Why a start that could not hand over to the holder of the lock on `folder` ends.
std::string hand_over_failure_text(const std::filesystem::path& folder);

// For a start that found `lock` taken: asks the program holding it to show its window, trying
// again while that program may still be starting, for up to `patience`. Gives the exit status
// (0 when the window was shown; 1 when no answer came), or nothing when this
// start got the lock after all because its holder ended.
std::optional<int> hand_over(InstanceLock& lock, std::chrono::milliseconds patience = std::chrono::seconds(15));

}  // namespace zorvi::app
