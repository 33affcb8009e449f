#pragma once

// Stand-in for the script engine: it holds what the window's close hook, the tray and the
// forwarding of mesh notifications read of it, behind one lock, until its owning module replaces
// it (swap the alias in handles.hpp).

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "meshtastic/node.codec.hpp"

namespace zorvi::app::placeholder {

// A service's notification callback: a kind and its data.
using Notifier = std::function<void(std::string_view kind, const nlohmann::json& data)>;

// Who a node trigger names: a node number, or a long or short name.
using NodeRef = std::variant<std::uint32_t, std::string>;

struct Trigger {
    enum class Kind { message, new_node, node_appears, other };
    Kind kind = Kind::other;
    std::optional<NodeRef> node;  // node_appears only
};

struct RunningScript {
    bool background = false;
    std::vector<Trigger> handlers;  // one per handler, in script order
};

// A copy of the running scripts by id, taken under the engine's lock.
using RunningScripts = std::map<std::string, RunningScript>;

// One handler started, as the stand-in keeps it for whoever asks.
struct Firing {
    std::string script;
    std::size_t handler = 0;
    nlohmann::json vars;
};

// The script engine as far as the window and the mesh forwarding use it: the running scripts with
// their triggers, the node last-heard table and the start time.
class Engine {
public:
    explicit Engine(Notifier notifier = {}, std::int64_t start_time = 0);

    std::int64_t start_time() const noexcept { return start_time_; }
    bool background_script_running() const;
    void stop_all_scripts();
    RunningScripts running_scripts() const;
    // Stores `last_heard` for the node; the value it replaces, none for a node new to the table.
    std::optional<std::int64_t> note_node_heard(std::uint32_t num, std::int64_t last_heard);
    // Starts one run of a handler; the stand-in records it.
    void fire_handler(const std::string& script, std::size_t handler, nlohmann::json vars);

    // Until the engine's own start lands: a script counts as running from here.
    void mark_running(std::string id, RunningScript script);
    std::vector<Firing> firings() const;
    unsigned stops() const;

private:
    Notifier notifier_;
    std::int64_t start_time_;
    mutable std::mutex mutex_;
    RunningScripts running_;
    std::map<std::uint32_t, std::int64_t> last_heard_;
    std::vector<Firing> firings_;
    unsigned stops_ = 0;
};

// One incoming message against the copy of the running scripts: fires every message handler.
void dispatch_mesh_event(Engine& engine, const RunningScripts& scripts, const nlohmann::json& message);

// node (long name, else the "!" id), node_id, battery.
nlohmann::json node_event_vars(std::uint32_t num, const nlohmann::json* info);

// A number matches the node number; a name the long or short name, ignoring ASCII case.
bool node_selector_matches(const NodeRef& ref, std::uint32_t num, const nlohmann::json* info);

}  // namespace zorvi::app::placeholder
