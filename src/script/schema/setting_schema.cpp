#include "script/schema/setting_schema.hpp"

#include "meshtastic/module_config.json.hpp"
#include "script/schema/names.hpp"

namespace zorvi::script {

const SettingSchema& setting_schema() { return meshtastic::embedded_schema(); }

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

meshtastic::json::Value module_section_json(std::span<const meshtastic::ModuleConfig> configs,
                                            std::string_view section) {
    const std::string member = snake_to_camel(section);
    for (const auto& config : configs) {
        const auto json = meshtastic::module_config_to_json(config);
        if (!json || !json->is_object()) continue;
        if (const auto it = json->find(member); it != json->end()) return *it;
    }
    return meshtastic::json::Value::object();
}

}  // namespace zorvi::script
