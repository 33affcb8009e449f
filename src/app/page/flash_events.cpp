/*
 * Writes flash progress and flash outcomes as compact JSON text and sends progress to the page as
 * "flash" events. The text is put together by hand, with `quoted` escaping the free texts. The
 * publisher wraps `emit_flash_progress`, so a firmware operation can report without knowing the
 * shell.
 */
#include "app/page/flash_events.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>

namespace zorvi::page {
namespace {

// The JSON library adds the quotes and escapes, and replaces bytes that are not UTF-8, where its
// default would throw.
std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string optional_text(const std::optional<std::string>& text) { return text ? quoted(*text) : "null"; }

}  // namespace

// With the manual stage, no percent and two instructions, the text ends in
// "percent":null,"instructions":["a","b"]}. The stage goes in unescaped, so `stage_text` must
// return words that need no escaping.
std::string flash_progress_text(const firmware::FlashProgress& p) {
    std::string out = fmt::format(R"({{"stage":"{}","message":{},"percent":)", firmware::stage_text(p.stage),
                                  quoted(p.message));
    // The shortest text that reads back as the same 32-bit value: 37.5 stays 37.5.
    out += p.percent && std::isfinite(*p.percent) ? fmt::format("{}", *p.percent) : "null";
    out += R"(,"instructions":)";
    // An empty list in the manual stage gives [], whereas any other stage gives null even if
    // instructions are set.
    if (p.stage == firmware::FlashStage::manual && p.instructions) {
        out += '[';
        for (std::size_t i = 0; i < p.instructions->size(); ++i) {
            if (i) out += ',';
            out += quoted((*p.instructions)[i]);
        }
        out += ']';
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

std::string flash_outcome_text(const firmware::FlashOutcome& o) {
    return fmt::format(R"({{"backupPath":{},"verifiedVersion":{},"note":{}}})", optional_text(o.backup_path),
                       optional_text(o.verified_version), optional_text(o.note));
}

void emit_flash_progress(shell::App& app, const firmware::FlashProgress& progress) {
    try {
        app.emit_text("flash", flash_progress_text(progress));
    } catch (const std::exception&) {
        // A report that can't be delivered is lost; the flash goes on.
    }
}

// The lambda owns a share of the application, which keeps it alive for as long as the publisher or
// a copy of it exists.
firmware::ProgressPublisher flash_progress_publisher(std::shared_ptr<shell::App> app) {
    return [app = std::move(app)](const firmware::FlashProgress& progress) { emit_flash_progress(*app, progress); };
}

}  // namespace zorvi::page
