/*
 * Keeps in memory what a script engine would be asked about, without running a script: which
 * scripts count as running, when nodes were last heard, which handlers fired and how often
 * everything was stopped. The methods that touch these records take the engine's mutex themselves.
 * Forwarding a message works on a copy from running_scripts: dispatch_mesh_event walks it and
 * calls fire_handler, which locks again for each firing. The free functions work on a node's info
 * JSON and need no lock.
 */
#include "app/dispatch/standins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "logging/log.hpp"

namespace zorvi::app::placeholder {
namespace {

// Folds A to Z alone, whatever the locale; other bytes, such as those of an accented UTF-8 letter,
// must be equal. The size check comes first because std::equal would otherwise read past a shorter
// b.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Null info, a missing or wrongly typed "user" and a missing or non-text value all give the empty
// string, so callers have a single case to test.
std::string user_text(const nlohmann::json* info, const char* key) {
    if (!info || !info->is_object()) return {};
    auto user = info->find("user");
    if (user == info->end() || !user->is_object()) return {};
    auto v = user->find(key);
    return v != user->end() && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

Engine::Engine(Notifier notifier, std::int64_t start_time) : notifier_(std::move(notifier)), start_time_(start_time) {}

bool Engine::background_script_running() const {
    std::lock_guard lock(mutex_);
    return std::any_of(running_.begin(), running_.end(), [](const auto& entry) { return entry.second.background; });
}

void Engine::stop_all_scripts() {
    std::size_t stopped = 0;
    {
        // The inner block frees the lock before the log line is written. stops_ counts calls, so
        // it grows even when no script was running.
        std::lock_guard lock(mutex_);
        stopped = running_.size();
        running_.clear();
        ++stops_;
    }
    log::info(log::app, "stopped every running script ({})", stopped);
}

RunningScripts Engine::running_scripts() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<std::int64_t> Engine::note_node_heard(std::uint32_t num, std::int64_t last_heard) {
    std::lock_guard lock(mutex_);
    // Node 7 first heard at 100 is stored and gives nullopt; heard again at 160 it gives 100 and
    // keeps 160. Times are not compared, so an older one replaces a newer one too.
    auto [it, added] = last_heard_.try_emplace(num, last_heard);
    if (added) return std::nullopt;
    return std::exchange(it->second, last_heard);
}

void Engine::fire_handler(const std::string& script, std::size_t handler, nlohmann::json vars) {
    // Handlers are numbered from one in the log but from zero in the record: index 0 is logged as
    // "handler 1".
    log::info(log::app, "{}: handler {} fired", script, handler + 1);
    std::lock_guard lock(mutex_);
    firings_.push_back(Firing{script, handler, std::move(vars)});
}

void Engine::mark_running(std::string id, RunningScript script) {
    std::lock_guard lock(mutex_);
    // Marking an id that is already there replaces its script.
    running_.insert_or_assign(std::move(id), std::move(script));
}

std::vector<Firing> Engine::firings() const {
    std::lock_guard lock(mutex_);
    return firings_;
}

unsigned Engine::stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
}

void dispatch_mesh_event(Engine& engine, const RunningScripts& scripts, const nlohmann::json& message) {
    // The mutex is not recursive and fire_handler takes it, so this loop must run without it; that
    // is why it is given a copy. Each firing gets its own copy of the message.
    for (const auto& [id, script] : scripts)
        for (std::size_t i = 0; i < script.handlers.size(); ++i)
            if (script.handlers[i].kind == Trigger::Kind::message) engine.fire_handler(id, i, message);
}

nlohmann::json node_event_vars(std::uint32_t num, const nlohmann::json* info) {
    // Padded to eight lower-case hex digits: 0xa1b2 becomes "!0000a1b2".
    const std::string id = fmt::format("!{:08x}", num);
    std::string name = user_text(info, "longName");
    nlohmann::json battery = nullptr;
    if (info && info->is_object()) {
        auto metrics = info->find("deviceMetrics");
        if (metrics != info->end() && metrics->is_object()) {
            auto level = metrics->find("batteryLevel");
            // Stays null unless the level is a number, so the variable exists for a node without
            // metrics.
            if (level != metrics->end() && level->is_number()) battery = *level;
        }
    }
    return {{"node", name.empty() ? id : name}, {"node_id", id}, {"battery", battery}};
}

bool node_selector_matches(const NodeRef& ref, std::uint32_t num, const nlohmann::json* info) {
    // A number is compared without looking at `info`, so it matches a node nothing else is known
    // about.
    if (const auto* n = std::get_if<std::uint32_t>(&ref)) return *n == num;
    const auto& name = std::get<std::string>(ref);
    for (const char* key : {"longName", "shortName"}) {
        auto text = user_text(info, key);
        // A missing name reads as empty and is skipped; otherwise an empty selector would match a
        // node without names.
        if (!text.empty() && ascii_iequal(text, name)) return true;
    }
    return false;
}

}  // namespace zorvi::app::placeholder
