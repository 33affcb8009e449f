#include "changes/admin_messages.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "changes/field_sizes.hpp"
#include "meshtastic/json.hpp"
// The sections are read and written through the mapping's templates.
#include "meshtastic/json_schema.hpp"
#include "meshtastic/json/rules.hpp"
#include "script/schema/names.hpp"
#include "script/schema/setting_path.hpp"

namespace zorvi::changes {
namespace {

namespace mj = meshtastic::json;
using script::camel_to_snake;
using script::snake_to_camel;

// One section's merged value. Values that started from the node's own section are read back
// keeping every enum number, named or not; the node reported them, so they go back as they came.
struct Entry {
    std::string given;  // the section as the change spelt it, for sentences
    Json value;
    bool from_node = false;
};

// Keys are the snake_case form, so "lora" and "Lora" are one section.
using Table = std::map<std::string, Entry>;

// The node's current value of a section; an error when the node reported none or its sections
// cannot be put in JSON (then nothing may be sent: a section rebuilt from defaults would reset
// every field the list does not name).
template <class Section>
Result<Json> current_value(const std::vector<Section>& sections, const std::string& key, std::string_view given) {
    const std::string camel = snake_to_camel(key);
    for (const auto& section : sections) {
        auto json = mj::to_json_keeping_numbers(section);
        if (!json) return fail(fmt::format("{}: the node's current settings can't be read ({})", given,
                                           json.error().message()));
        if (!json->is_object() || json->empty()) continue;
        if (auto it = json->find(camel); it != json->end()) return *it;
        if (auto it = json->find(key); it != json->end()) return *it;
    }
    Json probe = Json::object();
    probe[camel] = Json::object();
    if (auto read = mj::from_json<Section>(std::move(probe)); !read || !read->payload_variant.has_value())
        return fail(fmt::format("{}: there is no such settings section", given));
    // Built from defaults, the section would reset every field the list does not name.
    return fail(fmt::format("{}: the node hasn't reported these settings, so changing one of them would reset the "
                            "others; read its settings again first",
                            given));
}

// The section readers take null for a float as NaN, the form the node's own NaN comes back in;
// from a change, null is no number and the radio must not get a NaN for it.
Status refuse_null_float(std::string_view given, const std::string& field, const Json& value) {
    if (!value.is_null()) return {};
    auto setting = script::resolve_setting_path(camel_to_snake(given) + "." + camel_to_snake(field));
    if (!setting || setting->kind.type != script::FieldKind::Float) return {};
    return fail(fmt::format("{}: {} needs a number, not null", given, camel_to_snake(field)));
}

Status refuse_null_floats(std::string_view given, const Json& section) {
    if (!section.is_object()) return {};
    for (auto it = section.begin(); it != section.end(); ++it)
        if (auto refused = refuse_null_float(given, it.key(), it.value()); !refused) return refused;
    return {};
}

template <class Section>
Status set_field(Table& table, const std::vector<Section>& sections, const std::string& section,
                 const std::string& field, const Json& value) {
    if (auto refused = refuse_null_float(section, field, value); !refused) return refused;
    const std::string key = camel_to_snake(section);
    auto it = table.find(key);
    if (it == table.end()) {
        auto current = current_value(sections, key, section);
        if (!current) return fail(current.error());
        it = table.emplace(key, Entry{section, std::move(*current), true}).first;
    }
    json_object_set_field(it->second.value, field, value);
    return {};
}

void set_section(Table& table, const std::string& section, const Json& value) {
    table.insert_or_assign(camel_to_snake(section), Entry{section, value, false});
}

// The payload of one table entry; `Section` is Config or ModuleConfig.
template <class Section>
Result<Section> read_section(const std::string& key, const Entry& entry) {
    Json object = Json::object();
    object[snake_to_camel(key)] = entry.value;
    auto read = entry.from_node ? mj::from_json_keeping_numbers<Section>(std::move(object))
                                : mj::from_json<Section>(std::move(object));
    if (!read) return fail(fmt::format("{}: {}", entry.given, read.error().message()));
    // A name that is no section reads as an empty message, which would change nothing on the
    // radio while the list reported success.
    if (!read->payload_variant.has_value()) return fail(fmt::format("{}: there is no such settings section", entry.given));
    return read;
}

// x rounded half away from zero and held to the 32-bit range; NaN gives 0.
std::int32_t to_int32(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::round(x);
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

// The channel table's key: the channel's own integer "index", else 0.
std::int64_t channel_key(const Json& channel) {
    if (!channel.is_object()) return 0;
    auto it = channel.find("index");
    if (it == channel.end()) return 0;
    if (it->is_number_unsigned()) {
        auto n = it->get<std::uint64_t>();
        return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n)
                                                                                           : 0;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

}  // namespace

void json_object_set_field(Json& target, std::string_view name, Json value) {
    if (!target.is_object()) return;
    target.erase(std::string(name));
    target[snake_to_camel(name)] = std::move(value);
}

Result<std::vector<Payload>> admin_messages_for_changes(const std::vector<Change>& changes,
                                                        const radio::NodeSettings& settings) {
    std::optional<Entry> owner;
    std::map<std::int64_t, Json> channels;
    Table config, modules;
    std::vector<Payload> tail;

    for (const auto& change : changes) {
        Status step;
        std::visit(
            [&]<class T>(const T& c) {
                if constexpr (std::is_same_v<T, change::Config>) {
                    step = set_field(config, settings.config, c.section, c.field, c.value);
                } else if constexpr (std::is_same_v<T, change::Module>) {
                    step = set_field(modules, settings.module_config, c.section, c.field, c.value);
                } else if constexpr (std::is_same_v<T, change::ConfigSection>) {
                    step = refuse_null_floats(c.section, c.value);
                    set_section(config, c.section, c.value);
                } else if constexpr (std::is_same_v<T, change::ModuleSection>) {
                    step = refuse_null_floats(c.section, c.value);
                    set_section(modules, c.section, c.value);
                } else if constexpr (std::is_same_v<T, change::Owner>) {
                    if (!owner) {
                        owner = Entry{"owner", Json::object(), false};
                        if (settings.owner) {
                            auto json = mj::to_json_keeping_numbers(*settings.owner);
                            if (!json) {
                                step = fail(fmt::format("Owner: the node's current owner can't be read ({})",
                                                        json.error().message()));
                                return;
                            }
                            owner->value = std::move(*json);
                            owner->from_node = true;
                        }
                    }
                    json_object_set_field(owner->value, c.field, c.value);
                } else if constexpr (std::is_same_v<T, change::Channel>) {
                    channels.insert_or_assign(channel_key(c.channel), c.channel);
                } else if constexpr (std::is_same_v<T, change::CannedMessages>) {
                    tail.emplace_back().set_set_canned_message_module_messages(c.value);
                } else if constexpr (std::is_same_v<T, change::Ringtone>) {
                    tail.emplace_back().set_set_ringtone_message(c.value);
                } else if constexpr (std::is_same_v<T, change::FixedPosition>) {
                    // Saturated to the 32-bit range, a point off the globe would land somewhere else.
                    if (!(c.lat >= -90 && c.lat <= 90)) {
                        step = fail("Fixed position: the latitude must be from -90 to 90");
                        return;
                    }
                    if (!(c.lon >= -180 && c.lon <= 180)) {
                        step = fail("Fixed position: the longitude must be from -180 to 180");
                        return;
                    }
                    auto& position = tail.emplace_back().set_set_fixed_position();
                    position.latitude_i = to_int32(c.lat * 10'000'000.0);
                    position.longitude_i = to_int32(c.lon * 10'000'000.0);
                    position.altitude = c.alt;
                } else {
                    tail.emplace_back().set_remove_fixed_position(true);
                }
            },
            change);
        if (!step) return fail(step.error());
    }

    std::vector<Payload> out;
    if (owner) {
        auto user = owner->from_node ? mj::from_json_keeping_numbers<meshtastic::User>(owner->value)
                                     : meshtastic::user_from_json(owner->value);
        if (!user) return fail(fmt::format("Owner: {}", user.error().message()));
        out.emplace_back().set_set_owner(std::move(*user));
    }
    for (const auto& [index, value] : channels) {
        auto channel = meshtastic::channel_from_json(value);
        if (!channel) return fail(fmt::format("Channel: {}", channel.error().message()));
        out.emplace_back().set_set_channel(std::move(*channel));
    }
    for (const auto& [key, entry] : config) {
        auto section = read_section<meshtastic::Config>(key, entry);
        if (!section) return fail(section.error());
        out.emplace_back().set_set_config(std::move(*section));
    }
    for (const auto& [key, entry] : modules) {
        auto section = read_section<meshtastic::ModuleConfig>(key, entry);
        if (!section) return fail(section.error());
        out.emplace_back().set_set_module_config(std::move(*section));
    }
    for (auto& payload : tail) out.push_back(std::move(payload));
    for (const auto& payload : out)
        if (auto fits = check_field_sizes(payload); !fits) return fail(fits.error());
    return out;
}

}  // namespace zorvi::changes
