#include "app/run_app.hpp"

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::app {

int run_app() {
    log::init_from_env();
    (void)runtime::scheduler();
    log::info(log::app, "Zorvi {} starting", ZORVI_VERSION);
    log::error(log::app, "The window is not part of this build yet; nothing to show");
    return 1;
}

}  // namespace zorvi::app
