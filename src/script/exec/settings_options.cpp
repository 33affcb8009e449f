/*
 * Turns the settings options of a command line into a list of changes, then sends that list or, in
 * a dry run, prints what it would do. collect_settings_changes gathers the changes from position,
 * owner, message, --set and file options, and commit_changes takes the finished list, so an error
 * while collecting leaves none of it sent. Both work from the settings held in the Frame, which
 * nothing here updates: a value is edited or compared as it was read, not as an earlier option of
 * the line would leave it. Setting the clock, printing values and asking for a confirmation are
 * separate steps beside that path.
 */
#include "script/exec/settings_options.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unistd.h>

#include "backup/age.hpp"
#include "backup/restore_plan.hpp"
#include "backup/settings_import.hpp"
#include "changes/transaction.hpp"
#include "commands/change_commands.hpp"
#include "commands/command_lines.hpp"
#include "meshtastic/json.hpp"
#include "radio/radio.hpp"
#include "runtime/runtime.hpp"
#include "script/schema/integer_parse.hpp"
#include "script/schema/names.hpp"
#include "script/schema/setting_path.hpp"
#include "script/schema/setting_schema.hpp"
#include "script/schema/setting_value.hpp"
#include "util/unique_fd.hpp"

namespace zorvi::script {

namespace {

using Json = changes::Json;
using Payload = meshtastic::AdminMessage::PayloadVariant;
namespace change = changes::change;

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx: "né" is
// three bytes but counts as 2.
std::size_t unicode_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The separator goes in only once the output holds text, so empty parts at the front leave no
// separator behind: "", "a", "b" with "." gives "a.b".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

// Blocks its thread while reading, so the coroutine below runs it through run_blocking. The
// descriptor is closed on each return by its owner, and errno is passed on before another call can
// overwrite it.
Result<std::vector<std::byte>> read_whole_file(const std::string& path) {
    const auto failed = [&path](int error) {
        return fail(fmt::format("Couldn't read {}: {}", path, std::strerror(error)));
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return failed(errno);
    std::vector<std::byte> out;
    std::byte buffer[65536];
    for (;;) {
        const auto n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) return out;
        // Tested before the bytes are appended, so the buffer never holds more than the limit,
        // even for a path that has no fixed size, such as a pipe.
        if (out.size() + static_cast<std::size_t>(n) > backup::settings_file_limit)
            return fail(fmt::format("Couldn't read {}: it's larger than 16 MiB", path));
        out.insert(out.end(), buffer, buffer + n);
    }
}

// The position change of the line, if any; a coordinate off the globe is refused here, since
// the radio would store it saturated.
Status collect_position(const ParsedArgs& args, const Frame& frame, std::vector<changes::Change>& out) {
    // Removal wins: coordinates given on the same line are then not even parsed.
    if (args.contains("remove_position")) {
        out.emplace_back(change::RemoveFixedPosition{});
        return {};
    }
    if (!args.contains("setlat") && !args.contains("setlon") && !args.contains("setalt")) return {};
    std::optional<meshtastic::Position> own;
    // A coordinate that isn't typed is filled in from the node's last known position, so changing
    // the altitude alone keeps latitude and longitude. Without a known position the defaults of
    // FixedPosition stay.
    if (auto it = frame.first_snapshot.nodes.find(frame.own_node); it != frame.first_snapshot.nodes.end())
        own = it->second.position;

    change::FixedPosition p;
    auto lat = args.number("setlat");
    if (!lat) return fail(lat.error());
    auto lon = args.number("setlon");
    if (!lon) return fail(lon.error());
    auto alt = args.number("setalt");
    if (!alt) return fail(alt.error());

    // The node holds degrees as integers in units of 1e-7: 525200000 becomes 52.52.
    if (*lat) p.lat = **lat;
    else if (own && own->latitude_i) p.lat = *own->latitude_i * 1e-7;
    if (*lon) p.lon = **lon;
    else if (own && own->longitude_i) p.lon = *own->longitude_i * 1e-7;
    if (*alt) {
        const double a = **alt;
        // NaN has to be caught first: clamp would hand it through, and converting it to an integer
        // is undefined. Other values are clamped to the 32-bit range and lose their fraction, so
        // 12.9 becomes 12.
        if (std::isnan(a)) p.alt = 0;
        else p.alt = static_cast<std::int32_t>(std::clamp(a, -2147483648.0, 2147483647.0));
    } else if (own && own->altitude) {
        p.alt = *own->altitude;
    }
    // Only a typed coordinate is checked; one taken from the node's own position is passed on as
    // it is. The bounds themselves are allowed.
    if (*lat && !std::isnan(p.lat) && !(p.lat >= -90 && p.lat <= 90))
        return fail("--setlat must be a latitude from -90 to 90");
    if (*lon && !std::isnan(p.lon) && !(p.lon >= -180 && p.lon <= 180))
        return fail("--setlon must be a longitude from -180 to 180");
    out.emplace_back(p);
    return {};
}

// The member `name` of `object`, made an object first when it is missing or is something else.
Json& object_member(Json& object, const std::string& name) {
    auto& slot = object[name];
    if (!slot.is_object()) slot = Json::object();
    return slot;
}

// Collects the edits of all --set options before any change is made from them, so that several
// options on one section build on each other instead of each starting from the radio's values.
struct SectionEdits {
    // By (scope, section): the section's JSON as edited so far.
    std::map<std::pair<std::string, std::string>, Json> sections;
    // Scope, section and top-level field of each edit. Being a set, it yields one change per field
    // however many options touched it, in sorted order rather than the order typed.
    std::set<std::tuple<std::string, std::string, std::string>> touched;
};

// Applies one path and value to the section's JSON: resolves the path, loads the section on first
// use, walks to the object that holds the last path part and writes there. On an error the caller
// drops all the edits, so a half-prepared section does no harm.
Status apply_set(const Frame& frame, SectionEdits& edits, const std::string& path, const std::string& value) {
    auto field = resolve_setting_path(path);
    if (!field) {
        const auto dot = path.find('.');
        const std::string typed_section = path.substr(0, dot);
        // The section name decides which error is given: no known paths means the section itself
        // is wrong, otherwise the user gets the list of what it offers. For "lora.foo.bar" the
        // message names section "lora" and attribute "foo.bar".
        const auto choices = section_setting_paths(camel_to_snake(typed_section));
        if (choices.empty())
            return fail(fmt::format("{} isn't a setting (sections are like lora, device, mqtt, telemetry)", path));
        auto parts = split_setting_path(path);
        std::vector<std::string> rest(parts.begin() + 1, parts.end());
        return fail(fmt::format("{} does not have an attribute {}. Choices are: {}", typed_section, joined(rest, "."),
                                joined(choices, ", ")));
    }
    // Counted in characters, not bytes. An empty value is refused too.
    if (field->path.back() == "wifi_psk" && unicode_length(value) < 8)
        return fail("network.wifi_psk must be 8 or more characters");

    const bool module = field->scope == SettingScope::Module;
    auto key = std::make_pair(std::string(module ? "module" : "config"), field->section);
    // Filled from the snapshot only when the key is new; loading it again would wipe out the edits
    // of earlier options.
    auto [it, added] = edits.sections.try_emplace(key);
    if (added)
        it->second = module ? module_section_json(frame.settings.module_config, field->section)
                            : config_section_json(frame.settings.config, field->section);
    if (!it->second.is_object()) it->second = Json::object();

    Json* target = &it->second;
    // Stops one part short of the end, creating objects on the way. A path of a single part leaves
    // the target at the section itself.
    for (std::size_t i = 0; i + 1 < field->path.size(); ++i)
        target = &object_member(*target, snake_to_camel(field->path[i]));
    const auto member = snake_to_camel(field->path.back());

    if (!field->repeated) {
        auto v = value_for_field(*field, value);
        if (!v) return fail(v.error());
        (*target)[member] = std::move(*v);
    } else {
        // A repeated field takes one element per option: the number 0 empties the list, and
        // another value is added to what is there.
        const auto typed = parse_setting_value(value);
        if (const auto* n = std::get_if<std::int64_t>(&typed); n && *n == 0) {
            (*target)[member] = Json::array();
        } else {
            auto element = value_for_field(*field, value);
            if (!element) return fail(element.error());
            Json list = Json::array();
            if (auto found = target->find(member); found != target->end() && found->is_array()) list = *found;
            Json kept = Json::array();
            // Zeros and empty strings in the list are dropped as unused places, and a value
            // already present isn't added twice: [0, 5] with 7 becomes [5, 7], and with 5 it
            // becomes [5].
            for (auto& e : list)
                if (!(e.is_number() && e == 0) && !(e.is_string() && e.get_ref<const std::string&>().empty()))
                    kept.push_back(std::move(e));
            bool present = false;
            for (const auto& e : kept) present = present || e == *element;
            if (!present) kept.push_back(std::move(*element));
            (*target)[member] = std::move(kept);
        }
    }
    // Recorded by the first path part, since a change carries a whole top-level field. An edit
    // deep inside it therefore goes out together with its untouched neighbours.
    edits.touched.emplace(key.first, key.second, field->path.front());
    return {};
}

// Runs in two passes: first every option is applied to the shared edits, then one change is made
// per touched field with its final value. Fields of "config" come before those of "module", as the
// set sorts by scope first.
Status collect_sets(const ParsedArgs& args, const Frame& frame, std::vector<changes::Change>& out) {
    SectionEdits edits;
    for (const auto& pair : args.all("set")) {
        if (pair.size() < 2) continue;
        if (auto done = apply_set(frame, edits, pair[0], pair[1]); !done) return done;
    }
    for (const auto& [scope, section, field] : edits.touched) {
        const Json& object = edits.sections.at({scope, section});
        const auto name = snake_to_camel(field);
        Json value = object.contains(name) ? object.at(name) : Json(nullptr);
        if (scope == "config") out.emplace_back(change::Config{section, field, std::move(value)});
        else out.emplace_back(change::Module{section, field, std::move(value)});
    }
    return {};
}

// Makes the changes that a settings file asks for, given the node's settings in the snapshot. The
// age header is looked for before the import, so an encrypted file gets advice on decrypting
// instead of a parse error.
Result<std::vector<changes::Change>> plan_file(std::span<const std::byte> bytes, const std::string& path,
                                               const Frame& frame) {
    const auto marker = backup::age_version_line;
    // The size test must come first, or memcmp would read past the end of a short file.
    if (bytes.size() >= marker.size() &&
        std::memcmp(bytes.data(), marker.data(), marker.size()) == 0)
        return fail(fmt::format("{} is encrypted: decrypt it first (age -d), or restore it from Radio settings "
                                "\u203a Backup & restore",
                                path));
    auto profile = backup::import_settings_file(bytes, std::nullopt);
    if (!profile) return fail(profile.error());
    return backup::restore_changes(*profile, node_settings_of(frame.settings));
}

}  // namespace

// Names the flags set in the value, in the order of the table. One shared bit is enough for a
// match, and an entry without bits is never named. With a=1, b=2 and c=4, the value 5 gives a and
// c.
std::vector<std::string> flag_names(const EnumValues& flags, std::int64_t value) {
    std::vector<std::string> out;
    for (const auto& [name, bits] : flags)
        if (bits != 0 && (static_cast<std::int64_t>(bits) & value) != 0) out.push_back(name);
    return out;
}

radio::NodeSettings node_settings_of(const SettingsLists& lists) {
    return radio::NodeSettings{lists.config, lists.module_config, lists.channels, lists.owner};
}

// Sends its request by itself rather than adding to the list of changes.
asio::awaitable<Status> run_set_time(const ExecContext& context, const ParsedArgs& args, const Frame& frame) {
    if (!args.contains("set_time")) co_return Status{};
    // Zero stands for "use the computer's clock". A missing value, an explicit 0 and a word that
    // doesn't parse as a 32-bit number all end up there.
    std::uint32_t time = 0;
    if (auto given = parse_integer<std::uint32_t>(args.value("set_time").value_or("0")); given && *given != 0)
        time = *given;
    if (time == 0) {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        if (seconds < 0) co_return fail("The computer's clock reads before 1970, so there is no time to send");
        time = static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
    }
    if (context.dry_run) {
        did_line(context.output, fmt::format("Would set the clock to {}", time));
        co_return Status{};
    }
    Payload payload;
    payload.set_set_time_only(time);
    auto sent = co_await context.session->admin_request(frame.remote, std::move(payload), false);
    if (!sent) co_return fail(sent.error());
    did_line(context.output, "Set the radio's clock");
    co_return Status{};
}

// Builds the whole list without sending anything; it may still print warnings or the current
// position fields. The first error drops what was gathered. Changes stand in the order of the
// blocks below, not in the order typed, with the files last.
asio::awaitable<Result<std::vector<changes::Change>>> collect_settings_changes(const ExecContext& context,
                                                                              const ParsedArgs& args,
                                                                              const Frame& frame) {
    std::vector<changes::Change> out;
    if (auto done = collect_position(args, frame, out); !done) co_return fail(done.error());
    if (auto text = args.value("set_owner"); args.contains("set_owner"))
        out.emplace_back(change::Owner{"long_name", text.value_or("")});
    if (auto text = args.value("set_owner_short"); args.contains("set_owner_short")) {
        // Cut to four characters as the Meshtastic command line does; what is still too long in
        // bytes is refused before anything is sent.
        std::string name = text.value_or("");
        // Cuts at the first byte of the fifth character, so a multi-byte character is never split:
        // "Zoë42" stops at byte 5 and becomes "Zoë4", which is four characters in five bytes.
        if (unicode_length(name) > 4) {
            std::size_t end = 0;
            for (int kept = 0; end < name.size(); ++end)
                if ((static_cast<unsigned char>(name[end]) & 0xC0) != 0x80 && kept++ == 4) break;
            name.resize(end);
            warn_line(context.output, fmt::format("A short name holds at most 4 characters; using {}", name));
        }
        out.emplace_back(change::Owner{"short_name", std::move(name)});
    }
    if (args.contains("set_is_unmessageable")) {
        // Only true or the number 1 turns it on; a missing word or anything else turns it off.
        const auto typed = parse_setting_value(args.value("set_is_unmessageable").value_or(""));
        bool on = false;
        if (const auto* b = std::get_if<bool>(&typed)) on = *b;
        else if (const auto* n = std::get_if<std::int64_t>(&typed)) on = *n == 1;
        out.emplace_back(change::Owner{"is_unmessagable", on});
    }
    if (args.contains("set_canned_message"))
        out.emplace_back(change::CannedMessages{args.value("set_canned_message").value_or("")});
    if (args.contains("set_ringtone"))
        out.emplace_back(change::Ringtone{args.value("set_ringtone").value_or("")});

    // With names this is a write, without them a read that prints the fields now set and adds no
    // change. When the option is repeated, the last one counts.
    if (args.contains("pos_fields")) {
        const auto& names = args.all("pos_fields").back();
        auto field = resolve_setting_path("position.position_flags");
        if (!field) co_return fail("position.position_flags isn't a setting");
        if (!names.empty()) {
            // The names are joined with commas into one value, so they replace the current flags
            // as a whole rather than adding to them.
            auto value = value_for_field(*field, joined(names, ","));
            if (!value) co_return fail(value.error());
            out.emplace_back(change::Config{"position", "position_flags", std::move(*value)});
        } else {
            const auto position = config_section_json(frame.settings.config, "position");
            // Stays 0 when the section has no such member or it isn't an integer, which prints
            // "none".
            std::int64_t bits = 0;
            if (auto it = position.find("positionFlags"); it != position.end() && it->is_number_integer())
                bits = it->get<std::int64_t>();
            const auto set = flag_names(field->flags.value_or(EnumValues{}), bits);
            did_line(context.output, fmt::format("Position fields: {}", set.empty() ? "none" : joined(set, " ")));
        }
    }
    // The call sign is stored as the long name. This change is placed after that of set_owner, so
    // a line with both options carries two long names in that order.
    if (args.contains("set_ham")) {
        warn_line(context.output, "Licensed (ham) mode turns encryption OFF for everything this radio sends.");
        out.emplace_back(change::Owner{"long_name", args.value("set_ham").value_or("")});
        out.emplace_back(change::Owner{"is_licensed", true});
    }
    if (auto done = collect_sets(args, frame, out); !done) co_return fail(done.error());

    for (const auto& occurrence : args.all("configure")) {
        for (const auto& path : occurrence) {
            // The path is copied into the closure, which runs away from this coroutine's own
            // thread of control; the file read would otherwise hold up the other tasks of the
            // executor.
            auto read = [path] { return read_whole_file(path); };
            auto bytes = co_await runtime::run_blocking(std::move(read));
            if (!bytes) co_return fail(bytes.error());
            // Each file is planned against the same snapshot, so neither the options above nor an
            // earlier file affect its plan.
            auto plan = plan_file(*bytes, path, frame);
            if (!plan) co_return fail(plan.error());
            out.insert(out.end(), plan->begin(), plan->end());
        }
    }
    co_return out;
}

// Sends the collected changes as one list and reports how many updates were written. An empty list
// returns before the limiter, so it neither waits for a slot nor uses one up. A dry run prints
// equivalent command lines instead and also leaves the limiter alone.
asio::awaitable<Status> commit_changes(const ExecContext& context, const Frame& frame,
                                       std::vector<changes::Change> changes) {
    if (changes.empty()) co_return Status{};
    auto settings = node_settings_of(frame.settings);
    if (context.dry_run) {
        for (const auto& line : commands::cli_lines_for_changes(changes, settings, frame.remote.has_value(), frame.remote))
            did_line(context.output, fmt::format("Would run: {}", line));
        co_return Status{};
    }
    // Only changes for a remote node wait for a send slot; those for the connected radio go ahead
    // at once.
    if (frame.remote) co_await wait_for_send_slot(context);
    auto applying = changes::apply_change_list(context.session, frame.remote, std::move(changes), std::move(settings));
    auto applied = co_await std::move(applying);
    if (!applied) co_return fail(applied.error());
    const auto n = *applied;
    did_line(context.output, fmt::format("Wrote {} settings update{}{}", n, n == 1 ? "" : "s",
                                         frame.remote ? " to " + radio::node_id_text(*frame.remote) : std::string()));
    co_return Status{};
}

// Prints one line per --get from the snapshot, without asking the radio. A path that is just a
// section prints its JSON; a longer one prints a single value. An unknown path ends the run,
// though lines before it have been printed.
Status print_settings(const ExecContext& context, const ParsedArgs& args, const Frame& frame) {
    for (const auto& occurrence : args.all("get")) {
        if (occurrence.empty()) continue;
        const auto& path = occurrence.front();
        const auto parts = split_setting_path(path);
        Json section = config_section_json(frame.settings.config, parts[0]);
        // An empty object means the name matched nothing among the config sections, so the module
        // sections are tried next.
        if (section.is_object() && section.empty())
            section = module_section_json(frame.settings.module_config, parts[0]);
        if (parts.size() == 1) {
            did_line(context.output, fmt::format("{}: {}", path, section.dump()));
            continue;
        }
        auto field = resolve_setting_path(path);
        if (!field) return fail(fmt::format("{} isn't a setting", path));
        const Json* value = &section;
        // Follows the path down and ends with a null pointer as soon as a part is missing or its
        // parent is no object; that leads to the default text below.
        for (const auto& part : field->path) {
            if (!value->is_object()) {
                value = nullptr;
                break;
            }
            auto it = value->find(snake_to_camel(part));
            value = it == value->end() ? nullptr : &*it;
            if (!value) break;
        }
        std::string text;
        if (value && !value->is_null()) {
            text = value->dump();
            // JSON puts strings in quotes, so these are stripped at both ends: "abc" prints as
            // abc. An empty string is nothing but quotes, where the search finds no character and
            // the text stays empty.
            const auto first = text.find_first_not_of('"');
            text = first == std::string::npos ? std::string()
                                              : text.substr(first, text.find_last_not_of('"') - first + 1);
        } else {
            // No value in the JSON is shown as the default of the field's kind; for an enum that
            // is the first name in its table.
            switch (field->kind.type) {
            case FieldKind::Int:
            case FieldKind::Float: text = "0"; break;
            case FieldKind::Bool: text = "False"; break;
            case FieldKind::Enum: text = field->kind.values.empty() ? "" : field->kind.values.front().first; break;
            default: text = field->repeated ? "[]" : ""; break;
            }
        }
        did_line(context.output, fmt::format("{}: {}", path, text));
    }
    return {};
}

// Asks the connected radio for its owner, just to see that it still answers after the changes. The
// content of the reply isn't looked at, and silence or an error gives a warning without failing
// the run. Dry runs, remote nodes and lines without settings keys skip the question.
asio::awaitable<void> confirm_changes(const ExecContext& context, const Frame& frame) {
    if (context.dry_run || frame.remote || frame.settings_keys.empty()) co_return;
    Payload payload;
    payload.set_get_owner_request(true);
    auto asking = bounded_admin_request(*context.session, std::nullopt, std::move(payload), context.confirmation_wait);
    auto answer = co_await std::move(asking);
    if (!answer || !*answer)
        warn_line(context.output, "The radio didn't confirm it got the changes. Check with --get, or try again.");
}

}  // namespace zorvi::script
