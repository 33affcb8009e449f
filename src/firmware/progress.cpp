/*
 * Logs flash progress and hands it to the publisher. report_progress writes the log line before it
 * goes through emit_flash_progress, so a step is on record even when its delivery fails.
 */
#include "firmware/progress.hpp"

#include <exception>

#include "logging/log.hpp"

namespace zorvi::firmware {

std::string_view stage_text(FlashStage stage) {
    switch (stage) {
        case FlashStage::prepare: return "prepare";
        case FlashStage::backup: return "backup";
        case FlashStage::bootloader: return "bootloader";
        case FlashStage::manual: return "manual";
        case FlashStage::write: return "write";
        case FlashStage::verify: return "verify";
        case FlashStage::reboot: return "reboot";
        case FlashStage::done: return "done";
        case FlashStage::error: return "error";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "error";
}

void emit_flash_progress(const ProgressPublisher& publish, FlashProgress progress) {
    // Calling an empty std::function would throw, so having no publisher simply means no report.
    if (!publish) return;
    try {
        publish(progress);
    } catch (const std::exception& e) {
        log::debug(log::flash, "progress report dropped: {}", e.what());
    }
}

void report_progress(const ProgressPublisher& publish, FlashStage stage, std::string message,
                     std::optional<float> percent) {
    // The message must be logged before the next line moves it away.
    log::info(log::flash, "[flash:{}] {}", stage_text(stage), message);
    emit_flash_progress(publish, FlashProgress{stage, std::move(message), percent, std::nullopt});
}

}  // namespace zorvi::firmware
