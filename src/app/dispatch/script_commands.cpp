/*
 * Serves the saved scripts, their logs, dry runs and single command lines. Commands on the saved
 * list or on running scripts package their work as a job, which one_at_a_time runs on the blocking
 * pool under one process-wide mutex. The dry run and the command box do not take that mutex; they
 * await the script code directly. Arguments are decoded before a job is built, and jobs capture
 * the engine and those values by copy.
 */
#include "app/dispatch/script_commands.hpp"

#include <fmt/format.h>

#include <mutex>

#include "runtime/runtime.hpp"
#include "script/engine/dry_run.hpp"
#include "script/engine/saved_scripts.hpp"
#include "script/exec/run_cli_words.hpp"
#include "script/lang/words.hpp"
#include "util/try.hpp"

namespace zorvi::app::dispatch {
namespace {

using json = PageJson;

json logs_json(const std::vector<script::ScriptLogLine>& lines) {
    json out = json::array();
    for (const auto& line : lines) out.emplace_back(script::log_line_json(line));
    return out;
}

// One saved-list command at a time, off the main thread.
// Jobs and awaitables are named before co_await: GCC 12 destroys a capturing temporary in a
// co_await expression twice.
// One turn for every command of the list; a static inside the template would give each its own.
std::mutex& list_turn() {
    static std::mutex turn;
    return turn;
}

// The mutex is locked inside the job, so waiting for a turn blocks a pool thread and not the
// scheduler. It stays locked until the job returns, which makes a job's find, change and update a
// single step to the other list commands. A job must not call one_at_a_time and wait for it: the
// mutex is not recursive.
template <class F>
asio::awaitable<Answer> one_at_a_time(F job) {
    auto in_turn = [job = std::move(job)]() mutable -> Result<json> {
        std::lock_guard lock(list_turn());
        return job();
    };
    auto done = runtime::run_blocking(std::move(in_turn));
    co_return co_await std::move(done);
}

// Returns a copy out of a copied list, so edits to it have no effect until they are passed to
// update_scripts.
std::optional<script::ScriptDef> find_script(Engine& engine, const std::string& id) {
    for (auto& s : engine.copy_script_list())
        if (s.id == id) return std::move(s);
    return std::nullopt;
}

}  // namespace

asio::awaitable<Answer> scripts_list(Invocation& call) {
    auto job = [engine = call.handles.engine]() -> Result<json> {
        // Loading comes first so that the list is read from storage before it is copied; a load
        // failure ends the job with that error instead of an empty list.
        TRY(engine->load_scripts());
        json out = json::array();
        for (const auto& def : engine->copy_script_list()) out.push_back(script::script_def_json(def));
        return out;
    };
    auto done = one_at_a_time(std::move(job));
    co_return co_await std::move(done);
}

asio::awaitable<Answer> scripts_status(Invocation& call) {
    auto job = [engine = call.handles.engine]() -> Result<json> {
        return engine->script_status_json();
    };
    auto done = one_at_a_time(std::move(job));
    co_return co_await std::move(done);
}

asio::awaitable<Answer> script_save(Invocation& call) {
    auto def = script::read_script_def(call.value(0));
    if (!def) co_return fail(fmt::format("invalid args `script` for command `{}`: {}", call.name, def.error().message()));
    auto job = [engine = call.handles.engine, def = std::move(*def)]() -> Result<json> {
        // The answer is built from what the engine returned, not from what the page sent, so the
        // page sees the definition as stored.
        TRY_ASSIGN(stored, engine->update_scripts(def));
        return script::script_def_json(stored);
    };
    auto done = one_at_a_time(std::move(job));
    co_return co_await std::move(done);
}

asio::awaitable<Answer> script_delete(Invocation& call) {
    auto job = [engine = call.handles.engine, id = call.text(0)]() -> Result<json> {
        TRY(engine->delete_script(id));
        return json(nullptr);
    };
    auto done = one_at_a_time(std::move(job));
    co_return co_await std::move(done);
}

asio::awaitable<Answer> script_start(Invocation& call) {
    // Three states: absent leaves the script's saved setting alone, while true or false replaces
    // it.
    std::optional<bool> background;
    if (call.given(2)) background = call.flag(2);
    auto job = [engine = call.handles.engine, id = call.text(0), enabled = call.flag(1), background]() -> Result<json> {
        auto def = find_script(*engine, id);
        if (!def) return fail("No such script");
        def->enabled = enabled;
        if (background) def->background = background;
        // The new flags are stored before the start. If storing fails, the script is not started;
        // if the start fails, the flags stay stored.
        TRY(engine->update_scripts(std::move(*def)));
        TRY(engine->start_script(id, true));
        return json(nullptr);
    };
    auto done = one_at_a_time(std::move(job));
    co_return co_await std::move(done);
}

asio::awaitable<Answer> script_stop(Invocation& call) {
    auto job = [engine = call.handles.engine, id = call.text(0)]() -> Result<json> {
        // Stopping does not depend on the saved entry. An id that is not in the list skips the
        // update and still answers null, and a failed update is reported after the stop has been
        // requested.
        engine->stop_script(id);
        if (auto def = find_script(*engine, id)) {
            def->enabled = false;
            TRY(engine->update_scripts(std::move(*def)));
        }
        return json(nullptr);
    };
    auto done = one_at_a_time(std::move(job));
    co_return co_await std::move(done);
}

asio::awaitable<Answer> script_logs(Invocation& call) {
    auto job = [engine = call.handles.engine, id = call.text(0)]() -> Result<json> {
        return logs_json(engine->logs(id));
    };
    auto done = one_at_a_time(std::move(job));
    co_return co_await std::move(done);
}

asio::awaitable<Answer> script_dry_run(Invocation& call) {
    auto perms = script::read_perms(call.value(1));
    if (!perms)
        co_return fail(fmt::format("invalid args `perms` for command `{}`: {}", call.name, perms.error().message()));
    // The call is named before it is awaited, for the compiler reason given at one_at_a_time.
    auto walking = script::script_dry_run(call.handles.engine, call.text(0), *perms);
    auto lines = co_await std::move(walking);
    co_return logs_json(lines);
}

asio::awaitable<Answer> run_command(Invocation& call) {
    // The session is required even for a dry run, and its error comes before any complaint about
    // the command line.
    auto session = call.handles.radio->session();
    if (!session) co_return fail(session.error());
    auto words = script::split_words(call.text(0));
    if (!words) co_return fail(words.error());

    // Gathers output lines under its own lock, because the callback may be called from another
    // thread than the one that reads the result. It is shared with the callback, so it lives as
    // long as either needs it.
    struct Collector {
        std::mutex mutex;
        json lines = json::array();
        void add(std::string level, std::string text) {
            std::lock_guard lock(mutex);
            lines.push_back({{"level", std::move(level)}, {"text", std::move(text)}});
        }
    };
    auto collector = std::make_shared<Collector>();
    script::ExecContext context;
    context.output = [collector](script::OutputLine line) {
        collector->add(line.warn ? "warn" : "did", std::move(line.text));
    };
    context.session = *session;
    context.mesh = call.handles.mesh;
    context.may_change_settings = true;
    context.may_restart = true;
    context.dry_run = call.flag(1);
    context.from_terminal = false;
    auto ran = co_await script::run_cli_words(std::move(context), std::move(*words));
    // A failing command still gives a successful answer: the error is appended as the last line,
    // after the output that came before it. With one line done and then a failure, the page gets a
    // "did" entry followed by an "error" entry.
    if (!ran) collector->add("error", ran.error().message());
    // Held while the lines are copied into the answer, so a late output call cannot change the
    // array midway.
    std::lock_guard lock(collector->mutex);
    co_return collector->lines;
}

}  // namespace zorvi::app::dispatch
