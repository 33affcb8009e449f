/*
 * Turns a script's source into log lines telling what a run would do, without carrying its lines
 * out. The source is parsed once, then the startup lines and each handler body go through the same
 * recursive walker, which adds its findings to one shared DryLog. With a radio session, command
 * lines pass through the ordinary command runner in dry-run mode; without one they are only
 * parsed. Conditions are evaluated by the engine itself, so a branch line tells what holds at that
 * moment. A failing line ends its own walk and is logged as an error, and the walk of the next
 * handler still follows.
 */
#include "script/engine/dry_run.hpp"

#include <fmt/format.h>

#include <mutex>
#include <random>

#include "script/args/parse.hpp"
#include "script/exec/run_cli_words.hpp"
#include "script/lang/describe.hpp"
#include "script/lang/parse_script.hpp"

namespace zorvi::script {

namespace {

// Gathers the lines of one dry run. The lines stay here and do not go through the engine's own
// log. Headings and errors carry the dry run's id, while the indented step lines have an empty
// script id.
struct DryLog {
    std::string id;
    std::shared_ptr<Engine> engine;
    std::mutex mutex;
    std::vector<ScriptLogLine> lines;

    void add(std::string script, std::string level, std::string text) {
        // The clock is read before the lock is taken, so the caller's clock function does not run
        // under this mutex.
        const auto time = engine->options().wall_ms();
        std::lock_guard lock(mutex);
        lines.push_back(ScriptLogLine{std::move(script), time, std::move(level), std::move(text)});
    }
    void own(std::string level, std::string text) { add(id, std::move(level), std::move(text)); }
    void did(std::string text) { add("", "did", "  " + std::move(text)); }
    // The returned sink holds a bare pointer to this log, so the log has to outlive each command
    // given the sink. It does here, because script_dry_run keeps the log in its own frame and
    // awaits the walks.
    OutputSink sink() {
        return [this](OutputLine line) { add("", line.warn ? "warn" : "did", "  " + std::move(line.text)); };
    }
};

Error line_error(std::size_t line, const Error& failure) { return Error(fmt::format("Line {}: {}", line, failure.message())); }

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    return out;
}

// Gives a handler plausible event values, so that templates and conditions have something to
// expand. Message fields are added only for a message trigger; for the others those names stay
// unset, as there is no message.
EventVars sample_vars(const Trigger& trigger) {
    EventVars vars{{"node", "Heron 18"}, {"node_id", "!a3f2c19e"}, {"battery", "28"}};
    const auto* when = std::get_if<Trigger::When>(&trigger.value);
    if (when && std::holds_alternative<WhenEvent::Message>(when->event.value)) {
        vars.insert({{"sender", "Heron 18"},
                     {"sender_id", "!a3f2c19e"},
                     {"sender_short", "HE18"},
                     {"text", "status?"},
                     {"channel", "Storm Ops"},
                     {"channel_index", "1"}});
    }
    return vars;
}

// The arguments are references held across suspension, so the caller must keep them alive until
// the await ends. Both the recursive calls and script_dry_run await at once.
asio::awaitable<Status> dry_run_statements(DryLog& log, const std::vector<Statement>& statements, const EventVars& vars,
                                           const Perms& perms) {
    auto& engine = *log.engine;
    // Taken once per statement list, so the commands and conditions of one list see the same
    // session.
    auto session = engine.current_session();
    for (const auto& statement : statements) {
        if (const auto* command = std::get_if<Statement::Command>(&statement.value)) {
            auto words = prepare_command_words(command->words, vars, engine.options().local);
            if (!words) co_return fail(line_error(command->line, words.error()));
            if (session) {
                // The limiter is new for each command and has an interval of zero seconds, so the
                // script's own send interval plays no part in the walk. The permissions are the
                // ones passed in for this dry run.
                ExecContext context{
                    .output = log.sink(),
                    .send_limiter = std::make_shared<SendLimiter>(std::chrono::seconds(0), engine.options().clock),
                    .session = session,
                    .mesh = engine.mesh(),
                    .may_change_settings = perms.settings,
                    .may_restart = perms.danger,
                    .dry_run = true,
                    .from_terminal = false,
                    .wifi_update_waits = nullptr,
                    .clock = engine.options().clock.now,
                };
                auto ran = co_await run_cli_words(std::move(context), std::move(*words));
                if (!ran) co_return fail(line_error(command->line, ran.error()));
            } else {
                auto rest = std::move(*words);
                // A leading program name is optional in a script. Dropping it first makes
                // "meshtastic --info" and "--info" give the same line, "Would run: meshtastic
                // --info".
                if (!rest.empty() && (rest.front() == "meshtastic" || rest.front() == "zorvi")) rest.erase(rest.begin());
                auto parsed = parse_command_line(rest);
                if (!parsed) co_return fail(line_error(command->line, Error(parsed.error())));
                log.did(fmt::format("Would run: meshtastic {}", join_words(rest)));
            }
        } else if (const auto* wait = std::get_if<Statement::Wait>(&statement.value)) {
            log.did(fmt::format("Would wait {}", describe_duration(wait->duration)));
        } else if (const auto* text = std::get_if<Statement::Log>(&statement.value)) {
            log.did(fmt::format("Would log: {}", expand_template(text->text, vars, engine.options().local)));
        } else if (std::holds_alternative<Statement::Stop>(statement.value)) {
            log.did("Would stop here");
            // Ends only the list that holds the stop. Inside a branch, the caller goes on with the
            // other branch and the lines after it, so they are still reported.
            co_return Status{};
        } else if (const auto* branch = std::get_if<Statement::If>(&statement.value)) {
            // Conditions that need no radio are read as a run would read them.
            const bool holds = co_await engine.evaluate_condition(branch->condition, session, vars);
            log.did(fmt::format("If {}: {} right now", describe_condition(branch->condition), holds ? "true" : "false"));
            // Both branches are walked whatever the condition gave, so a bad line in the branch
            // not taken now still shows up.
            auto then = co_await dry_run_statements(log, branch->then, vars, perms);
            if (!then) co_return then;
            if (!branch->otherwise.empty()) {
                log.did("Otherwise:");
                auto otherwise = co_await dry_run_statements(log, branch->otherwise, vars, perms);
                if (!otherwise) co_return otherwise;
            }
        }
    }
    co_return Status{};
}

}  // namespace

asio::awaitable<std::vector<ScriptLogLine>> script_dry_run(std::shared_ptr<Engine> engine, std::string source, Perms perms) {
    DryLog log;
    log.engine = engine;
    // Eight hex digits with leading zeros: a draw of 42 gives "dry-0000002a".
    log.id = fmt::format("dry-{:08x}", std::random_device{}());
    auto parsed = parse_script(source);
    if (!parsed) {
        log.own("error", parsed.error().text());
        co_return log.lines;
    }
    if (!parsed->startup.empty()) {
        log.own("info", "When the script starts:");
        // Startup lines have no event behind them, so they are walked with no variables.
        auto walked = co_await dry_run_statements(log, parsed->startup, {}, perms);
        if (!walked) log.own("error", walked.error().message());
    }
    for (const auto& handler : parsed->handlers) {
        log.own("info", capitalize_first(describe_trigger(handler.trigger)) + ":");
        auto vars = sample_vars(handler.trigger);
        auto walked = co_await dry_run_statements(log, handler.body, vars, perms);
        if (!walked) log.own("error", walked.error().message());
    }
    std::lock_guard lock(log.mutex);
    co_return log.lines;
}

}  // namespace zorvi::script
