/*
 * Works out what a settings file would change on a node and describes it as JSON, without changing
 * the node. read_backup drives the run: it imports the file, fetches the node's settings, and has
 * restore_changes build every candidate from the profile and drop those that match the node.
 * Canned messages and ringtone are not part of those settings, so they are fetched and compared in
 * a second step. Change records name sections and fields in snake_case while the JSON forms use
 * camelCase, so names are converted on the way in and again for each comparison.
 */
#include "backup/restore_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <type_traits>

#include "backup/channel_link.hpp"
#include "backup/settings_import.hpp"
#include "changes/node_settings.hpp"
#include "commands/command_lines.hpp"
#include "commands/remote_read.hpp"
#include "commands/shell_words.hpp"
#include "meshtastic/json.hpp"
#include "runtime/runtime.hpp"
#include "script/schema/names.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "vault/secret.hpp"

namespace zorvi::backup {
namespace {

using nlohmann::json;
using meshtastic::Channel;
namespace change = changes::change;
using changes::Change;

// Channels of a link past the eighth are left out, and slots are looked at for disabling only
// below this number.
constexpr std::size_t channel_slots = 8;

// An unknown role number gives an empty name, which matches none of the roles the candidates
// carry, so such a channel counts as changed.
std::string role_name(std::int32_t role) {
    switch (role) {
    case Channel::Role::DISABLED: return "DISABLED";
    case Channel::Role::PRIMARY: return "PRIMARY";
    case Channel::Role::SECONDARY: return "SECONDARY";
    default: return "";
    }
}

// Searches by the index field, not by position in the vector. The pointer leads into `current` and
// is valid only while that stays unchanged.
const Channel* channel_at(const radio::NodeSettings& current, std::int64_t index) {
    for (const auto& ch : current.channels)
        if (ch.index == index) return &ch;
    return nullptr;
}

// The link's channel settings; a link that holds none counts as no channels at all.
Result<std::vector<meshtastic::ChannelSettings>> link_channels(const meshtastic::DeviceProfile& profile) {
    if (!profile.channel_url) return std::vector<meshtastic::ChannelSettings>{};
    auto link = parse_channel_link(*profile.channel_url);
    if (!link) {
        // The message text is what tells an empty link from a broken one; any other error ends the
        // whole plan.
        if (link.error().message() == channel_link_empty) return std::vector<meshtastic::ChannelSettings>{};
        return fail(link.error());
    }
    return std::move(link->channels);
}

// The position in the link decides the slot. With 3 channels in the link and slots 0 to 4 enabled
// on the node, this proposes settings for 0, 1 and 2, then disables 4 and 3.
Status add_channel_candidates(std::vector<Change>& out, const meshtastic::DeviceProfile& profile,
                              const radio::NodeSettings& current) {
    auto settings = link_channels(profile);
    if (!settings) return fail(settings.error());
    const std::size_t n = settings->size();
    for (std::size_t i = 0; i < std::min(n, channel_slots); ++i) {
        auto body = meshtastic::channel_settings_to_json((*settings)[i]);
        if (!body) return fail(body.error());
        out.push_back(change::Channel{
            json{{"index", i}, {"role", i == 0 ? "PRIMARY" : "SECONDARY"}, {"settings", std::move(*body)}}});
    }
    // No link, or one without channels, proposes nothing, not even disabling. Highest slot first:
    // a tool that deletes one channel at a time shifts the later ones down.
    if (n == 0) return {};
    // The comparison sees i before the decrement and the body sees it after, so the body runs from
    // slot 7 down to slot n. With eight or more channels in the link it doesn't run at all.
    for (std::size_t i = channel_slots; i-- > n;) {
        const bool enabled = std::ranges::any_of(current.channels, [&](const Channel& ch) {
            return ch.index == static_cast<std::int32_t>(i) && ch.role != Channel::Role::DISABLED;
        });
        // A slot that is already disabled, or that the node didn't report, needs no change.
        if (enabled) out.push_back(change::Channel{json{{"index", i}, {"role", "DISABLED"}}});
    }
    return {};
}

// One change per member the file gives, merged onto the node's section when applied: a file that
// holds part of a section leaves the rest as the node has it, as the Meshtastic command line does.
template <class Field>
void add_section_candidates(std::vector<Change>& out, const json& sections) {
    for (auto it = sections.begin(); it != sections.end(); ++it) {
        // Only objects are sections; "version" and other plain members at this level hold no
        // fields to set.
        if (it.key() == "version" || !it->is_object()) continue;
        const auto section = script::camel_to_snake(it.key());
        // Goes one level deep: a member that is itself an object or a list becomes the value of a
        // single change.
        for (auto member = it->begin(); member != it->end(); ++member)
            out.push_back(Field{section, script::camel_to_snake(member.key()), *member});
    }
}

// Builds the changes without asking whether they are needed, except that disabling a slot looks at
// the node. The order here is the order of the plan, since the later filters only remove entries.
// A member the profile lacks proposes nothing, and the first part that can't be converted fails
// the whole list.
Result<std::vector<Change>> candidates(const meshtastic::DeviceProfile& profile, const radio::NodeSettings& current) {
    std::vector<Change> out;
    if (profile.long_name) out.push_back(change::Owner{"long_name", *profile.long_name});
    if (profile.short_name) out.push_back(change::Owner{"short_name", *profile.short_name});
    if (profile.is_unmessagable) out.push_back(change::Owner{"is_unmessagable", *profile.is_unmessagable});
    if (auto added = add_channel_candidates(out, profile, current); !added) return fail(added.error());
    if (profile.config) {
        auto sections = meshtastic::local_config_to_json(*profile.config);
        if (!sections) return fail(sections.error());
        add_section_candidates<change::Config>(out, *sections);
    }
    if (profile.module_config) {
        auto sections = meshtastic::local_module_config_to_json(*profile.module_config);
        if (!sections) return fail(sections.error());
        add_section_candidates<change::Module>(out, *sections);
    }
    // Needs both the coordinates and fixed_position in the position section; coordinates alone
    // propose nothing.
    if (profile.config && profile.config->position && profile.config->position->fixed_position &&
        profile.fixed_position) {
        const auto& p = *profile.fixed_position;
        // Coordinates are integers in units of 1e-7 degrees, so 525200000 becomes 52.52. A missing
        // latitude, longitude or altitude counts as 0.
        out.push_back(change::FixedPosition{p.latitude_i.value_or(0) * 1e-7, p.longitude_i.value_or(0) * 1e-7,
                                            p.altitude.value_or(0)});
    }
    if (profile.canned_messages) out.push_back(change::CannedMessages{*profile.canned_messages});
    if (profile.ringtone) out.push_back(change::Ringtone{*profile.ringtone});
    return out;
}

// The current value of one section, from the first section message whose JSON form names it.
template <class Message, class ToJson>
std::optional<json> current_section(const std::vector<Message>& sections, const std::string& name, ToJson to_json) {
    const auto member = script::snake_to_camel(name);
    for (const auto& section : sections) {
        auto value = to_json(section);
        // A section that can't be written as JSON is passed over. If no other one has the name,
        // the caller gets nullopt and treats the field as changed.
        if (!value) continue;
        if (auto it = value->find(member); it != value->end()) return *it;
    }
    return std::nullopt;
}

// A section the node never reported counts as changed, so the transaction can refuse it.
bool field_changes(const std::optional<json>& section, const std::string& field, const json& value) {
    if (!section || !section->is_object()) return true;
    auto it = section->find(script::snake_to_camel(field));
    // A field missing from the node's JSON counts as changed whatever the wanted value is.
    return it == section->end() || !commands::exactly_equal(*it, value);
}

// Answers true in every doubtful case, such as an unreported owner, a value of the wrong type or
// an unknown field, so that a change is dropped only when it is known to be equal.
bool owner_changes(const change::Owner& c, const radio::NodeSettings& current) {
    if (!current.owner) return true;
    const auto& owner = *current.owner;
    if (c.field == "long_name" || c.field == "short_name") {
        const auto& now = c.field == "long_name" ? owner.long_name : owner.short_name;
        return !c.value.is_string() || c.value.get_ref<const std::string&>() != now;
    }
    // A flag the node left out reads as false, so a file that sets it to false proposes nothing.
    if (c.field == "is_unmessagable")
        return !c.value.is_boolean() || c.value.get<bool>() != owner.is_unmessagable.value_or(false);
    return true;
}

// Compares the role first and the settings only when the roles agree.
bool channel_changes(const change::Channel& c, const radio::NodeSettings& current) {
    std::int64_t index = 0;
    // A missing, non-integer or negative index falls back to slot 0.
    if (auto it = c.channel.find("index"); it != c.channel.end() && it->is_number_integer())
        if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) index = it->get<std::int64_t>();
    const Channel* now = channel_at(current, index);
    if (!now) return true;
    std::string wanted_role;
    if (auto it = c.channel.find("role"); it != c.channel.end() && it->is_string()) wanted_role = it->get<std::string>();
    const auto current_role = role_name(now->role);
    if (wanted_role != current_role) return true;
    // Both sides are disabled here, so leftover settings in the slot don't matter.
    if (wanted_role == "DISABLED") return false;

    json now_settings = json::object();
    // Missing settings, or ones that fail to convert, leave the empty object in place, so the
    // channel then counts as changed unless the wanted settings are empty too.
    if (now->settings)
        if (auto j = meshtastic::channel_settings_to_json(*now->settings)) now_settings = std::move(*j);
    json wanted_settings = json::object();
    if (auto it = c.channel.find("settings"); it != c.channel.end()) wanted_settings = *it;
    return !commands::exactly_equal(now_settings, wanted_settings);
}

// The branches are chosen at compile time by the type of the change, so a new kind of change lands
// in the last one until it gets its own.
bool changes_anything(const Change& candidate, const radio::NodeSettings& current) {
    return std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, change::Config>) {
                auto now = current_section(current.config, c.section,
                                           [](const auto& s) { return meshtastic::config_to_json(s); });
                return field_changes(now, c.field, c.value);
            } else if constexpr (std::is_same_v<T, change::Module>) {
                auto now = current_section(current.module_config, c.section,
                                           [](const auto& s) { return meshtastic::module_config_to_json(s); });
                return field_changes(now, c.field, c.value);
            } else if constexpr (std::is_same_v<T, change::Owner>) {
                return owner_changes(c, current);
            } else if constexpr (std::is_same_v<T, change::Channel>) {
                return channel_changes(c, current);
            } else {
                // Fixed positions, canned messages and ringtones are kept here. read_backup may
                // still drop the two texts through drop_unchanged_texts, but a fixed position
                // stays in the plan even when the node already has it.
                return true;
            }
        },
        candidate);
}

// A POSIX file name may hold any bytes, while nlohmann::json throws when it dumps a string that
// isn't valid UTF-8.
std::string lossy_text(const std::string& bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    std::string out;
    for (char32_t c : decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
        append_utf8(out, c);
    return out;
}

}  // namespace

// When `current` has no owner, channels or sections, every candidate is kept, and no slot is
// disabled because that takes a reported channel.
Result<std::vector<Change>> restore_changes(const meshtastic::DeviceProfile& profile, const radio::NodeSettings& current) {
    auto all = candidates(profile, current);
    if (!all) return fail(all.error());
    std::vector<Change> kept;
    for (auto& c : *all)
        if (changes_anything(c, current)) kept.push_back(std::move(c));
    return kept;
}

// Compares the texts byte for byte. As an unreturned text counts as empty, an empty text in the
// file is then dropped and any other is kept.
void drop_unchanged_texts(std::vector<Change>& changes, const CurrentTexts& current) {
    std::erase_if(changes, [&](const Change& c) {
        if (auto* canned = std::get_if<change::CannedMessages>(&c)) return canned->value == current.canned;
        if (auto* ringtone = std::get_if<change::Ringtone>(&c)) return ringtone->value == current.ringtone;
        return false;
    });
}

// Only the file name is used, so the lines are meant for a shell in the file's own directory.
std::vector<std::string> restore_cli_lines(const std::filesystem::path& path, std::optional<std::uint32_t> dest) {
    using commands::shell_quote;
    const auto file = path.filename();
    // A path that ends in a slash, "." or ".." names no file; the lines then carry a quoted empty
    // name.
    const std::string name = file.empty() || file == "." || file == ".." ? std::string() : lossy_text(file.string());
    const std::string head = "meshtastic" + commands::dest_suffix(dest) + " --configure ";
    // The first line decrypts next to the original and the second configures from the result:
    // "node.yaml.age" is written to "node.yaml". A name without the suffix needs only the second.
    if (name.ends_with(".age")) {
        const auto base = name.substr(0, name.size() - 4);
        return {"age -d -o " + shell_quote(base) + " " + shell_quote(name), head + shell_quote(base)};
    }
    return {head + shell_quote(name)};
}

nlohmann::ordered_json restore_plan_json(const meshtastic::DeviceProfile& profile, const std::vector<Change>& changes,
                                         const std::filesystem::path& path, std::optional<std::uint32_t> dest) {
    // The set sorts the names and joins repeats, so three changed fields of one section list it
    // once. Config and module sections share it.
    std::set<std::string> sections;
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : changes) {
        if (auto* s = std::get_if<change::Config>(&c)) sections.insert(s->section);
        if (auto* s = std::get_if<change::Module>(&c)) sections.insert(s->section);
        // Parsing into ordered_json keeps the members in the order of the text.
        list.push_back(nlohmann::ordered_json::parse(changes::change_to_json_text(c)));
    }
    std::size_t channels = 0;
    // Counts the channels the link holds, not the channel changes, so it can be above zero in a
    // plan that changes nothing. An absent or unreadable link counts as 0.
    if (profile.channel_url)
        if (auto link = parse_channel_link(*profile.channel_url)) channels = link->channels.size();

    nlohmann::ordered_json plan;
    plan["owner"] = profile.long_name ? nlohmann::ordered_json(*profile.long_name) : nlohmann::ordered_json(nullptr);
    plan["channels"] = channels;
    plan["sections"] = sections;
    plan["changes"] = std::move(list);
    plan["cli"] = restore_cli_lines(path, dest);
    return plan;
}

Result<std::vector<std::byte>> read_settings_file(const std::filesystem::path& path) {
    const auto failed = [](int error) { return fail(std::string("Couldn't read the file: ") + std::strerror(error)); };
    const auto too_large = [] { return fail("Couldn't read the file: it's larger than 16 MiB"); };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return failed(errno);
    // Counted while reading as well: a device or a growing file may hold more than it says.
    struct stat st {};
    // A regular file of exactly the limit still passes. If fstat fails or the path is no regular
    // file, the count in the loop decides.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(settings_file_limit))
        return too_large();
    std::vector<std::byte> out;
    std::byte buffer[65536];
    for (;;) {
        const auto n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data came, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because the wipe may overwrite errno.
            const int error = errno;
            vault::wipe(out);
            return failed(error);
        }
        if (n == 0) return out;
        // Checked before the append, so `out` never grows past the limit.
        if (out.size() + static_cast<std::size_t>(n) > settings_file_limit) {
            // Part of the file is already in memory and may hold channel keys, so it is wiped
            // before the error goes out.
            vault::wipe(out);
            return too_large();
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

asio::awaitable<Result<nlohmann::ordered_json>> read_backup(const radio::Radio& radio, std::filesystem::path path,
                                                            std::optional<std::string_view> passphrase,
                                                            std::optional<std::uint32_t> dest) {
    // Reading the file and deriving a key from the passphrase would hold up the event loop. The
    // lambda refers to `path`, which lives in the coroutine's frame until the work is done, and
    // copies only the view of the passphrase, not its text.
    auto reading = runtime::run_blocking([&path, passphrase]() -> Result<meshtastic::DeviceProfile> {
        auto bytes = read_settings_file(path);
        if (!bytes) return fail(bytes.error());
        auto profile = import_settings_file(*bytes, passphrase);
        // Runs whether or not the import worked, as the profile no longer needs the raw bytes.
        vault::wipe(*bytes);
        return profile;
    });
    auto profile = co_await std::move(reading);
    if (!profile) co_return fail(profile.error());

    auto settings = co_await changes::node_settings_for(radio, dest);
    // Failing to get the node's settings is no error: the comparison then runs against empty
    // settings and the plan lists everything the file holds.
    const radio::NodeSettings current = settings ? std::move(*settings) : radio::NodeSettings{};
    auto planned = restore_changes(*profile, current);
    if (!planned) co_return fail(planned.error());

    // The texts take a request of their own, so they are fetched only if the plan still has one of
    // them and there is a session.
    const bool has_texts = std::ranges::any_of(*planned, [](const Change& c) {
        return std::holds_alternative<change::CannedMessages>(c) || std::holds_alternative<change::Ringtone>(c);
    });
    if (has_texts && radio.session()) {
        auto extras = co_await commands::get_extras(radio, dest);
        // When the fetch fails the text changes simply stay in the plan.
        if (extras) drop_unchanged_texts(*planned, {extras->canned.value_or(""), extras->ringtone.value_or("")});
    }
    co_return restore_plan_json(*profile, *planned, path, dest);
}

}  // namespace zorvi::backup
