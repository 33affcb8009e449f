/*
 * Reads, checks and writes the list of saved scripts, and holds the engine methods that load,
 * change and delete them. Loading runs from the vault's bytes through a strict JSON reader into
 * `scripts_`, then starts the enabled scripts; changes go into `scripts_` first and then the whole
 * list is written back. The list must be loaded before it can be changed, so an unread file is
 * never overwritten by a shorter list. `load_mutex_` serialises loads, `change_mutex_` serialises
 * changes with their saves, and `mutex_` guards the list itself for short stretches.
 */
#include "script/engine/saved_scripts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>
#include <span>
#include <optional>
#include <set>

#include "mesh/mesh.hpp"
#include "meshtastic/json/rules.hpp"
#include "util/try.hpp"

namespace zorvi::script {
namespace {

using nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
    return meshtastic::json::invalid_type(value, expected);
}

// No conversion takes place: 0, 1 or "true" is refused like any other wrong type.
Result<bool> boolean(const json& value) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::string> text(const json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

// Integers only: a number written with a point or an exponent reads as a float and is refused.
Result<std::uint32_t> u32(const json& value) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, hence the
    // separate branches. 4294967295 passes here, -1 fails in the next branch and 4294967296 in the
    // one after it, each message printing the number in its own type.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && !value.is_number_unsigned())
        return fail(fmt::format("invalid value: integer `{}`, expected u32", value.get<std::int64_t>()));
    if (value.is_number_unsigned())
        return fail(fmt::format("invalid value: integer `{}`, expected u32", value.get<std::uint64_t>()));
    return fail(invalid_type(value, "u32"));
}

Result<std::int64_t> i64(const json& value) {
    if (value.is_number_unsigned()) {
        // The comparison is made in unsigned form, before the cast, so 9223372036854775808 is
        // refused instead of turning negative.
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected i64", value.get<std::uint64_t>()));
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return fail(invalid_type(value, "i64"));
}

}  // namespace

Result<Perms> read_perms(const json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "struct Perms"));
    Perms perms;
    // Each name is paired with the address of the field it fills, so both flags share one check;
    // the first missing or mistyped one ends the read.
    for (auto [name, flag] : {std::pair{"settings", &perms.settings}, std::pair{"danger", &perms.danger}}) {
        auto it = value.find(name);
        if (it == value.end()) return fail(fmt::format("missing field `{}`", name));
        TRY_ASSIGN(v, boolean(*it));
        *flag = v;
    }
    return perms;
}

Result<ScriptDef> read_script_def(const json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "struct ScriptDef"));
    ScriptDef def;
    // The required fields are read first, in this order, which decides the error reported when
    // several are wrong. An empty string is accepted, and update_scripts draws an id for a record
    // whose id is empty.
    for (auto [name, field] : {std::pair{"id", &def.id}, std::pair{"name", &def.name}, std::pair{"source", &def.source}}) {
        auto it = value.find(name);
        if (it == value.end()) return fail(fmt::format("missing field `{}`", name));
        TRY_ASSIGN(v, text(*it));
        *field = std::move(v);
    }
    if (auto it = value.find("enabled"); it != value.end()) {
        TRY_ASSIGN(v, boolean(*it));
        def.enabled = v;
    }
    // Null means the same as a missing key here, since script_def_json writes null for an unset
    // value. The other optional fields refuse null as a wrong type.
    if (auto it = value.find("background"); it != value.end() && !it->is_null()) {
        TRY_ASSIGN(v, boolean(*it));
        def.background = v;
    }
    if (auto it = value.find("perms"); it != value.end()) {
        TRY_ASSIGN(v, read_perms(*it));
        def.perms = v;
    }
    // Any u32 is accepted as it stands; the range of 5 to 3600 is applied in update_scripts, not
    // on reading.
    if (auto it = value.find("sendIntervalSecs"); it != value.end()) {
        TRY_ASSIGN(v, u32(*it));
        def.send_interval_secs = v;
    }
    if (auto it = value.find("updated"); it != value.end()) {
        TRY_ASSIGN(v, i64(*it));
        def.updated = v;
    }
    return def;
}

// Parses the text, then checks repeated keys, the outer array, each record and repeated ids, in
// that order. The list is returned only when every check passes, so callers never get part of it.
Result<std::vector<ScriptDef>> read_script_list(std::string_view text) {
    // nlohmann keeps the last of two equal keys; the stack of seen keys catches them instead.
    std::vector<std::set<std::string>> seen;
    std::optional<std::string> repeated;
    // One set of keys is kept per open object, so the same key in two different objects is no
    // repeat. In {"id":"a","id":"b"} the second "id" fails to insert and is remembered. The
    // callback returns true throughout, so nothing is dropped from the parsed value.
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            seen.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!seen.empty()) seen.pop_back();
        } else if (event == json::parse_event_t::key && !seen.empty()) {
            auto key = parsed.get<std::string>();
            if (!seen.back().insert(key).second && !repeated) repeated = std::move(key);
        }
        return true;
    };
    json list;
    try {
        // The last argument lets the parser throw on bad syntax, and the handler below turns that
        // into an ordinary failure.
        list = json::parse(text, watch, true);
    } catch (const json::parse_error& e) {
        return fail(std::string(e.what()));
    }
    if (repeated) return fail(fmt::format("duplicate field `{}`", *repeated));
    if (!list.is_array()) return fail(invalid_type(list, "a sequence"));
    std::vector<ScriptDef> out;
    out.reserve(list.size());
    std::set<std::string> ids;
    for (const auto& element : list) {
        TRY_ASSIGN(def, read_script_def(element));
        // Every command finds a script by its id; two records under one id would answer differently.
        if (!ids.insert(def.id).second)
            return fail(fmt::format("The saved scripts list the id \"{}\" twice, so none of them was loaded", def.id));
        out.push_back(std::move(def));
    }
    return out;
}

// An ordered_json keeps keys in the order they are set, so the assignments below fix the order in
// the saved file.
nlohmann::ordered_json script_def_json(const ScriptDef& def) {
    nlohmann::ordered_json perms = {{"settings", def.perms.settings}, {"danger", def.perms.danger}};
    nlohmann::ordered_json out;
    out["id"] = def.id;
    out["name"] = def.name;
    out["source"] = def.source;
    out["enabled"] = def.enabled;
    out["background"] = def.background ? nlohmann::ordered_json(*def.background) : nlohmann::ordered_json(nullptr);
    out["perms"] = std::move(perms);
    out["sendIntervalSecs"] = def.send_interval_secs;
    out["updated"] = def.updated;
    return out;
}

// An empty list gives "[]", which read_script_list reads back as an empty list.
std::string write_script_list(const std::vector<ScriptDef>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& def : list) out.push_back(script_def_json(def));
    return out.dump();
}

}  // namespace zorvi::script

namespace zorvi::script {

bool Engine::scripts_loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

// Replaces the list and marks it loaded without reading storage or starting a script; a later
// load_scripts then returns at once. The locks are taken in the same order as in load_scripts,
// `load_mutex_` before `mutex_`, so the two can't deadlock.
void Engine::put_loaded_scripts(std::vector<ScriptDef> scripts) {
    std::lock_guard serial(load_mutex_);
    std::lock_guard lock(mutex_);
    scripts_ = std::move(scripts);
    loaded_ = true;
}

// Succeeds at once if the list is already loaded. Every failure returns before `loaded_` is set,
// so the call can be repeated, for instance once storage has been unlocked.
Status Engine::load_scripts() {
    // Held across the whole load: a second load waits and then finds the list loaded.
    std::lock_guard serial(load_mutex_);
    if (scripts_loaded()) return {};
    if (!mesh_) return fail("Storage isn't available");
    auto vault = mesh_->storage();
    if (!vault) return fail(vault.error());
    if (!(*vault)->status().unlocked) return fail("Storage is locked");
    if (options_.before_scripts_read) options_.before_scripts_read();
    auto bytes = (*vault)->read(scripts_file);
    if (!bytes) return fail(bytes.error());
    std::vector<ScriptDef> list;
    // A successful read without content leaves the list empty and still counts as loaded, so the
    // first script can be saved.
    if (*bytes) {
        auto& plain = **bytes;
        auto read = read_script_list(
            std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
        // Wiped before the result is checked, so the decrypted bytes are cleared when parsing
        // fails too. The parsed records hold their own strings and don't depend on them.
        plain.wipe();
        if (!read) return fail(read.error());
        list = std::move(*read);
    }
    // The ids are copied out because the list is moved away below, and the scripts are started
    // after `mutex_` has been released.
    std::vector<std::string> enabled;
    for (const auto& def : list)
        if (def.enabled) enabled.push_back(def.id);
    {
        std::lock_guard lock(mutex_);
        scripts_ = std::move(list);
        loaded_ = true;
    }
    for (const auto& id : enabled) {
        emit_script_log(id, "info", "Resuming now that Zorvi has started (startup lines aren't run again)");
        // A script that can't start gets an error in its own log and the loop goes on; the load as
        // a whole still succeeds.
        if (auto started = start_script(id, false); !started)
            emit_script_log(id, "error", "Couldn't resume: " + started.error().message());
    }
    return {};
}

// Writes the whole list, not just one record, from a copy taken at the start. The callers in this
// file hold `change_mutex_`, so two changes can't write their lists in the wrong order.
Status Engine::save_scripts() {
    auto list = copy_script_list();
    if (!mesh_) return fail("Storage isn't available");
    auto vault = mesh_->storage();
    if (!vault) return fail(vault.error());
    auto text = write_script_list(list);
    auto written = (*vault)->write(scripts_file, std::as_bytes(std::span(text.data(), text.size())));
    // The text holds every script's source; it goes the way the decrypted bytes go.
    std::fill(text.begin(), text.end(), '\0');
    return written;
}

// Adds or replaces one record, saves the list and returns the record as stored, with its final id,
// interval and time. It neither starts nor stops the script.
Result<ScriptDef> Engine::update_scripts(ScriptDef def) {
    std::lock_guard change(change_mutex_);
    if (!scripts_loaded()) return fail(scripts_not_loaded);
    // An interval of 0 becomes 5 and 86400 becomes 3600. The caller's `updated` is overwritten in
    // the same way by the current time.
    def.send_interval_secs = std::clamp<std::uint32_t>(def.send_interval_secs, 5, 3600);
    def.updated = now_ms();
    {
        // Held from the draw of an id to the insertion, so an id found free is still free when the
        // record goes in.
        std::lock_guard lock(mutex_);
        if (def.id.empty()) {
            // Drawn again on a clash, so a new script never replaces another.
            auto taken = [&](const std::string& id) {
                return std::any_of(scripts_.begin(), scripts_.end(), [&](const ScriptDef& s) { return s.id == id; });
            };
            do {
                std::uint32_t n = 0;
                if (options_.random_id) {
                    n = options_.random_id();
                } else {
                    static thread_local std::random_device device;
                    n = device();
                }
                // Eight padded hex digits keep the ids one length: 47 gives "s0000002f".
                def.id = fmt::format("s{:08x}", n);
            } while (taken(def.id));
        }
        // An id given by the caller but not in the list is appended under that id, not refused.
        auto it = std::find_if(scripts_.begin(), scripts_.end(), [&](const ScriptDef& s) { return s.id == def.id; });
        if (it != scripts_.end())
            *it = def;
        else
            scripts_.push_back(def);
    }
    // Runs after the block has released `mutex_` but still under `change_mutex_`.
    TRY(save_scripts());
    return def;
}

// An unknown id isn't reported as missing: nothing is erased and the list is written again
// unchanged.
Status Engine::delete_script(const std::string& id) {
    std::lock_guard change(change_mutex_);
    if (!scripts_loaded()) return fail(scripts_not_loaded);
    // Stopped before its record and log are removed, and outside `mutex_`.
    stop_script(id);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(scripts_, [&](const ScriptDef& s) { return s.id == id; });
        logs_.erase(id);
    }
    return save_scripts();
}

}  // namespace zorvi::script
