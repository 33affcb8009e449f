#include "app/probe.hpp"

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

}  // namespace zorvi::app
