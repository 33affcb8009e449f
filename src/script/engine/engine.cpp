/*
 * Keeps the scripts' run state and carries out their statements as coroutines on the configured
 * executor. Starting a script parses its source and files a record in running_; its startup lines
 * run as one task, and each later event fires a handler as a task of its own. Both kinds go
 * through run_statements inside guarded, which turns exceptions into results. Stopping takes the
 * record out first and then cancels its tasks, which notice through a signal and a flag. The
 * lists, records, errors and logs share mutex_, which is not recursive, so logging and status
 * calls must be made without holding it.
 */
#include "script/engine/engine.hpp"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <charconv>
#include <clocale>
#include <cwctype>
#include <wctype.h>
#include <locale.h>

#include "script/engine/node_lookup.hpp"
#include "script/exec/run_cli_words.hpp"
#include "script/lang/describe.hpp"
#include "script/lang/parse_script.hpp"
#include "script/lang/text.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::script {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t max_log_lines = 500;

std::vector<std::string> describe_triggers(const std::vector<Handler>& handlers) {
    std::vector<std::string> out;
    for (const auto& h : handlers) out.push_back(describe_trigger(h.trigger));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view with) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += with;
        out += parts[i];
    }
    return out;
}

std::optional<std::string> var(const EventVars& vars, const std::string& name) {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
}

// Unicode lower case, character by character, through the C library's UTF-8 tables.
std::wstring wide(std::string_view text) {
    std::wstring out;
    std::mbstate_t state{};
    // Made once and kept for the life of the process. If the locale cannot be made, the text is
    // decoded and lower-cased by the current locale instead.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    // mbrtowc follows the calling thread's locale, so it is switched for this thread alone and put
    // back after the loop.
    locale_t old = utf8 ? uselocale(utf8) : nullptr;
    std::size_t i = 0;
    while (i < text.size()) {
        wchar_t c = 0;
        auto n = std::mbrtowc(&c, text.data() + i, text.size() - i, &state);
        // A zero byte, a broken sequence or a cut-off one is taken as a single character with that
        // byte's value. The decoder state is reset and one byte consumed, so the loop moves on
        // whatever the input.
        if (n == 0 || n == std::size_t(-1) || n == std::size_t(-2)) {
            c = static_cast<unsigned char>(text[i]);
            n = 1;
            state = {};
        }
        out += utf8 ? static_cast<wchar_t>(::towlower_l(c, utf8)) : static_cast<wchar_t>(std::towlower(c));
        i += n;
    }
    if (old) uselocale(old);
    return out;
}

}  // namespace

// Both sides are decoded before the search, so it compares characters and not bytes. An empty part
// is found in any text.
bool contains_lowercased(std::string_view text, std::string_view part) {
    return wide(text).find(wide(part)) != std::wstring::npos;
}

std::string capitalize_first(std::string_view text) {
    if (text.empty()) return {};
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    // Without the UTF-8 locale only a to z can be raised; any other first byte is left as it is.
    if (!utf8) {
        std::string out(text);
        if (out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
        return out;
    }
    locale_t old = uselocale(utf8);
    std::mbstate_t state{};
    wchar_t c = 0;
    auto n = std::mbrtowc(&c, text.data(), text.size(), &state);
    std::string out(text);
    // Text whose first character cannot be decoded is returned unchanged.
    if (n != 0 && n != std::size_t(-1) && n != std::size_t(-2)) {
        char buf[MB_LEN_MAX];
        std::mbstate_t out_state{};
        auto m = std::wcrtomb(buf, static_cast<wchar_t>(::towupper_l(c, utf8)), &out_state);
        // The first character is replaced as a whole, since its upper case may take a different
        // number of bytes. For "élan" n is 2, so "É" is put before "lan".
        if (m != std::size_t(-1)) out = std::string(buf, m) + std::string(text.substr(n));
    }
    uselocale(old);
    return out;
}

nlohmann::ordered_json log_line_json(const ScriptLogLine& line) {
    return {{"script", line.script}, {"time", line.time}, {"level", line.level}, {"text", line.text}};
}

// The run and its cancel signal share one strand, because a cancellation signal must not be
// emitted while the run is using its slot on another thread.
RunTask::RunTask(asio::any_io_executor executor)
    : strand_(asio::make_strand(executor)), signal_(std::make_shared<asio::cancellation_signal>()) {}

void RunTask::cancel() {
    // The flag is set at once, for the checks between lines, and only the first call goes on to
    // post the signal. The posted function holds the signal itself, so it may outlive this task
    // object.
    if (cancelled_->exchange(true)) return;
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::all); });
}

// A run ends with an error line whatever its lines throw; only a cancellation ends it quietly.
asio::awaitable<Result<Engine::Outcome>> Engine::guarded(asio::awaitable<Result<Outcome>> body, const RunTask& task) {
    try {
        co_return co_await std::move(body);
    } catch (const std::system_error& e) {
        // A cancelled wait surfaces as a system_error, and run_statements throws one too when it
        // sees the flag. The flag tells these from a real failure of the same type.
        if (task.cancelled()) co_return Outcome::stopped;
        co_return fail(fmt::format("The script stopped on an unexpected error: {}", e.what()));
    } catch (const std::exception& e) {
        co_return fail(fmt::format("The script stopped on an unexpected error: {}", e.what()));
    } catch (...) {
        co_return fail("The script stopped on an unexpected error");
    }
}

// What one run carries through its statements. `handler` is false for startup lines, which may
// wait for a radio, and true for a handler, which may not.
struct Engine::Run {
    std::string id;
    EventVars vars;
    std::shared_ptr<SendLimiter> limiter;
    Perms perms;
    bool handler = false;
    std::shared_ptr<RunTask> task;
};

Engine::Engine(std::shared_ptr<mesh::Mesh> mesh, radio::Radio::SessionWatch::Receiver sessions, Notifier notifier,
               EngineOptions options)
    : mesh_(std::move(mesh)), notifier_(std::move(notifier)), options_(std::move(options)), sessions_(std::move(sessions)) {
    // Empty options get their defaults here, so the rest of the engine can call these functions
    // without testing them first.
    if (!options_.executor) options_.executor = runtime::scheduler().get_executor();
    if (!options_.local) options_.local = system_local_clock();
    if (!options_.wall_ms)
        options_.wall_ms = [] {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
            return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
        };
    if (!options_.local_at) options_.local_at = local_moment_at;
    // Has to come after the defaults, since wall_ms may have been empty until then.
    created_ = options_.wall_ms();
}

std::shared_ptr<Engine> Engine::make(std::shared_ptr<mesh::Mesh> mesh, radio::Radio::SessionWatch::Receiver sessions,
                                     Notifier notifier, EngineOptions options) {
    return std::make_shared<Engine>(std::move(mesh), std::move(sessions), std::move(notifier), std::move(options));
}

std::int64_t Engine::now_ms() const { return options_.wall_ms(); }

// Replaces only the list in memory. Scripts already running keep the source they were started
// with.
void Engine::put_scripts(std::vector<ScriptDef> scripts) {
    std::lock_guard lock(mutex_);
    scripts_ = std::move(scripts);
}

std::vector<ScriptDef> Engine::copy_script_list() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

// The receiver has a mutex of its own, and the session is read from a copy, so the stored receiver
// stays as it is.
Engine::SessionPtr Engine::current_session() const {
    std::lock_guard lock(sessions_mutex_);
    auto copy = sessions_;
    return copy.current();
}

std::shared_ptr<RunTask> Engine::spawn(asio::awaitable<void> body, std::shared_ptr<RunTask> task) {
    auto finished = task->finished_;
    // The slot ties the task's signal to the coroutine. The completion function sets the finished
    // flag however the body ended and drops any exception, so a run has to log its own errors.
    asio::co_spawn(task->strand_, std::move(body),
                   asio::bind_cancellation_slot(task->signal_->slot(), [finished](std::exception_ptr) { *finished = true; }));
    return task;
}

Status Engine::start_script(const std::string& id, bool with_startup) {
    // The old run is stopped before the new source is looked up or parsed, so a start that then
    // fails leaves the script stopped.
    stop_script(id);
    std::optional<ScriptDef> def;
    for (auto& s : copy_script_list())
        if (s.id == id) {
            def = std::move(s);
            break;
        }
    if (!def) return fail("No such script");
    auto parsed = parse_script(def->source);
    if (!parsed) return fail(parsed.error().text());
    // One unchanging parse is shared by the record and the copies handed out by running_scripts
    // and loop_entries, so they can read it without the lock.
    auto shared = std::make_shared<const ParsedScript>(std::move(*parsed));
    // Startup lines and handlers of this start draw on the same limiter, so the send interval
    // applies to the script as a whole. A restart begins with a new one.
    auto limiter = std::make_shared<SendLimiter>(std::chrono::seconds(def->send_interval_secs), options_.clock);

    // False when startup was not asked for or there are no startup lines. The script then needs at
    // least one handler, or there would be nothing to keep it running for.
    const bool run_startup = with_startup && !shared->startup.empty();
    if (!run_startup) {
        if (shared->handlers.empty()) return fail("This script has nothing to run");
        emit_script_log(id, "info", fmt::format("Listening: {}", join(describe_triggers(shared->handlers), "; ")));
    }
    auto record = std::make_shared<ScriptRun>();
    record->parsed = shared;
    record->limiter = limiter;
    record->started = now_ms();
    record->may_change_settings = def->perms.settings;
    record->may_restart = def->perms.danger;

    std::shared_ptr<ScriptRun> displaced;
    {
        // The run is spawned and its record filed under one lock. run_script needs this mutex to
        // log, so it cannot reach its final clean-up before the record is in running_; otherwise a
        // finished script would stay listed.
        std::lock_guard lock(mutex_);
        errors_.erase(id);
        if (run_startup) {
            auto task = std::make_shared<RunTask>(options_.executor);
            record->run_task = task;
            spawn(run_script(id, record, task), task);
        }
        auto& slot = running_[id];
        displaced = std::exchange(slot, record);
    }
    // A start that raced ours: its record would go on transmitting out of reach of any stop.
    if (displaced) stop_record(id, displaced);
    emit_script_status();
    return {};
}

void Engine::stop_record(const std::string& id, const std::shared_ptr<ScriptRun>& record) {
    std::vector<std::shared_ptr<RunTask>> tasks;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock because fire_handler adds to this list under it. The run task
        // needs no such care, as it is set before the record is filed.
        tasks = record->handler_tasks;
    }
    if (record->run_task) record->run_task->cancel();
    for (auto& t : tasks) t->cancel();
    emit_script_log(id, "info", "Stopped");
}

void Engine::stop_script(const std::string& id) {
    std::shared_ptr<ScriptRun> record;
    {
        std::lock_guard lock(mutex_);
        auto it = running_.find(id);
        if (it == running_.end()) return;
        // Taken out of running_ before anything is cancelled, so no new handler can start from
        // this record. A second stop finds nothing and logs nothing.
        record = std::move(it->second);
        running_.erase(it);
    }
    stop_record(id, record);
    emit_script_status();
}

void Engine::stop_all_scripts() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        // The ids are collected first, because stop_script takes the same mutex and erases from
        // the map being walked.
        for (const auto& [id, run] : running_) ids.push_back(id);
    }
    for (const auto& id : ids) stop_script(id);
}

RunningScripts Engine::running_scripts() const {
    std::lock_guard lock(mutex_);
    RunningScripts out;
    out.reserve(running_.size());
    for (const auto& [id, run] : running_) out.emplace_back(id, run->parsed);
    return out;
}

bool Engine::exchange_connected(bool connected) {
    std::lock_guard lock(mutex_);
    return std::exchange(was_connected_, connected);
}

std::vector<LoopEntry> Engine::loop_entries() const {
    std::lock_guard lock(mutex_);
    std::vector<LoopEntry> out;
    out.reserve(running_.size());
    for (const auto& [id, run] : running_) out.push_back(LoopEntry{id, run->parsed, run->started, run->last_fired});
    return out;
}

void Engine::set_last_fired(const std::string& id, std::size_t index, std::int64_t value) {
    std::lock_guard lock(mutex_);
    // A lookup and not an insertion, so a late report for a stopped script does not create a
    // record.
    if (auto it = running_.find(id); it != running_.end()) it->second->last_fired[index] = value;
}

std::optional<std::int64_t> Engine::note_node_heard(std::uint32_t num, std::int64_t last_heard) {
    std::lock_guard lock(mutex_);
    // The first report of a node only stores its time. If 100 is noted and then 160, the first
    // call gives none and the second gives 100 and keeps 160.
    auto [it, added] = seen_nodes_.try_emplace(num, last_heard);
    if (added) return std::nullopt;
    return std::exchange(it->second, last_heard);
}

bool Engine::is_running(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return running_.contains(id);
}

bool Engine::background_script_running() const {
    std::lock_guard lock(mutex_);
    for (const auto& s : scripts_)
        if (s.background == true && running_.contains(s.id)) return true;
    return false;
}

void Engine::emit_script_log(const std::string& id, std::string_view level, std::string text) {
    ScriptLogLine line{id, now_ms(), std::string(level), std::move(text)};
    {
        std::lock_guard lock(mutex_);
        auto& log = logs_[id];
        log.push_back(line);
        while (log.size() > max_log_lines) log.pop_front();
    }
    // Called after the lock is released, so the notifier may call back into the engine. Whatever
    // it throws is swallowed, since a failing listener must not end the run that is logging.
    if (notifier_) {
        try {
            notifier_("scriptLog", log_line_json(line));
        } catch (...) {
        }
    }
}

nlohmann::ordered_json Engine::script_status_json() const {
    std::lock_guard lock(mutex_);
    auto out = nlohmann::ordered_json::array();
    for (const auto& s : scripts_) {
        auto run = running_.find(s.id);
        auto error = errors_.find(s.id);
        std::string state;
        nlohmann::ordered_json triggers = nlohmann::ordered_json::array();
        if (run != running_.end()) {
            const auto& r = *run->second;
            // A record without a run task was started without startup lines and is listening from
            // the beginning. One with a task counts as running until those lines have ended.
            state = r.run_task && !r.startup_done ? "running" : "listening";
            for (auto& t : describe_triggers(r.parsed->handlers)) triggers.push_back(std::move(t));
        } else {
            state = error != errors_.end() ? "error" : "idle";
        }
        out.push_back({{"id", s.id},
                       {"state", state},
                       {"error", error != errors_.end() ? nlohmann::ordered_json(error->second) : nlohmann::ordered_json(nullptr)},
                       {"triggers", std::move(triggers)}});
    }
    return out;
}

void Engine::emit_script_status() {
    auto status = script_status_json();
    if (!notifier_) return;
    try {
        notifier_("scriptStatus", status);
    } catch (...) {
    }
}

std::vector<ScriptLogLine> Engine::logs(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = logs_.find(id);
    if (it == logs_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

// Works on copies taken under the lock, so the run does not depend on the record staying in place.
// An unknown script or an index past its handlers is ignored.
void Engine::fire_handler(const std::string& id, std::size_t index, EventVars vars) {
    std::vector<Statement> body;
    Run run;
    std::shared_ptr<BusyHandlers> busy;
    std::string trigger;
    {
        std::lock_guard lock(mutex_);
        auto it = running_.find(id);
        if (it == running_.end() || index >= it->second->parsed->handlers.size()) return;
        const auto& record = *it->second;
        body = record.parsed->handlers[index].body;
        trigger = describe_trigger(record.parsed->handlers[index].trigger);
        run = Run{id, {}, record.limiter, Perms{record.may_change_settings, record.may_restart}, true, nullptr};
        busy = record.busy_handlers;
    }
    {
        std::lock_guard lock(busy->mutex);
        // The insertion fails when this handler is still at work, and the event is then dropped,
        // not queued.
        if (!busy->indices.insert(index).second) return;
    }
    std::string line = capitalize_first(trigger);
    if (auto sender = var(vars, "sender")) line += fmt::format(" (from {})", *sender);

    run.vars = std::move(vars);
    auto task = std::make_shared<RunTask>(options_.executor);
    run.task = task;
    bool registered = false;
    {
        // Registered before it starts, so a stop in between reaches it.
        std::lock_guard lock(mutex_);
        auto it = running_.find(id);
        if (it != running_.end()) {
            auto& tasks = it->second->handler_tasks;
            // Finished runs are cleared out as each new one is added, so the list does not grow
            // with the number of events.
            std::erase_if(tasks, [](const auto& t) { return t->finished(); });
            tasks.push_back(task);
            registered = true;
        } else {
            task->cancel();
        }
    }
    // A script stopped meanwhile says nothing more after its "Stopped".
    if (registered) emit_script_log(id, "info", std::move(line));
    // Spawned even when already cancelled: run_handler gives the busy index back as it ends, and
    // run_statements stops at its first line.
    spawn(run_handler(id, index, std::move(body), std::move(run), busy), task);
}

asio::awaitable<void> Engine::run_script(std::string id, std::shared_ptr<ScriptRun> record, std::shared_ptr<RunTask> task) {
    // Holds the engine for as long as the coroutine lives, since its members are used after each
    // wait.
    auto self = shared_from_this();
    emit_script_log(id, "info", "Started");
    Run run{id, {}, record->limiter, Perms{record->may_change_settings, record->may_restart}, false, task};
    Result<Outcome> result = co_await guarded(run_statements(record->parsed->startup, run), *task);
    if (task->cancelled()) co_return;  // the stop has logged it
    const bool handlers = !record->parsed->handlers.empty();
    if (!result) {
        emit_script_log(id, "error", result.error().message());
        // Locked only after the log call above, which takes the same mutex.
        std::lock_guard lock(mutex_);
        errors_[id] = result.error().message();
    } else {
        // A stop statement among the startup lines ends up here as well: it ends those lines,
        // while the handlers stay active.
        emit_script_log(id, "info", handlers ? "Startup lines done; listening" : "Finished");
    }
    {
        std::lock_guard lock(mutex_);
        record->startup_done = true;
        auto it = running_.find(id);
        // With no handlers left to wait for, the script is over and leaves the list. The record is
        // compared first, because a restart may have filed a new one under the same id.
        if (!handlers && it != running_.end() && it->second == record) running_.erase(it);
    }
    emit_script_status();
}

asio::awaitable<void> Engine::run_handler(std::string id, std::size_t index, std::vector<Statement> body, Run run,
                                          std::shared_ptr<BusyHandlers> busy) {
    auto self = shared_from_this();
    // Frees the handler's index on any way out, exceptions included. It shares ownership of the
    // set, which may outlast the script's record.
    struct Release {
        std::shared_ptr<BusyHandlers> busy;
        std::size_t index;
        ~Release() {
            std::lock_guard lock(busy->mutex);
            busy->indices.erase(index);
        }
    } release{busy, index};
    auto result = co_await guarded(run_statements(body, run), *run.task);
    // A handler's failure goes to the log alone; it does not set the script's error or stop it
    // from listening.
    if (!result && !run.task->cancelled()) emit_script_log(id, "error", result.error().message());
}

asio::awaitable<Result<Engine::SessionPtr>> Engine::wait_for_session(const Run& run) {
    if (auto session = current_session()) co_return session;
    // A handler answers an event of the moment, so it fails at once; only startup lines wait, for
    // up to radio_wait.
    if (run.handler) co_return fail("No radio connected");
    emit_script_log(run.id, "warn", "Waiting for a radio to be connected\u2026");
    radio::Radio::SessionWatch::Receiver rx = [&] {
        std::lock_guard lock(sessions_mutex_);
        return sessions_;
    }();
    // Fixed once before the loop, so a wake-up that brings no session does not extend the wait.
    const auto deadline = options_.clock.now() + options_.radio_wait;
    for (;;) {
        if (auto session = rx.current()) co_return session;
        try {
            auto next = rx.next();
            auto sleep = options_.clock.sleep_until(deadline);
            // Whichever finishes first cancels the other. Index 1 is the timer; index 0 is the
            // watch, and a null session from it sends the loop round again.
            auto either = co_await (std::move(next) || std::move(sleep));
            if (either.index() == 1) co_return fail("No radio connected");
            if (auto session = std::get<0>(either)) co_return session;
        } catch (const std::system_error&) {
            // A stop has to reach guarded as an exception to end quietly. Any other failure of the
            // wait is reported as having no radio.
            if (run.task->cancelled()) throw;
            co_return fail("No radio connected");
        }
    }
}

asio::awaitable<Result<Engine::Outcome>> Engine::run_statements(const std::vector<Statement>& statements, const Run& run) {
    for (const auto& statement : statements) {
        // A log line has no waiting point at which the signal could take effect, so the flag is
        // checked before each statement. The exception is of the type guarded reads as a stop.
        if (run.task->cancelled()) throw std::system_error(asio::error::operation_aborted);
        if (const auto* command = std::get_if<Statement::Command>(&statement.value)) {
            auto line_error = [&](const Error& e) { return fail(fmt::format("Line {}: {}", command->line, e.message())); };
            auto session = co_await wait_for_session(run);
            if (!session) co_return line_error(session.error());
            auto words = prepare_command_words(command->words, run.vars, options_.local);
            if (!words) co_return line_error(words.error());
            // The output function may be held by the command, so it refers to the engine weakly;
            // lines that arrive after the engine is gone are dropped.
            auto self = weak_from_this();
            ExecContext context{
                .output =
                    [self, id = run.id](OutputLine line) {
                        if (auto engine = self.lock())
                            engine->emit_script_log(id, line.warn ? "warn" : "did", std::move(line.text));
                    },
                .send_limiter = run.limiter,
                .session = *session,
                .mesh = mesh_,
                .may_change_settings = run.perms.settings,
                .may_restart = run.perms.danger,
                .dry_run = false,
                .from_terminal = false,
                .wifi_update_waits = nullptr,
                .clock = options_.clock.now,
            };
            auto ran = co_await run_cli_words(std::move(context), std::move(*words));
            if (!ran) co_return line_error(ran.error());
        } else if (const auto* wait = std::get_if<Statement::Wait>(&statement.value)) {
            auto until = options_.clock.now() + std::chrono::seconds(wait->duration);
            co_await options_.clock.sleep_until(until);
        } else if (const auto* log = std::get_if<Statement::Log>(&statement.value)) {
            emit_script_log(run.id, "info", expand_template(log->text, run.vars, options_.local));
        } else if (std::holds_alternative<Statement::Stop>(statement.value)) {
            co_return Outcome::stopped;
        } else if (const auto* branch = std::get_if<Statement::If>(&statement.value)) {
            // A condition does not wait for a radio, unlike a command, even among startup lines.
            auto session = current_session();
            const bool holds = co_await evaluate_condition(branch->condition, session, run.vars);
            auto result = co_await run_statements(holds ? branch->then : branch->otherwise, run);
            // A stop inside a branch is passed up through each level, so it ends the whole run and
            // not just the branch. A missing otherwise branch is an empty list and completes at
            // once.
            if (!result || *result == Outcome::stopped) co_return result;
        }
    }
    co_return Outcome::completed;
}

asio::awaitable<bool> Engine::evaluate_condition(const Condition& condition, SessionPtr session, const EventVars& vars) {
    const auto& v = condition.value;
    if (const auto* c = std::get_if<Condition::Battery>(&v)) {
        if (!session) co_return false;
        auto state = co_await check_node_state(mesh_, session, c->node);
        // A node without a known battery figure is neither above nor below. Both comparisons are
        // strict: at exactly 50 percent, "above 50" and "below 50" are both false.
        if (!state.known || !state.battery) co_return false;
        co_return c->above ? *state.battery > c->percent : *state.battery < c->percent;
    }
    if (const auto* c = std::get_if<Condition::HeardWithin>(&v)) {
        if (!session) co_return false;
        auto state = co_await check_node_state(mesh_, session, c->node);
        // The duration is in seconds and is widened before the multiplication, so 3600 becomes
        // 3,600,000 ms. A node heard exactly that long ago still counts as heard.
        co_return state.known && now_ms() - state.last_heard <= std::int64_t(c->duration) * 1000;
    }
    if (const auto* c = std::get_if<Condition::SilentFor>(&v)) {
        if (!session) co_return false;
        auto state = co_await check_node_state(mesh_, session, c->node);
        // The mirror of the test above, so an unknown node counts as silent. Without a session
        // both are false, so a silence test is not the same as a negated heard test there.
        co_return !state.known || now_ms() - state.last_heard > std::int64_t(c->duration) * 1000;
    }
    if (const auto* c = std::get_if<Condition::MessageContains>(&v)) {
        auto text = var(vars, "text");
        co_return text && contains_lowercased(*text, c->text);
    }
    if (const auto* c = std::get_if<Condition::MessageFrom>(&v)) {
        auto num_text = var(vars, "sender_num");
        std::uint32_t num = 0;
        if (!num_text) co_return false;
        auto [end, ec] = std::from_chars(num_text->data(), num_text->data() + num_text->size(), num);
        // The whole text must be a number: "12x" stops before the end and reads as no match.
        if (ec != std::errc{} || end != num_text->data() + num_text->size() || num_text->empty()) co_return false;
        if (const auto* n = std::get_if<std::uint32_t>(&c->node.value)) co_return *n == num;
        // The name's node, not the sender's own claim to it.
        auto state = co_await check_node_state(mesh_, session, c->node);
        co_return state.known && state.num == num;
    }
    if (const auto* c = std::get_if<Condition::MessageOn>(&v)) {
        if (const auto* i = std::get_if<std::uint32_t>(&c->channel.value)) {
            auto index = var(vars, "channel_index");
            // Compared as text, so the event has to give the index in plain decimal, such as "1"
            // for channel 1.
            co_return index && *index == std::to_string(*i);
        }
        auto channel = var(vars, "channel");
        co_return channel && equals_ascii_ci(*channel, std::get<std::string>(c->channel.value));
    }
    if (const auto* c = std::get_if<Condition::TimeBetween>(&v)) {
        auto now = options_.local();
        const auto m = TimeOfDay(now.hour * 60 + now.minute);
        // Times are minutes since midnight, the start included and the end not: 08:00 to 09:00 is
        // 480 up to 539.
        if (c->start < c->end) co_return c->start <= m && m < c->end;
        // A range over midnight. For 22:00 to 06:00 (1320 and 360), 23:30 is 1410 and passes the
        // first test, 05:00 is 300 and passes the second, and noon at 720 fails both.
        if (c->start > c->end) co_return m >= c->start || m < c->end;
        // Equal start and end make an empty range, not a whole day.
        co_return false;
    }
    if (const auto* c = std::get_if<Condition::Not>(&v)) {
        // This also turns round a false that came from missing data: with no session, "not battery
        // below 20" is true.
        const bool inner = co_await evaluate_condition(*c->inner, session, vars);
        co_return !inner;
    }
    if (const auto* c = std::get_if<Condition::And>(&v)) {
        const bool left = co_await evaluate_condition(*c->left, session, vars);
        // The right side is not evaluated once the left has decided, which saves its node lookup;
        // the Or below does the same for a true left side.
        if (!left) co_return false;
        const bool right = co_await evaluate_condition(*c->right, session, vars);
        co_return right;
    }
    // Whatever was not matched above is taken to be an Or. A new kind of condition needs its own
    // test before this line, or std::get throws.
    const auto& c = std::get<Condition::Or>(v);
    const bool left = co_await evaluate_condition(*c.left, session, vars);
    if (left) co_return true;
    const bool right = co_await evaluate_condition(*c.right, session, vars);
    co_return right;
}

}  // namespace zorvi::script
