#pragma once

#include <memory>
#include <string>

#include "app/shell/app.hpp"
#include "firmware/progress.hpp"

namespace zorvi::page {

// {"stage","message","percent","instructions"} in that order, compact; a percent that is none or
// not finite is null, and instructions are written only with the manual stage.
std::string flash_progress_text(const firmware::FlashProgress& progress);

// {"backupPath","verifiedVersion","note"} in that order, each a string or null.
std::string flash_outcome_text(const firmware::FlashOutcome& outcome);

// Emits the event "flash" to every window; delivery failures are dropped.
void emit_flash_progress(shell::App& app, const firmware::FlashProgress& progress);

// A publisher for the firmware operations that emits each report through `app`.
firmware::ProgressPublisher flash_progress_publisher(std::shared_ptr<shell::App> app);

}  // namespace zorvi::page
