#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::firmware {

enum class FlashStage { prepare, backup, bootloader, manual, write, verify, reboot, done, error };

// "prepare", "backup", ...: the stage as the page reads it.
std::string_view stage_text(FlashStage stage);

// The payload of one "flash" event.
struct FlashProgress {
    FlashStage stage = FlashStage::prepare;
    std::string message;
    std::optional<float> percent;  // 0 to 100; none when the step has no measurable progress
    // Steps for the user; carried only with the manual stage.
    std::optional<std::vector<std::string>> instructions;

    friend bool operator==(const FlashProgress&, const FlashProgress&) = default;
};

// What a finished flash hands back to the page.
struct FlashOutcome {
    std::optional<std::string> backup_path;
    std::optional<std::string> verified_version;
    std::optional<std::string> note;
};

// Delivers one progress report to the page; it may run on any thread and must not throw.
using ProgressPublisher = std::function<void(const FlashProgress&)>;

// Sends `progress` through `publish`; a failure to deliver is dropped, the flash goes on.
void emit_flash_progress(const ProgressPublisher& publish, FlashProgress progress);

// Logs "[flash:{stage}] {message}" at info level, then emits the report without instructions.
void report_progress(const ProgressPublisher& publish, FlashStage stage, std::string message,
                     std::optional<float> percent = std::nullopt);

}  // namespace zorvi::firmware
