#pragma once

#include <memory>

#include "app/shell/app.hpp"
#include "util/error.hpp"

namespace zorvi::ipc {
class BoundSocket;
}

namespace zorvi::app {

// The set-up hook: runs once on the main thread when the event loop starts. Opens the main
// window from the first window entry of the configuration.
Status setup_app(shell::App& app);

// The same, serving the control socket that the start-up bound (none when another process
// serves it) instead of binding one.
Status setup_app_serving(shell::App& app, std::shared_ptr<ipc::BoundSocket> control_socket);

}  // namespace zorvi::app
