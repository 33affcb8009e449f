/*
 * Converts a radio snapshot into a DeviceProfile and that profile into binary or configure YAML.
 * profile_from_snapshot gathers the owner, sections, channel link and texts; profile_bytes encodes
 * the result directly, while export_settings_yaml goes through settings_document, which shapes the
 * JSON that to_yaml prints. Changes made in settings_document therefore don't reach the binary
 * form.
 */
#include "backup/profile.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "backup/channel_link.hpp"
#include "backup/yaml_writer.hpp"
#include "meshtastic/json.hpp"

namespace zorvi::backup {
namespace {

using meshtastic::Config;
using meshtastic::ModuleConfig;
using nlohmann::json;

// A Config carries one section, which is copied into its own slot. If a section comes twice the
// later one wins, and a variant not named here is ignored.
void keep_section(meshtastic::LocalConfig& local, const Config& section) {
    const auto& v = section.payload_variant;
    if (auto* s = v.device())
        local.device = *s;
    else if (auto* s = v.position())
        local.position = *s;
    else if (auto* s = v.power())
        local.power = *s;
    else if (auto* s = v.network())
        local.network = *s;
    else if (auto* s = v.display())
        local.display = *s;
    else if (auto* s = v.lora())
        local.lora = *s;
    else if (auto* s = v.bluetooth())
        local.bluetooth = *s;
    else if (auto* s = v.security())
        local.security = *s;
}

void keep_section(meshtastic::LocalModuleConfig& local, const ModuleConfig& section) {
    const auto& v = section.payload_variant;
    if (auto* s = v.mqtt())
        local.mqtt = *s;
    else if (auto* s = v.serial())
        local.serial = *s;
    else if (auto* s = v.external_notification())
        local.external_notification = *s;
    else if (auto* s = v.store_forward())
        local.store_forward = *s;
    else if (auto* s = v.range_test())
        local.range_test = *s;
    else if (auto* s = v.telemetry())
        local.telemetry = *s;
    else if (auto* s = v.canned_message())
        local.canned_message = *s;
    else if (auto* s = v.audio())
        local.audio = *s;
    else if (auto* s = v.remote_hardware())
        local.remote_hardware = *s;
    else if (auto* s = v.neighbor_info())
        local.neighbor_info = *s;
    else if (auto* s = v.ambient_lighting())
        local.ambient_lighting = *s;
    else if (auto* s = v.detection_sensor())
        local.detection_sensor = *s;
    else if (auto* s = v.paxcounter())
        local.paxcounter = *s;
}

// Empty text counts as absent, so the profile gets no member for it.
std::optional<std::string> present(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// Booleans that the configure reader must see even when false, by section.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> default_false_config_fields = {{
    {"bluetooth", "enabled"},
    {"lora", "sx126xRxBoostedGain"},
    {"lora", "txEnabled"},
    {"lora", "usePreset"},
    {"position", "positionBroadcastSmartEnabled"},
    {"security", "serialEnabled"},
}};
// The same for module sections.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> default_false_module_fields = {{
    {"mqtt", "encryptionEnabled"},
}};

// Adds a member only to a section that is already there: a "lora" object without "usePreset" gets
// false, an existing true stays, and a missing "lora" isn't created.
template <std::size_t N>
void add_default_false_fields(json& object,
                              const std::array<std::pair<std::string_view, std::string_view>, N>& fields) {
    for (const auto& [section, member] : fields) {
        auto it = object.find(section);
        if (it == object.end() || !it->is_object()) continue;
        if (!it->contains(member)) (*it)[std::string(member)] = false;
    }
}

// Marks a string as binary data for the reader of the YAML; strip_base64_prefixes is the
// counterpart when a document is read back. Values that aren't strings stay as they are.
void prefix_base64(json& value) {
    if (value.is_string()) value = "base64:" + value.get<std::string>();
}

}  // namespace

meshtastic::DeviceProfile profile_from_snapshot(const radio::RadioState& snapshot,
                                                const std::optional<std::string>& canned,
                                                const std::optional<std::string>& ringtone) {
    meshtastic::DeviceProfile profile;
    // Points into the snapshot's node map and stays null if the radio's own number or its node
    // entry is missing.
    const meshtastic::NodeInfo* own = nullptr;
    if (snapshot.my_info)
        if (auto it = snapshot.nodes.find(snapshot.my_info->my_node_num); it != snapshot.nodes.end()) own = &it->second;

    // Set to false up front, so the field is present even when the radio's own user isn't known.
    profile.is_licensed = false;
    if (own && own->user) {
        const auto& user = *own->user;
        if (!user.long_name.empty()) profile.long_name = user.long_name;
        if (!user.short_name.empty()) profile.short_name = user.short_name;
        profile.is_licensed = user.is_licensed;
        profile.is_unmessagable = user.is_unmessagable;
    }

    // Created even if no section follows; settings_document leaves an empty one out later.
    auto& config = profile.config.emplace();
    // The link takes the first LoRa section and `fixed` the first position section, whereas
    // keep_section lets a later duplicate win.
    std::optional<Config::LoRaConfig> link_lora;
    std::optional<bool> fixed;
    for (const auto& section : snapshot.config) {
        keep_section(config, section);
        if (auto* lora = section.payload_variant.lora(); lora && !link_lora) link_lora = *lora;
        if (auto* position = section.payload_variant.position(); position && !fixed) fixed = position->fixed_position;
    }
    auto& modules = profile.module_config.emplace();
    for (const auto& section : snapshot.module_config) keep_section(modules, section);

    profile.channel_url = channel_set_url(snapshot.channels, link_lora, true);
    // The position is stored only if the radio is set to a fixed one; otherwise it is just a last
    // known place and not a setting.
    if (fixed.value_or(false) && own && own->position) profile.fixed_position = own->position;
    profile.ringtone = present(ringtone);
    profile.canned_messages = present(canned);
    return profile;
}

meshtastic::Bytes profile_bytes(const meshtastic::DeviceProfile& profile) {
    return meshtastic::device_profile_encode(profile);
}

Result<json> settings_document(const meshtastic::DeviceProfile& profile) {
    json doc = json::object();
    if (profile.long_name) doc["owner"] = *profile.long_name;
    if (profile.short_name) doc["owner_short"] = *profile.short_name;
    if (profile.channel_url) doc["channel_url"] = *profile.channel_url;
    if (profile.canned_messages) doc["canned_messages"] = *profile.canned_messages;
    if (profile.ringtone) doc["ringtone"] = *profile.ringtone;

    if (const auto& p = profile.fixed_position) {
        // Coordinates are whole numbers in units of 1e-7 degrees: 525200000 becomes about 52.52. A
        // missing one counts as 0.
        const double lat = p->latitude_i.value_or(0) * 1e-7;
        const double lon = p->longitude_i.value_or(0) * 1e-7;
        // Latitude and longitude both 0 are taken as no position, and the altitude is then left
        // out too. One of them being 0 is fine.
        if (lat != 0 || lon != 0) {
            json location = {{"lat", lat}, {"lon", lon}};
            if (p->altitude && *p->altitude != 0) location["alt"] = *p->altitude;
            doc["location"] = std::move(location);
        }
    }

    if (profile.config) {
        auto config = meshtastic::local_config_to_json(*profile.config);
        if (!config) return fail(config.error());
        // This member isn't a section. It goes before the empty check, so a config with nothing
        // else in it is left out.
        config->erase("version");
        if (auto security = config->find("security"); security != config->end()) {
            // The JSON form holds these keys as plain base64 strings, which YAML alone couldn't
            // tell from ordinary text.
            if (auto key = security->find("privateKey"); key != security->end()) prefix_base64(*key);
            if (auto key = security->find("publicKey"); key != security->end()) prefix_base64(*key);
            if (auto keys = security->find("adminKey"); keys != security->end() && keys->is_array())
                for (auto& key : *keys) prefix_base64(key);
        }
        if (!config->empty()) {
            add_default_false_fields(*config, default_false_config_fields);
            doc["config"] = std::move(*config);
        }
    }

    if (profile.module_config) {
        auto modules = meshtastic::local_module_config_to_json(*profile.module_config);
        if (!modules) return fail(modules.error());
        modules->erase("version");
        // Empty sections are dropped before the false fields are added. In the other order an
        // empty "mqtt" would gain "encryptionEnabled" and stay in the document. erase returns the
        // next position, so the iterator only advances when nothing was removed.
        for (auto it = modules->begin(); it != modules->end();) {
            if (it->is_object() && it->empty())
                it = modules->erase(it);
            else
                ++it;
        }
        if (!modules->empty()) {
            add_default_false_fields(*modules, default_false_module_fields);
            doc["module_config"] = std::move(*modules);
        }
    }

    return doc;
}

// Errors from the JSON step and from the YAML writer are passed on unchanged. The heading starts
// with "#", so YAML parsers read it as a comment.
Result<std::string> export_settings_yaml(const meshtastic::DeviceProfile& profile) {
    auto doc = settings_document(profile);
    if (!doc) return fail(doc.error());
    auto yaml = to_yaml(*doc);
    if (!yaml) return fail(yaml.error());
    return "# start of Meshtastic configure yaml\n" + *yaml;
}

}  // namespace zorvi::backup
