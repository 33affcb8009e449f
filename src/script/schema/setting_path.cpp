/*
 * Turns a dotted setting name into a SettingField by following descriptors in the shared schema.
 * The text is split and snake-cased first; resolve_setting_path takes the first part as a section,
 * resolve_channel_path starts at ChannelSettings, and both leave the rest of the descent to walk.
 * A part that isn't found ends the look-up, so callers get a complete field or nothing.
 */
#include "script/schema/setting_path.hpp"

#include "script/schema/names.hpp"
#include "script/schema/setting_schema.hpp"

namespace zorvi::script {

namespace {

constexpr std::int32_t kLabelRepeated = 3;

// Walks `parts[first..]` from `message`: every part but the last must be a message field whose
// type the schema holds. Returns the last part's field, or nullptr.
const meshtastic::FieldDescriptorProto* walk(const meshtastic::MessageType* message,
                                             const std::vector<std::string>& parts, std::size_t first) {
    const SettingSchema& schema = setting_schema();
    const meshtastic::FieldDescriptorProto* field = nullptr;
    for (std::size_t i = first; i < parts.size(); ++i) {
        // Null when the caller's own look-up missed, or when the part before this one has no
        // message type in the schema: a name that goes on past a plain field ends here.
        if (!message) return nullptr;
        field = SettingSchema::find_field(*message, parts[i]);
        if (!field) return nullptr;
        message = i + 1 < parts.size() ? schema.find_message(field->type_name) : nullptr;
    }
    return field;
}

// A flag field whose enum the schema lacks gives nothing and is then handled as a plain integer
// field.
std::optional<EnumValues> flags_of(const std::string& display_name) {
    for (const auto& row : kBitFlagFields) {
        if (row.display_name != display_name) continue;
        const auto* e = setting_schema().find_enum(row.enum_name);
        if (!e) return std::nullopt;
        return SettingSchema::enum_values(*e);
    }
    return std::nullopt;
}

}  // namespace

std::string SettingField::display_name() const {
    std::string name = section;
    for (const auto& part : path) name += "." + part;
    return name;
}

std::optional<std::string> next_path_part(std::string_view text, std::size_t& pos) {
    if (pos == std::string_view::npos) return std::nullopt;
    // For "lora.modemPreset" the dot at 4 gives lora and pos 5; then no dot is found, so
    // modem_preset comes out and pos becomes npos. For "a." pos becomes 2, the length of the text,
    // where substr still works and yields the empty last part.
    const std::size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    pos = dot == std::string_view::npos ? dot : dot + 1;
    return camel_to_snake(part);
}

std::vector<std::string> split_setting_path(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (auto part = next_path_part(text, pos)) parts.push_back(std::move(*part));
    return parts;
}

std::optional<SettingField> resolve_setting_path(std::string_view text) {
    std::vector<std::string> parts = split_setting_path(text);
    if (parts.size() < 2) return std::nullopt;
    bool is_module = false;
    const auto* section = find_section(parts[0], is_module);
    if (!section) return std::nullopt;
    const auto* field = walk(setting_schema().find_message(section->type_name), parts, 1);
    if (!field) return std::nullopt;
    SettingField out{
        .kind = field_kind_of(*field),
        .section = std::move(parts[0]),
        .path = std::vector<std::string>(std::make_move_iterator(parts.begin() + 1),
                                         std::make_move_iterator(parts.end())),
        .flags = std::nullopt,
        .scope = is_module ? SettingScope::Module : SettingScope::Config,
        .repeated = field->label == kLabelRepeated,
    };
    // Set last because the table is keyed by section and path together, and `parts` has been moved
    // from by now.
    out.flags = flags_of(out.display_name());
    return out;
}

// Needs no size check: splitting gives at least one part even for empty text. The flags stay empty
// because both rows of kBitFlagFields belong to other sections.
std::optional<SettingField> resolve_channel_path(std::string_view text) {
    std::vector<std::string> parts = split_setting_path(text);
    const auto* field = walk(setting_schema().find_message(kChannelSettings), parts, 0);
    if (!field) return std::nullopt;
    return SettingField{
        .kind = field_kind_of(*field),
        .section = "channel",
        .path = std::move(parts),
        .flags = std::nullopt,
        .scope = SettingScope::Channel,
        .repeated = field->label == kLabelRepeated,
    };
}

}  // namespace zorvi::script
