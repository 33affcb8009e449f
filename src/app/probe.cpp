#include "app/probe.hpp"

#include <fmt/format.h>

#include <thread>
#include <variant>

#include "ipc/client.hpp"

namespace zorvi::app {

ProbeOutcome probe_running_instance() {
    // The runtime's first use: the client runs on the scheduler while this thread waits.
    auto result = ipc::ipc_request(ipc::Request{.words = {}, .dry_run = false, .show = true});
    if (auto* answered = std::get_if<ipc::Answered>(&result)) return {ProbeOutcome::Kind::answered, answered->ok};
    if (std::holds_alternative<ipc::IpcError>(result)) return {ProbeOutcome::Kind::error, false};
    return {ProbeOutcome::Kind::no_instance, false};
}

std::string hand_over_failure_text(const std::filesystem::path& folder) {
    return fmt::format("Another Zorvi is running with the data folder {} but didn't answer; close it, or try again "
                       "in a moment",
                       folder.native());
}

std::optional<int> hand_over(InstanceLock& lock, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto probe = probe_running_instance();
        if (probe.kind == ProbeOutcome::Kind::answered && probe.ok) return 0;
        if (lock.try_take()) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) break;
        // The holder serves its socket only once its window is up.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 1;
}

}  // namespace zorvi::app
