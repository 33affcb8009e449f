#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "radio/radio.hpp"
#include "script/engine/templates.hpp"
#include "script/exec/exec_context.hpp"
#include "script/exec/send_limiter.hpp"
#include "script/lang/parsed_script.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {
class Mesh;
}

namespace zorvi::script {

// What a script's command lines may do beyond reading and sending.
struct Perms {
    bool settings = false;
    bool danger = false;
    friend bool operator==(const Perms&, const Perms&) = default;
};

// One saved script.
struct ScriptDef {
    std::string id;
    std::string name;
    std::string source;
    bool enabled = false;
    std::optional<bool> background;
    Perms perms;
    std::uint32_t send_interval_secs = 30;
    std::int64_t updated = 0;
    friend bool operator==(const ScriptDef&, const ScriptDef&) = default;
};

struct ScriptLogLine {
    std::string script;
    std::int64_t time = 0;  // Unix milliseconds
    std::string level;      // "info", "warn", "error" or "did"
    std::string text;
    friend bool operator==(const ScriptLogLine&, const ScriptLogLine&) = default;
};
// {script, time, level, text}, in that order.
nlohmann::ordered_json log_line_json(const ScriptLogLine& line);

// A run in flight on the runtime: cancelled at its next waiting point, and checked between lines.
class RunTask {
public:
    RunTask(asio::any_io_executor executor);
    void cancel();
    bool cancelled() const { return cancelled_->load(); }
    bool finished() const { return finished_->load(); }

private:
    friend class Engine;
    asio::any_io_executor strand_;
    std::shared_ptr<asio::cancellation_signal> signal_;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
};

// The set of handlers with a run in progress; one run per handler at a time.
struct BusyHandlers {
    std::mutex mutex;
    std::set<std::size_t> indices;
};

struct ScriptRun {
    std::vector<std::shared_ptr<RunTask>> handler_tasks;
    std::shared_ptr<const ParsedScript> parsed;
    std::shared_ptr<SendLimiter> limiter;
    std::shared_ptr<BusyHandlers> busy_handlers = std::make_shared<BusyHandlers>();
    std::map<std::size_t, std::int64_t> last_fired;
    std::shared_ptr<RunTask> run_task;
    bool startup_done = false;
    std::int64_t started = 0;
    bool may_change_settings = false;
    bool may_restart = false;
};

struct EngineOptions {
    // Unix milliseconds, 0 before 1970.
    std::function<std::int64_t()> wall_ms;
    LocalClock local;
    // The monotonic clock of waits, the radio wait and the send limit.
    SendClock clock = SendClock::steady();
    std::chrono::milliseconds radio_wait{std::chrono::seconds(60)};
    // Where runs go; the process's scheduler when empty.
    asio::any_io_executor executor;
    // The local minute, day and weekday of a wall-clock time, for the schedules; the computer's
    // time zone when empty.
    std::function<LocalMoment(std::int64_t unix_ms)> local_at;
    // The random number behind a new script's id; a fresh random device draw when empty.
    std::function<std::uint32_t()> random_id;
    // Tests only: told when a load is about to read the file.
    std::function<void()> before_scripts_read;
};

using Notifier = std::function<void(std::string_view kind, const nlohmann::ordered_json& data)>;

// The running scripts as copied under the engine lock: script id and its parsed source.
using RunningScripts = std::vector<std::pair<std::string, std::shared_ptr<const ParsedScript>>>;

// What the timer loop copies of one running script for a tick.
struct LoopEntry {
    std::string id;
    std::shared_ptr<const ParsedScript> parsed;
    std::int64_t started = 0;
    std::map<std::size_t, std::int64_t> last_fired;
};

// The script engine: the saved list, the running scripts, their errors and logs, behind one lock.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    using SessionPtr = std::shared_ptr<radio::Session>;

    static std::shared_ptr<Engine> make(std::shared_ptr<mesh::Mesh> mesh, radio::Radio::SessionWatch::Receiver sessions,
                                        Notifier notifier, EngineOptions options = {});

    void put_scripts(std::vector<ScriptDef> scripts);
    // The list stands in for the saved one: no later load reads scripts.vault over it.
    void put_loaded_scripts(std::vector<ScriptDef> scripts);
    // The saved list in scripts.vault: loaded once per process (enabled scripts resume then),
    // written whole on every change. Loads run one at a time, so each resume happens once.
    Status load_scripts();
    Status save_scripts();
    // Adds or replaces the record by id (a new id when empty), clamps its interval, stamps it, saves.
    Result<ScriptDef> update_scripts(ScriptDef def);
    // Removes every record with `id` and its log lines, then saves.
    Status delete_script(const std::string& id);
    bool scripts_loaded() const;
    std::vector<ScriptDef> copy_script_list() const;

    Status start_script(const std::string& id, bool with_startup);
    void stop_script(const std::string& id);
    void stop_all_scripts();
    void fire_handler(const std::string& id, std::size_t index, EventVars vars);
    bool background_script_running() const;
    bool is_running(const std::string& id) const;

    void emit_script_log(const std::string& id, std::string_view level, std::string text);
    void emit_script_status();
    nlohmann::ordered_json script_status_json() const;
    std::vector<ScriptLogLine> logs(const std::string& id) const;

    // The current session without waiting; none without a radio.
    SessionPtr current_session() const;
    // Node figures read false without a session; time and message conditions need none.
    asio::awaitable<bool> evaluate_condition(const Condition& condition, SessionPtr session, const EventVars& vars);

    RunningScripts running_scripts() const;

    // The timer loop's side: whether the previous tick saw a session (the earlier value is
    // returned), the copies of a tick, and the trigger memory of a handler still running.
    bool exchange_connected(bool connected);
    std::vector<LoopEntry> loop_entries() const;
    void set_last_fired(const std::string& id, std::size_t index, std::int64_t value);
    // The node's last-heard time as last reported; the one it replaces, none for a node new to the engine.
    std::optional<std::int64_t> note_node_heard(std::uint32_t num, std::int64_t last_heard);
    // Wall-clock Unix milliseconds at which the engine was made.
    std::int64_t created() const { return created_; }
    std::int64_t now_ms() const;

    std::shared_ptr<mesh::Mesh> mesh() const { return mesh_; }
    const EngineOptions& options() const { return options_; }

    Engine(std::shared_ptr<mesh::Mesh> mesh, radio::Radio::SessionWatch::Receiver sessions, Notifier notifier,
           EngineOptions options);

private:
    struct Run;
    enum class Outcome { completed, stopped };

    std::shared_ptr<RunTask> spawn(asio::awaitable<void> body, std::shared_ptr<RunTask> task);
    asio::awaitable<void> run_script(std::string id, std::shared_ptr<ScriptRun> record, std::shared_ptr<RunTask> task);
    asio::awaitable<void> run_handler(std::string id, std::size_t index, std::vector<Statement> body, Run run,
                                      std::shared_ptr<BusyHandlers> busy);
    asio::awaitable<Result<Outcome>> run_statements(const std::vector<Statement>& statements, const Run& run);
    static asio::awaitable<Result<Outcome>> guarded(asio::awaitable<Result<Outcome>> body, const RunTask& task);
    asio::awaitable<Result<SessionPtr>> wait_for_session(const Run& run);
    void stop_record(const std::string& id, const std::shared_ptr<ScriptRun>& record);

    std::shared_ptr<mesh::Mesh> mesh_;
    Notifier notifier_;
    EngineOptions options_;
    mutable std::mutex sessions_mutex_;
    radio::Radio::SessionWatch::Receiver sessions_;

    mutable std::mutex mutex_;
    std::vector<ScriptDef> scripts_;
    bool loaded_ = false;
    std::mutex load_mutex_;
    // Held across each change of the list and its save, so the file always ends as the last change left it.
    std::mutex change_mutex_;
    std::map<std::string, std::shared_ptr<ScriptRun>> running_;
    std::map<std::string, std::string> errors_;
    std::map<std::string, std::deque<ScriptLogLine>> logs_;
    bool was_connected_ = false;
    std::map<std::uint32_t, std::int64_t> seen_nodes_;
    std::int64_t created_ = 0;
};

// Upper-cases the first character (Unicode), the rest unchanged.
std::string capitalize_first(std::string_view text);

// Whether `text` contains `part`, both lower-cased (Unicode).
bool contains_lowercased(std::string_view text, std::string_view part);

}  // namespace zorvi::script
