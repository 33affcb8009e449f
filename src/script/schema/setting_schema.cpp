/*
 * Answers questions about whole sections: which root message holds one, which settings it has,
 * what a configuration currently says about it and what its members default to. Names are looked
 * up in the shared schema, while current values come from the JSON form of the configurations
 * passed in. default_member goes through resolve_setting_path, which in turn relies on
 * find_section here.
 */
#include "script/schema/setting_schema.hpp"

#include "meshtastic/config.json.hpp"
#include "meshtastic/module_config.json.hpp"
#include "script/schema/setting_path.hpp"
#include "script/schema/names.hpp"

namespace zorvi::script {

const SettingSchema& setting_schema() { return meshtastic::embedded_schema(); }

// A name held by both roots resolves to LocalConfig. `is_module` is left true when nothing is
// found, so test the returned pointer before reading it.
const meshtastic::FieldDescriptorProto* find_section(std::string_view section, bool& is_module) {
    const SettingSchema& schema = setting_schema();
    is_module = false;
    if (const auto* local = schema.find_message(kLocalConfig))
        if (const auto* field = SettingSchema::find_field(*local, section)) return field;
    is_module = true;
    if (const auto* modules = schema.find_message(kLocalModuleConfig))
        if (const auto* field = SettingSchema::find_field(*modules, section)) return field;
    return nullptr;
}

std::vector<std::string> section_setting_paths(std::string_view section) {
    std::vector<std::string> paths;
    bool is_module = false;
    const auto* field = find_section(section, is_module);
    if (!field) return paths;
    const auto* message = setting_schema().find_message(field->type_name);
    if (!message) return paths;
    paths.reserve(message->fields->size());
    for (const auto& f : *message->fields) paths.push_back(std::string(section) + "." + f.name);
    return paths;
}

namespace {

// The JSON of the first of `configs` that holds `section`, or an empty object.
template <class Config, class ToJson>
meshtastic::json::Value section_json(std::span<const Config> configs, std::string_view section, ToJson to_json) {
    // Schema names are snake_case but the JSON members are camelCase, so store_forward has to be
    // searched as storeForward.
    const std::string member = snake_to_camel(section);
    for (const auto& config : configs) {
        const auto json = to_json(config);
        if (!json || !json->is_object()) continue;
        if (const auto it = json->find(member); it != json->end()) return *it;
    }
    // A caller can't tell a section that no configuration holds from one that is present but
    // empty.
    return meshtastic::json::Value::object();
}

}  // namespace

meshtastic::json::Value module_section_json(std::span<const meshtastic::ModuleConfig> configs,
                                            std::string_view section) {
    return section_json(configs, section, [](const auto& c) { return meshtastic::module_config_to_json(c); });
}

meshtastic::json::Value config_section_json(std::span<const meshtastic::Config> configs, std::string_view section) {
    return section_json(configs, section, [](const auto& c) { return meshtastic::config_to_json(c); });
}

std::optional<meshtastic::json::Value> default_member(std::string_view section, std::string_view member) {
    using Value = meshtastic::json::Value;
    // Lower-casing twice does no harm, as a snake_case name has no capitals left: "lora" and
    // "modemPreset" resolve as lora.modem_preset.
    auto field = resolve_setting_path(std::string(section) + "." + camel_to_snake(member));
    if (!field) return std::nullopt;
    // Tested before the type, so a repeated enum or message gives an empty array too.
    if (field->repeated) return Value::array();
    switch (field->kind.type) {
    case FieldKind::Bool: return Value(false);
    case FieldKind::Int: return Value(0);
    case FieldKind::Float: return Value(0.0);
    case FieldKind::Text:
    case FieldKind::Bytes: return Value("");
    // proto3 leaves out an enum field that holds number 0, so the default is the name of that
    // number; if several names share it, the first listed is taken.
    case FieldKind::Enum:
        for (const auto& [name, number] : field->kind.values)
            if (number == 0) return Value(name);
        return std::nullopt;
    case FieldKind::Message: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace zorvi::script
