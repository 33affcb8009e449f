/*
 * Turns a parsed JSON document into a DeviceProfile. Strings in either layout first lose a leading
 * base64 mark; then a matching "format" member selects the backup layout, and anything else is
 * read as the configure layout. The backup layout goes through a RadioState and
 * profile_from_snapshot and leaves out what doesn't read, while the configure layout fills the
 * profile directly and fails when a config section present in it doesn't read.
 */
#include "backup/backup_document.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backup/profile.hpp"
#include "meshtastic/json.hpp"
#include "meshtastic/json/rules.hpp"
#include "meshtastic/json_schema.hpp"
#include "radio/state.hpp"
#include "util/text.hpp"

namespace zorvi::backup {
namespace {

using nlohmann::json;
using meshtastic::DeviceProfile;

constexpr std::string_view base64_prefix = "base64:";

// A list member read element by element; any element that does not read drops the whole list.
template <class T, class Read>
std::vector<T> read_list(const json& doc, const char* name, Read read) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_array()) return {};
    std::vector<T> out;
    for (const auto& element : *it) {
        auto item = read(element);
        if (!item) return {};
        out.push_back(std::move(*item));
    }
    return out;
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// A text member: a trimmed non-empty string, or a number in its JSON form.
std::optional<std::string> json_text_of(const json& value) {
    if (value.is_string()) return non_empty(std::string(trim_unicode_space(value.get_ref<const std::string&>())));
    // A short name written without quotes, such as 1234, arrives as a number and is kept as the
    // text "1234".
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

// The first name present decides, even when its value is then of no use.
std::optional<std::string> text_member(const json& doc, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (auto it = doc.find(name); it != doc.end()) return json_text_of(*it);
    return std::nullopt;
}

double number_member(const json& location, const char* name) {
    auto it = location.find(name);
    if (it == location.end() || !it->is_number()) return 0;
    return it->get<double>();
}

// Converting a double outside the int32 range is undefined in C++, so the ends are clamped first:
// a latitude of 300 scales to 3000000000 and becomes 2147483647. NaN fails both comparisons and
// needs its own test.
std::int32_t saturated(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::optional<meshtastic::Position> location_of(const json& doc) {
    double lat = 0, lon = 0, alt = 0;
    if (auto it = doc.find("location"); it != doc.end() && it->is_object()) {
        lat = number_member(*it, "lat");
        lon = number_member(*it, "lon");
        alt = number_member(*it, "alt");
    }
    // Missing or non-numeric members read as 0, so all three at zero counts as no position. One
    // nonzero value is enough: an altitude of 5 alone gives a position at 0, 0.
    if (lat == 0 && lon == 0 && alt == 0) return std::nullopt;
    meshtastic::Position position;
    // std::round takes halves away from zero.
    position.latitude_i = saturated(std::round(lat * 1e7));
    position.longitude_i = saturated(std::round(lon * 1e7));
    // Altitude drops its fraction toward zero: 12.9 becomes 12 and -12.9 becomes -12.
    position.altitude = saturated(std::trunc(alt));
    return position;
}

DeviceProfile read_backup_layout(const json& doc) {
    radio::RadioState state;
    state.config = read_list<meshtastic::Config>(doc, "config", [](const json& v) { return meshtastic::config_from_json(v); });
    state.module_config = read_list<meshtastic::ModuleConfig>(
        doc, "moduleConfig", [](const json& v) { return meshtastic::module_config_from_json(v); });
    state.channels =
        read_list<meshtastic::Channel>(doc, "channels", [](const json& v) { return meshtastic::channel_from_json(v); });
    auto profile = profile_from_snapshot(state, std::nullopt, std::nullopt);

    // An owner that doesn't read leaves the names as profile_from_snapshot set them; one that
    // reads replaces both, and an empty name becomes no name.
    if (auto it = doc.find("owner"); it != doc.end())
        // A board or role newer than the schema is kept as its number; the names still count.
        if (auto user = meshtastic::json::from_json_keeping_numbers<meshtastic::User>(*it)) {
            profile.long_name = non_empty(user->long_name);
            profile.short_name = non_empty(user->short_name);
        }
    return profile;
}

Result<DeviceProfile> read_configure_layout(const json& doc) {
    DeviceProfile profile;
    // A document that isn't an object gives an empty profile, not an error.
    if (!doc.is_object()) return profile;
    profile.long_name = text_member(doc, {"owner"});
    profile.short_name = text_member(doc, {"owner_short", "ownerShort"});
    profile.channel_url = text_member(doc, {"channel_url", "channelUrl"});
    profile.canned_messages = text_member(doc, {"canned_messages"});
    profile.ringtone = text_member(doc, {"ringtone"});
    profile.fixed_position = location_of(doc);

    if (auto it = doc.find("config"); it != doc.end()) {
        auto config = meshtastic::local_config_from_json(*it);
        // One unreadable section fails the whole read, so no partly filled profile is returned;
        // the prefix tells which section it was.
        if (!config) return fail("config: " + config.error().message());
        profile.config = std::move(*config);
    }
    if (auto it = doc.find("module_config"); it != doc.end()) {
        auto modules = meshtastic::local_module_config_from_json(*it);
        if (!modules) return fail("module_config: " + modules.error().message());
        profile.module_config = std::move(*modules);
    }
    return profile;
}

}  // namespace

void strip_base64_prefixes(json& value) {
    // A worklist instead of recursion: the value may come from a deeply nested file.
    std::vector<json*> pending{&value};
    // Only the contents of strings change and no container grows or shrinks, so the pending
    // pointers stay valid. Member names are left alone, and the mark is removed once per string.
    while (!pending.empty()) {
        json* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            auto& text = v->get_ref<std::string&>();
            if (text.starts_with(base64_prefix)) text.erase(0, base64_prefix.size());
        } else if (v->is_structured()) {
            for (auto& element : *v) pending.push_back(&element);
        }
    }
}

// Taken by value because the stripping edits the document in place. It must come before either
// layout is read, since the readers don't handle the mark themselves.
Result<DeviceProfile> read_backup_document(json value) {
    strip_base64_prefixes(value);
    if (value.is_object() && !value.empty())
        if (auto it = value.find("format"); it != value.end() && it->is_string() && *it == backup_document_format)
            return read_backup_layout(value);
    return read_configure_layout(value);
}

}  // namespace zorvi::backup
