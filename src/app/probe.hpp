#pragma once

namespace zorvi::app {

// How an instance that may already run answered the start-up's request to show its window.
struct ProbeOutcome {
    enum class Kind { no_instance, error, answered };
    Kind kind = Kind::no_instance;
    bool ok = false;  // for `answered`: true when a desktop instance showed its window
};

// Sends {words: [], dryRun: false, show: true} over the control socket and waits for the answer.
ProbeOutcome probe_running_instance();

}  // namespace zorvi::app
