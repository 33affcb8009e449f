/*
 * Joins lists of radio settings into one JSON array text, and writes a single settings message
 * either as compact text or as a named member of an existing JSON object. The two list functions
 * share one template; the others hand the message to the field writers of the json namespace.
 */
#include "meshtastic/json/settings.hpp"

// The two field writers below walk the field tables themselves.
#include "meshtastic/channel.json_schema.hpp"
#include "meshtastic/device_ui.json_schema.hpp"

namespace zorvi::meshtastic {
namespace {

// Calls `one` on the elements in order and stops at the first failure, passing on its error and
// dropping the text built so far. An empty span gives "[]".
template <class M, class One>
Result<std::string> list_text(std::span<const M> items, One one) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto text = one(items[i]);
        if (!text) return fail(std::move(text.error()));
        if (i > 0) out += ',';
        out += *text;
    }
    out += ']';
    return out;
}

}  // namespace

Result<std::string> configs_to_json_text(std::span<const Config> configs) {
    return list_text(configs, [](const Config& c) { return config_to_json_text(c); });
}

Result<std::string> module_configs_to_json_text(std::span<const ModuleConfig> configs) {
    return list_text(configs, [](const ModuleConfig& c) { return module_config_to_json_text(c); });
}

void channel_settings_to_json_text(const ChannelSettings& settings, std::string& sink) {
    json::TextWriter w;
    json::WriteState never;  // no member of ChannelSettings is an enum
    w.begin_object();
    json::write_text(w, settings, never);
    w.end_object();
    sink += w.take();
}

void channel_settings_field_to_json(json::Value& object, std::string_view name, const ChannelSettings& settings) {
    (void)json::field_to_json(object, name, settings);
}

Status device_ui_config_to_json(json::Value& object, std::string_view name, const DeviceUIConfig& config) {
    return json::field_to_json(object, name, config);
}

}  // namespace zorvi::meshtastic
