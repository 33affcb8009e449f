#pragma once

#include <optional>
#include <string>

#include "app/shell/app.hpp"
#include "radio/events.hpp"

namespace zorvi::page {

// Compact JSON text, "type" first and the members in their fixed order; a status always carries
// "target" and "detail", null when absent. Message values list their members by name. None for a
// message without a JSON form (a number the schema does not name): it gets no event.
std::optional<std::string> radio_event_text(const radio::RadioEvent& event);

// Emits the event "radio" to every window; delivery failures are the shell's and not reported.
void emit_radio_event(shell::App& app, const radio::RadioEvent& event);

// A publisher for a connection's event sink that emits each event through `app`.
radio::RadioEventPublisher radio_event_publisher(std::shared_ptr<shell::App> app);

}  // namespace zorvi::page
