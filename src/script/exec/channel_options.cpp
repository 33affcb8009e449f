/*
 * Turns the channel options of one command line into a list of changes, by editing JSON copies of
 * the channel slots and comparing them with how they began. The steps run in a fixed order:
 * replace from a link, add from a link, add one channel, delete, choose a preset, edit fields.
 * Each step sees what the earlier ones left, and a newly added channel becomes the target of the
 * later ones. Slot changes are emitted only after every step has succeeded, whereas LoRa changes
 * join the list as their step runs.
 */
#include "script/exec/channel_options.hpp"

#include <fmt/format.h>

#include "backup/channel_link.hpp"
#include "meshtastic/json.hpp"
#include "meshtastic/json/base64.hpp"
#include "script/schema/channel_key.hpp"
#include "script/schema/names.hpp"
#include "script/schema/setting_path.hpp"
#include "script/schema/setting_value.hpp"
#include "vault/storage_key.hpp"

namespace zorvi::script {

namespace {

using Json = changes::Json;
namespace change = changes::change;

// Slot lists built here have exactly this length, which is what makes indexing below it valid.
constexpr std::size_t slot_count = 8;

// Has the same content as the slot channel_slots_json makes for a missing channel, so emptying
// such a slot again counts as no change.
Json empty_slot(std::size_t index) {
    return Json{{"index", index}, {"role", "DISABLED"}, {"settings", Json::object()}};
}

Result<Json> link_slot(std::size_t index, const meshtastic::ChannelSettings& settings, const char* role) {
    auto json = meshtastic::channel_settings_to_json(settings);
    if (!json) return fail(json.error());
    return Json{{"index", index}, {"role", role}, {"settings", std::move(*json)}};
}

// A slot whose role is missing or not text does not count as disabled, and so is never taken as
// free.
bool is_disabled(const Json& slot) {
    auto it = slot.find("role");
    return it != slot.end() && it->is_string() && it->get_ref<const std::string&>() == "DISABLED";
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes, which look like
// 10xxxxxx. "Zürich" is 7 bytes but 6 characters.
std::size_t unicode_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Status set_link(const ParsedArgs& args, std::vector<Json>& slots, std::vector<changes::Change>& out) {
    auto link = backup::parse_channel_link(args.value("ch_set_url").value_or(""));
    if (!link) return fail(link.error());
    // The link replaces the whole list. With two channels in it, slot 0 becomes primary, slot 1
    // secondary and slots 2 to 7 are emptied; channels beyond the eighth are not used.
    for (std::size_t i = 0; i < slot_count; ++i) {
        if (i < link->channels.size()) {
            auto slot = link_slot(i, link->channels[i], i == 0 ? "PRIMARY" : "SECONDARY");
            if (!slot) return fail(slot.error());
            slots[i] = std::move(*slot);
        } else {
            slots[i] = empty_slot(i);
        }
    }
    if (link->lora) {
        auto lora = meshtastic::lora_config_to_json(*link->lora);
        if (!lora) return fail(lora.error());
        out.emplace_back(change::ConfigSection{"lora", std::move(*lora)});
    }
    return {};
}

Status add_link(const ExecContext& context, const ParsedArgs& args, std::vector<Json>& slots) {
    auto link = backup::parse_channel_link(args.value("ch_add_url").value_or(""));
    if (!link) return fail(link.error());
    for (const auto& settings : link->channels) {
        // The check reads the slots as this loop has already changed them, so a name that occurs
        // twice in the link is added once.
        if (settings.name.empty() || channel_name_in_use(slots, settings.name)) {
            did_line(context.output,
                     fmt::format("Ignoring existing or empty channel \"{}\" from add URL", settings.name));
            continue;
        }
        auto free = first_free_channel_slot(slots);
        // Channels placed before the space ran out are dropped too, because they exist only in the
        // caller's working copy.
        if (!free) return fail("No free channels were found");
        auto slot = link_slot(*free, settings, "SECONDARY");
        if (!slot) return fail(slot.error());
        slots[*free] = std::move(*slot);
    }
    return {};
}

Status add_channel(const ExecContext& context, const ParsedArgs& args, const Frame& frame, std::vector<Json>& slots,
                   std::optional<std::uint32_t>& index) {
    const auto name = args.value("ch_add").value_or("");
    // The new channel picks its own slot, so a given index would leave two candidates for the
    // later steps.
    if (frame.channel_index) return fail("'--ch-add' and '--ch-index' are incompatible. Channel not added.");
    if (unicode_length(name) > 10) return fail("Channel name must be shorter. Channel not added.");
    if (channel_name_in_use(slots, name))
        return fail(fmt::format("This node already has a '{}' channel. No changes were made.", name));
    auto free = first_free_channel_slot(slots);
    if (!free) return fail("No free channels were found");
    const auto key = vault::new_storage_key();
    slots[*free] = Json{{"index", *free},
                        {"role", "SECONDARY"},
                        {"settings", {{"name", name}, {"psk", meshtastic::json::base64({key.begin(), key.end()})}}}};
    did_line(context.output,
             fmt::format("Setting newly-added channel's {} as '--ch-index' for further modifications", *free));
    // Written through the reference, so a --ch-set on the same line edits the new channel without
    // an explicit --ch-index.
    index = static_cast<std::uint32_t>(*free);
    return {};
}

Status delete_channel(std::optional<std::uint32_t> index, std::vector<Json>& slots) {
    if (!index) return fail("Need to specify '--ch-index' for '--ch-del'.");
    if (*index == 0) return fail("Cannot delete primary channel.");
    if (*index >= slot_count) return fail(fmt::format("There's no channel {}", *index));
    // Later slots move down so that no gap remains. Deleting 2 moves 3 to 2 and so on up to 7 to
    // 6, after which slot 7 is emptied.
    for (std::size_t j = *index; j + 1 < slot_count; ++j) {
        slots[j] = slots[j + 1];
        // The copied object still carries its old position, which would contradict its new place
        // in the list.
        slots[j]["index"] = j;
    }
    slots[slot_count - 1] = empty_slot(slot_count - 1);
    return {};
}

Status set_field(Json& slot, const std::string& name, const std::string& value) {
    if (!slot["settings"].is_object()) slot["settings"] = Json::object();
    Json& settings = slot["settings"];
    // The key has its own text syntax and is stored as base64, so it bypasses the general path and
    // value conversion.
    if (name == "psk") {
        auto key = parse_psk(value);
        if (!key) return fail(key.error());
        settings["psk"] = meshtastic::json::base64(*key);
        return {};
    }
    auto field = resolve_channel_path(name);
    if (!field)
        return fail(fmt::format(
            "ChannelSettings does not have an attribute {}. Choices are: name, psk, uplink_enabled, downlink_enabled, "
            "module_settings.position_precision, module_settings.is_muted",
            name));
    Json* target = &settings;
    // Walks to the parent of the last path part and creates missing objects on the way. For
    // module_settings.is_muted it enters "moduleSettings" and the value then goes into "isMuted".
    for (std::size_t i = 0; i + 1 < field->path.size(); ++i) {
        auto& next = (*target)[snake_to_camel(field->path[i])];
        if (!next.is_object()) next = Json::object();
        target = &next;
    }
    auto v = value_for_field(*field, value);
    if (!v) return fail(v.error());
    (*target)[snake_to_camel(field->path.back())] = std::move(*v);
    return {};
}

// Setting fields alone also activates a disabled slot, because the role is rewritten at the end
// unless --ch-disable is given.
Status edit_slot(const ExecContext& context, const ParsedArgs& args, std::optional<std::uint32_t> index,
                 std::vector<Json>& slots) {
    const bool enable = args.contains("ch_enable"), disable = args.contains("ch_disable");
    const auto& pairs = args.all("ch_set");
    if (!index) return fail("Need to specify '--ch-index'.");
    if (*index >= slot_count) return fail(fmt::format("There's no channel {}", *index));
    if (enable || disable) {
        warn_line(context.output,
                  "--ch-enable and --ch-disable can leave gaps in the channel list; prefer --ch-add and --ch-del.");
        // Only switching on or off is refused for the primary; its fields can still be set.
        if (*index == 0) return fail("Cannot enable/disable PRIMARY channel.");
    }
    Json& slot = slots[*index];
    for (const auto& pair : pairs) {
        if (pair.size() < 2) continue;
        if (auto done = set_field(slot, pair[0], pair[1]); !done) return done;
    }
    // --ch-disable wins over pairs too: the pairs' values are kept on the disabled slot.
    if (disable) slot["role"] = "DISABLED";
    else slot["role"] = *index == 0 ? "PRIMARY" : "SECONDARY";
    return {};
}

}  // namespace

// Channels are placed by their own index, not by their position in the input, so the input may be
// unordered or have gaps. If two share an index, the first is used.
std::vector<Json> channel_slots_json(std::span<const meshtastic::Channel> channels) {
    std::vector<Json> slots;
    for (std::size_t i = 0; i < slot_count; ++i) {
        Json slot = Json::object();
        for (const auto& channel : channels) {
            if (channel.index != static_cast<std::int32_t>(i)) continue;
            auto json = meshtastic::channel_to_json(channel);
            if (json && json->is_object()) slot = std::move(*json);
            break;
        }
        // These three keys are ensured whatever the conversion gave, since the comparison and the
        // edits rely on them. A missing role is read as disabled.
        slot["index"] = i;
        if (!slot.contains("role")) slot["role"] = "DISABLED";
        if (!slot.contains("settings")) slot["settings"] = Json::object();
        slots.push_back(std::move(slot));
    }
    return slots;
}

bool channel_name_in_use(std::span<const Json> slots, std::string_view name) {
    for (const auto& slot : slots) {
        // The name left on a disabled slot does not block its reuse.
        if (is_disabled(slot)) continue;
        std::string_view held;
        bool has_name = false;
        if (auto s = slot.find("settings"); s != slot.end() && s->is_object())
            if (auto n = s->find("name"); n != s->end() && n->is_string()) {
                held = n->get_ref<const std::string&>();
                has_name = true;
            }
        // Asking for the empty name matches an active slot with no name at all, so adding a
        // nameless channel fails while the primary is unnamed.
        if (has_name ? held == name : name.empty()) return true;
    }
    return false;
}

std::optional<std::size_t> first_free_channel_slot(std::span<const Json> slots) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto& slot = slots[i];
        auto index = slot.find("index");
        // Slot 0 is recognised by its "index" value, so it is passed over even when it is
        // disabled.
        const bool primary = index != slot.end() && index->is_number() && *index == 0;
        if (is_disabled(slot) && !primary) return i;
    }
    return std::nullopt;
}

Status collect_channel_changes(const ExecContext& context, const ParsedArgs& args, const Frame& frame,
                               std::vector<changes::Change>& out) {
    // Kept untouched as the reference for the final comparison.
    const auto start = channel_slots_json(frame.settings.channels);
    auto slots = start;
    auto index = frame.channel_index;

    if (args.contains("ch_set_url"))
        if (auto done = set_link(args, slots, out); !done) return done;
    if (args.contains("ch_add_url"))
        if (auto done = add_link(context, args, slots); !done) return done;
    if (args.contains("ch_add"))
        if (auto done = add_channel(context, args, frame, slots, index); !done) return done;
    if (args.contains("ch_del"))
        if (auto done = delete_channel(index, slots); !done) return done;
    for (const auto& shortcut : preset_shortcuts) {
        if (!args.contains(shortcut.key)) continue;
        // No index means the primary. After --ch-add the index is that of the new secondary
        // channel, so combining it with a preset shortcut fails here.
        if (index && *index != 0) return fail("Cannot set modem preset for non-primary channel");
        out.emplace_back(change::Config{"lora", "modem_preset", std::string(shortcut.preset)});
    }
    if (args.contains("ch_set") || args.contains("ch_enable") || args.contains("ch_disable"))
        if (auto done = edit_slot(context, args, index, slots); !done) return done;

    // Whole slots are compared, so edits that end at the starting values produce no change.
    for (std::size_t i = 0; i < std::min(start.size(), slots.size()); ++i)
        if (slots[i] != start[i]) out.emplace_back(change::Channel{slots[i]});
    return {};
}

}  // namespace zorvi::script
