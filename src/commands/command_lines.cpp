/*
 * Turns a list of changes into command-line text by comparing it with the settings the node is
 * known to hold. cli_lines_for_changes visits the changes in order, and the add_* helpers write
 * into one shared Lines value. Setting arguments gather there apart from finished command lines
 * and remarks. Channel changes also record the role each slot ends with; later channel changes and
 * add_removals read that record, so the visiting order matters and removals can be settled only
 * after the last change.
 */
#include "commands/command_lines.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <type_traits>

#include <fmt/format.h>

#include "commands/shell_words.hpp"
#include "meshtastic/json.hpp"
#include "script/schema/names.hpp"
#include "script/schema/setting_schema.hpp"

namespace zorvi::commands {

using Json = nlohmann::json;
using script::camel_to_snake;
namespace change = changes::change;

// The library's own == takes 1 and 1.0 as equal, so numbers are sorted by kind here before they
// are compared. Arrays and objects recurse, which carries the same strictness to values nested
// inside them.
bool exactly_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        // is_number_integer is true for unsigned storage as well, hence the second test. The signs
        // are settled first because -1 read as an unsigned 64-bit number would equal
        // 18446744073709551615.
        const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        if (a_neg != b_neg) return false;
        return a_neg ? a.get<std::int64_t>() == b.get<std::int64_t>() : a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    // This has to follow the number branch: 5 stored signed and 5 stored unsigned are different
    // JSON types, yet count as equal.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!exactly_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // With equal sizes, finding each key of `a` in `b` proves that the key sets match, so `b`
        // needs no walk of its own.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !exactly_equal(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

namespace {

constexpr std::string_view disabled = "DISABLED";

// The shortest decimal text that reads back as `x`, never with an exponent: 52 for 52.0.
std::string decimal_text(double x) {
    // Fixed notation of a double can be long: a tiny negative one such as -2.2250738585072014e-308
    // takes 327 characters. A much smaller buffer would send such values to the fallback, which
    // may write an exponent.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", x);
    // to_chars writes no terminating zero, so the text is bounded by `end`.
    return std::string(buf, end);
}

// The channel index of a channel value as the admin transaction keys it: 0 unless an integer.
std::int64_t channel_index(const Json& channel) {
    if (!channel.is_object()) return 0;
    auto it = channel.find("index");
    if (it == channel.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // A number above the signed 64-bit maximum does not fit the result and counts as 0, like a
        // missing index.
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
    }
    return it->get<std::int64_t>();
}

// Null, a missing role and a role that is not text all read as DISABLED. An absent slot and a
// disabled one are therefore the same to add_channel_lines.
std::string role_text(const Json& channel) {
    if (channel.is_object())
        if (auto it = channel.find("role"); it != channel.end() && it->is_string()) return it->get<std::string>();
    return std::string(disabled);
}

// Falls back to one shared empty object when the value or its member is not an object, so lookups
// can be chained without checks. Otherwise the reference points into `value` and is valid only as
// long as that is.
const Json& object_member(const Json& value, const char* name) {
    static const Json empty = Json::object();
    if (!value.is_object()) return empty;
    auto it = value.find(name);
    return it != value.end() && it->is_object() ? *it : empty;
}

// Null means that the name is absent; a member holding JSON null still gives a pointer, which
// keeps presence and value apart. The pointer goes into `object`, so that must stay alive and
// unchanged.
const Json* member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The first channel with that index wins. Null stands both for a slot the node does not list and
// for a channel that cannot be converted; role_text reads either as disabled.
Json current_channel(const radio::NodeSettings& settings, std::int64_t index) {
    for (const auto& channel : settings.channels) {
        if (channel.index != index) continue;
        auto json = meshtastic::channel_to_json(channel);
        return json ? std::move(*json) : Json(nullptr);
    }
    return nullptr;
}

// The output while it is being built. The add_* functions fill it change by change, and
// add_removals reads the finished role record at the end.
struct Lines {
    std::string head;  // "meshtastic" and the destination
    // `set` holds bare arguments without the head, because they are joined into a single command
    // later; `lines` holds complete commands, and `notes` holds shell comments.
    std::vector<std::string> set, lines, notes;
    // Indices whose channel goes, each once.
    std::set<std::int64_t> removed;
    // The role each index ends with, where a change named it.
    std::map<std::int64_t, std::string> final_role;

    void line(std::string_view args) { lines.push_back(head + " " + std::string(args)); }

    // The slot "--ch-add" would take now: the lowest slot above the primary that is disabled on
    // the node and not enabled by an earlier change (removals come only after every other line).
    std::int64_t first_free(const radio::NodeSettings& settings) const {
        // Slots 1 to 7 are tried. A slot active on the node stays taken even if an earlier change
        // removes it: with slot 1 active but to be removed and slot 2 free, the answer is 2.
        for (std::int64_t i = 1; i < 8; ++i) {
            bool taken = std::any_of(settings.channels.begin(), settings.channels.end(), [&](const auto& channel) {
                return channel.index == i && channel.role != meshtastic::Channel_Role::DISABLED;
            });
            if (auto it = final_role.find(i); it != final_role.end() && it->second != disabled) taken = true;
            if (!taken) return i;
        }
        // No slot is free. Since -1 equals no index above 0, the caller then uses "--ch-enable"
        // rather than "--ch-add".
        return -1;
    }
};

// Compares the wanted channel with what the node holds, not with the outcome of earlier changes. A
// wanted role of DISABLED leaves its line to add_removals; otherwise one line may bring the slot
// into use and another sets the members that differ.
void add_channel_lines(Lines& out, const Json& wanted, const radio::NodeSettings& settings) {
    const auto index = channel_index(wanted);
    const Json current = current_channel(settings, index);
    const auto new_role = role_text(wanted), current_role = role_text(current);
    if (new_role == disabled) {
        out.final_role[index] = new_role;
        if (current_role != disabled) out.removed.insert(index);
        return;
    }
    const bool adding = current_role == disabled;
    const Json& new_settings = object_member(wanted, "settings");
    const Json& current_settings = object_member(current, "settings");
    // "--ch-add" takes the first free slot above the primary; a channel meant for a slot above
    // another free one is enabled where it belongs and named with "--ch-set".
    const bool added_in_place = adding && index > 0 && out.first_free(settings) == index;
    // With slots 0 and 1 in use, a new channel for slot 2 gets "--ch-add", while one for slot 4
    // gets "--ch-enable --ch-index 4", because "--ch-add" would put it into slot 2.
    if (added_in_place) {
        const Json* name = member(new_settings, "name");
        out.line("--ch-add " + shell_quote(name && name->is_string() ? name->get_ref<const std::string&>() : ""));
    } else if (adding) {
        out.line("--ch-enable --ch-index " + std::to_string(index));
    }

    std::vector<std::string> args;
    for (const char* key : {"name", "psk", "uplinkEnabled", "downlinkEnabled"}) {
        const Json* v_new = member(new_settings, key);
        const Json* v_cur = member(current_settings, key);
        if (!v_new && !v_cur) continue;
        if (v_new && v_cur && exactly_equal(*v_new, *v_cur)) continue;
        // "--ch-add" has already given the name, so repeating it would be redundant.
        if (added_in_place && std::string_view(key) == "name") continue;
        const auto snake = camel_to_snake(key);
        args.push_back("--ch-set " + snake + " " + render_set_value(snake, v_new ? *v_new : Json(nullptr)));
    }
    const Json* p_new = member(object_member(new_settings, "moduleSettings"), "positionPrecision");
    const Json* p_cur = member(object_member(current_settings, "moduleSettings"), "positionPrecision");
    // The precision lies one level deeper than the members above, so the loop does not reach it.
    // Being present on one side only counts as a difference: if the node holds 13 and the wanted
    // channel has none, 0 is written.
    if ((p_new != nullptr) != (p_cur != nullptr) || (p_new && p_cur && !exactly_equal(*p_new, *p_cur)))
        args.push_back("--ch-set module_settings.position_precision " + shell_quote(p_new ? p_new->dump() : "0"));
    // Recorded only after first_free was asked; set earlier, this slot would count as taken by its
    // own change and "--ch-add" would not be chosen.
    out.final_role[index] = new_role;
    // A channel that matches the node, or a new one that needs nothing beyond its name, gets no
    // "--ch-set" line.
    if (args.empty()) return;
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    // All members share one command, so a single "--ch-index" names the slot for every one of
    // them.
    out.line(joined + "--ch-index " + std::to_string(index));
}

// Removals last and from the highest index down: "--ch-del" moves every later channel one slot
// down, so an earlier deletion would shift the indices of the later lines. A slot below a channel
// that stays is only disabled, so that channel keeps its index.
void add_removals(Lines& out, const radio::NodeSettings& settings) {
    // The picture after all other lines have run: the node's roles first, then the final roles
    // from the changes laid over them.
    std::map<std::int64_t, bool> active;
    for (const auto& channel : settings.channels)
        active[channel.index] = channel.role != meshtastic::Channel_Role::DISABLED;
    for (const auto& [index, role] : out.final_role) active[index] = role != disabled;
    for (auto it = out.removed.rbegin(); it != out.removed.rend(); ++it) {
        const auto index = *it;
        // Enabled again by a later change: that change's lines already hold what the slot becomes.
        if (active[index]) continue;
        // upper_bound starts at the next higher index, so the slot itself is not counted. With 0
        // to 3 in use and 1 and 3 going, 3 gets "--ch-del" as nothing stays above it, and 1 gets
        // "--ch-disable" because 2 stays.
        const bool stays_above = std::any_of(active.upper_bound(index), active.end(), [](const auto& e) { return e.second; });
        out.line(fmt::format("{} --ch-index {}", stays_above ? "--ch-disable" : "--ch-del", index));
    }
}

// Each field has its own option, so owner changes become separate lines instead of "--set" pairs.
// A branch needs both the field name and the JSON type to match; otherwise nothing is added.
void add_owner_line(Lines& out, const change::Owner& owner, const radio::NodeSettings& settings) {
    const auto field = camel_to_snake(owner.field);
    const auto& v = owner.value;
    if (field == "long_name" && v.is_string()) {
        out.line("--set-owner " + shell_quote(v.get_ref<const std::string&>()));
    } else if (field == "short_name" && v.is_string()) {
        out.line("--set-owner-short " + shell_quote(v.get_ref<const std::string&>()));
    } else if (field == "is_licensed" && v.is_boolean()) {
        // Both options take a long name, so the licensed flag travels with the name the node holds
        // now; the name is empty when the owner is unknown.
        const std::string long_name = settings.owner ? settings.owner->long_name : std::string();
        out.line((v.get<bool>() ? "--set-ham " : "--set-owner ") + shell_quote(long_name));
    } else if (field == "is_unmessagable" && v.is_boolean()) {
        out.line(std::string("--set-is-unmessageable ") + (v.get<bool>() ? "true" : "false"));
    }
}

// An empty result from set_args_for_field is the sign that no "--set" can express the value. The
// note starts with # so that a shell skips it when the lines are pasted together.
void add_field(Lines& out, const std::string& section, const std::string& field, const Json& value) {
    auto args = set_args_for_field(section, field, value);
    if (args.empty()) {
        out.notes.push_back(fmt::format("# {}.{} can't be set with --set; use --configure with a YAML file",
                                        camel_to_snake(section), camel_to_snake(field)));
        return;
    }
    out.set.insert(out.set.end(), args.begin(), args.end());
}

// A whole section replaces the node's one, so the members the node holds and the value leaves
// out go back to their defaults: the lines name them too, or they would keep the node's values.
void add_section(Lines& out, const std::string& section, const Json& value, const Json& current) {
    if (!value.is_object()) return;
    Json whole = value;
    const auto snake = camel_to_snake(section);
    // If the node holds members a and b and the value names only a, b joins with its schema
    // default, so both are written. A member without a known default stays out, and members the
    // value names are never overwritten.
    if (current.is_object())
        for (auto it = current.begin(); it != current.end(); ++it)
            if (!whole.contains(it.key()))
                if (auto zero = script::default_member(snake, it.key())) whole[it.key()] = std::move(*zero);
    // nlohmann keeps an object's members in byte order of their names.
    for (auto it = whole.begin(); it != whole.end(); ++it) {
        auto args = set_args_for_field(section, it.key(), it.value());
        out.set.insert(out.set.end(), args.begin(), args.end());
    }
}

}  // namespace

// `field` must already be in snake case: "adminKey" would match none of the key names and lose its
// prefix. Both callers convert the name first.
std::string render_set_value(std::string_view field, const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "0";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.dump();
    case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        // The prefix goes in before quoting, so it is part of the same shell word. Base64 letters,
        // digits, +, / and = need no quotes, and neither does the colon.
        if (field == "psk" || field == "admin_key" || field == "public_key" || field == "private_key")
            return shell_quote("base64:" + text);
        return shell_quote(text);
    }
    default: return shell_quote(value.dump());
    }
}

std::vector<std::string> set_args_for_field(std::string_view section, std::string_view field, const Json& value) {
    const auto name = camel_to_snake(field);
    const auto key = shell_quote(camel_to_snake(section) + "." + name);
    // An empty result means "cannot be set this way" and add_field relies on that, so a settable
    // value has to give at least one entry. An empty list does: it gives the clearing entry.
    if (name == "available_pins" || name == "broadcast_targets" || value.is_object()) return {};
    std::vector<std::string> out;
    if (value.is_array()) {
        // The list [3,5] becomes three entries for the same key with the values 0, 3 and 5. The 0
        // must come first, or it would clear the elements just set.
        out.push_back("--set " + key + " 0");
        for (const auto& element : value) out.push_back("--set " + key + " " + render_set_value(name, element));
        return out;
    }
    out.push_back("--set " + key + " " + render_set_value(name, value));
    return out;
}

std::vector<std::string> cli_lines_for_changes(const std::vector<changes::Change>& changes,
                                               const radio::NodeSettings& settings, bool remote,
                                               std::optional<std::uint32_t> dest) {
    Lines out;
    // The destination is dropped unless `remote`, so a command for the connected radio carries no
    // "--dest" even if a number was given.
    out.head = "meshtastic" + dest_suffix(remote ? dest : std::nullopt);
    for (const auto& c : changes) {
        // The branches are chosen by type at compile time. A new kind of change needs its own
        // branch, because the final else writes "--remove-position" for every kind not named
        // before it.
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, change::Config> || std::is_same_v<T, change::Module>) {
                    add_field(out, v.section, v.field, v.value);
                } else if constexpr (std::is_same_v<T, change::ConfigSection>) {
                    add_section(out, v.section, v.value,
                                script::config_section_json(settings.config, camel_to_snake(v.section)));
                } else if constexpr (std::is_same_v<T, change::ModuleSection>) {
                    add_section(out, v.section, v.value,
                                script::module_section_json(settings.module_config, camel_to_snake(v.section)));
                } else if constexpr (std::is_same_v<T, change::Owner>) {
                    add_owner_line(out, v, settings);
                } else if constexpr (std::is_same_v<T, change::Channel>) {
                    add_channel_lines(out, v.channel, settings);
                } else if constexpr (std::is_same_v<T, change::CannedMessages>) {
                    out.line("--set-canned-message " + shell_quote(v.value));
                } else if constexpr (std::is_same_v<T, change::Ringtone>) {
                    out.line("--set-ringtone " + shell_quote(v.value));
                } else if constexpr (std::is_same_v<T, change::FixedPosition>) {
                    // Latitude and longitude avoid exponents, so 0.0000001 is written out in full.
                    // All three options share one line and thus set one position.
                    out.line(fmt::format("--setlat {} --setlon {} --setalt {}", decimal_text(v.lat), decimal_text(v.lon), v.alt));
                } else {
                    out.line("--remove-position");
                }
            },
            c);
    }
    // Must run after the loop: a later change can enable a slot again or keep a higher one, and
    // either alters which removal is written.
    add_removals(out, settings);

    std::vector<std::string> result;
    // Without any entry the line would be the bare head, a command with nothing to do, so it is
    // left out.
    if (!out.set.empty()) {
        std::string line = out.head;
        for (const auto& entry : out.set) line += " " + entry;
        result.push_back(std::move(line));
    }
    result.insert(result.end(), out.lines.begin(), out.lines.end());
    result.insert(result.end(), out.notes.begin(), out.notes.end());
    return result;
}

}  // namespace zorvi::commands
