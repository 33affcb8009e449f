#pragma once

namespace zorvi::app {

// Everything the process does from its entry point to the end of its event loop; returns the
// process's exit status.
int run_app();

}  // namespace zorvi::app
