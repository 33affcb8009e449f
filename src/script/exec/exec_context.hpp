#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "script/exec/output.hpp"
#include "script/exec/send_limiter.hpp"

namespace zorvi::radio {
class Session;
}
namespace zorvi::mesh {
class Mesh;
}
namespace zorvi::ota {
struct WifiUpdateWaits;
}

namespace zorvi::script {

// What one command line runs with; each caller fills it in for its own kind of line.
struct ExecContext {
    OutputSink output;
    // The calling script's limiter; empty for lines that do not come from a script.
    std::shared_ptr<SendLimiter> send_limiter;
    std::shared_ptr<radio::Session> session;
    std::shared_ptr<mesh::Mesh> mesh;
    bool may_change_settings = false;
    bool may_restart = false;
    bool dry_run = false;
    bool from_terminal = false;
    // The WiFi update's waits; the standard ones when empty.
    std::shared_ptr<const ota::WifiUpdateWaits> wifi_update_waits;
    // The monotonic clock of the long-running options; steady_clock when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // How long the radio has to answer the owner request that confirms a line's changes.
    std::chrono::milliseconds confirmation_wait{std::chrono::seconds(10)};
};

// Waits for the context's send slot before a transmission over the mesh; at once without a limiter.
inline asio::awaitable<void> wait_for_send_slot(const ExecContext& context) {
    return wait_for_send_slot(context.send_limiter, context.output);
}

}  // namespace zorvi::script
