/*
 * Writes each radio event as one JSON object and emits it to the page as a "radio" event.
 * `radio_event_text` opens the object and writes the "type" key, then the `write_event` overload
 * for the event's kind adds the type's value and the remaining members. An overload returns false
 * when its message can't be turned into JSON, and then nothing is emitted.
 */
#include "app/page/radio_events.hpp"

#include "logging/log.hpp"
#include "meshtastic/json.hpp"
#include "meshtastic/json/rules.hpp"
#include "meshtastic/json_schema.hpp"
#include "meshtastic/json/text.hpp"

namespace zorvi::page {
namespace {

using meshtastic::json::TextWriter;
using namespace radio;

// Writes a complete value, null or an object, so the caller must have written the key already. A
// TCP target gives {"kind":"tcp","host":"node","port":4403}; "port" is a number there but a text
// for a serial target.
void write_target(TextWriter& w, const std::optional<Target>& target) {
    if (!target) {
        w.null();
        return;
    }
    w.begin_object();
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            w.key("kind");
            // The choice is made at compile time, because each target type has different fields.
            // The last branch takes every type that is neither serial nor TCP, so a new kind of
            // target would need its own branch before it.
            if constexpr (std::is_same_v<T, SerialTarget>) {
                w.plain_string("serial");
                w.key("port");
                w.string(t.port);
            } else if constexpr (std::is_same_v<T, TcpTarget>) {
                w.plain_string("tcp");
                w.key("host");
                w.string(t.host);
                w.key("port");
                w.uint(t.port);
            } else {
                w.plain_string("ble");
                w.key("id");
                w.string(t.id);
                w.key("name");
                w.string(t.name);
            }
        },
        *target);
    w.end_object();
}

// Like every overload here, it must begin with the type's value, since the caller has just written
// the key. "target" and "detail" are always present, as null when unknown.
bool write_event(TextWriter& w, const radio_event::Status& e) {
    w.plain_string("status");
    w.key("phase");
    w.plain_string(phase_text(e.phase));
    w.key("target");
    write_target(w, e.target);
    w.key("detail");
    if (e.detail) {
        w.string(*e.detail);
    } else {
        w.null();
    }
    return true;
}

bool write_event(TextWriter& w, const radio_event::FromRadio& e) {
    auto value = meshtastic::from_radio_to_json(e.message);
    if (!value) {
        // A number newer than the schema goes to the page as that number, not nowhere.
        log::warn(log::app, "a message from the radio holds a value the schema doesn't name ({}); passed on as a number",
                  value.error().message());
        value = meshtastic::json::to_json_keeping_numbers(e.message);
        // Both conversions failed; nothing has been written for this event yet, and false makes
        // the caller drop it.
        if (!value) return false;
    }
    w.plain_string("fromRadio");
    w.key("msg");
    meshtastic::json::write_value(w, *value);
    return true;
}

bool write_event(TextWriter& w, const radio_event::Log& e) {
    w.plain_string("log");
    w.key("line");
    w.string(e.line);
    return true;
}

bool write_event(TextWriter& w, const radio_event::Sent& e) {
    // Converted before the first write, as a packet without a JSON form has to be reported as
    // false and not as half an event.
    auto value = meshtastic::mesh_packet_to_json(e.packet);
    if (!value) return false;
    w.plain_string("sent");
    w.key("packet");
    meshtastic::json::write_value(w, *value);
    return true;
}

}  // namespace

// On false the writer still holds an unfinished object, which is thrown away with it; text leaves
// this function only after the object is closed.
std::optional<std::string> radio_event_text(const RadioEvent& event) {
    TextWriter w;
    w.begin_object();
    w.key("type");
    if (!std::visit([&](const auto& e) { return write_event(w, e); }, event)) return std::nullopt;
    w.end_object();
    return w.take();
}

// An event without text is skipped silently here.
void emit_radio_event(shell::App& app, const RadioEvent& event) {
    if (auto text = radio_event_text(event)) app.emit_text("radio", std::move(*text));
}

// The lambda shares ownership of the application, so the reference it passes on stays valid
// whenever the publisher is called.
RadioEventPublisher radio_event_publisher(std::shared_ptr<shell::App> app) {
    return [app = std::move(app)](const RadioEvent& event) { emit_radio_event(*app, event); };
}

}  // namespace zorvi::page
