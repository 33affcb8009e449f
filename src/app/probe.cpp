#include "app/probe.hpp"

#include "runtime/runtime.hpp"

namespace zorvi::app {

// The control-socket client is not part of this build yet: behave as if nothing answered.
ProbeOutcome probe_running_instance() {
    (void)runtime::scheduler();  // the probe is the runtime's first use
    return {ProbeOutcome::Kind::no_instance, false};
}

}  // namespace zorvi::app
