/*
 * Turns a named call from the page into one answer. CommandDispatcher::invoke finds the table
 * entry and picks where its body runs: an async body as a coroutine on the runtime's scheduler, a
 * sync body that lists the mesh or logbook handle on the storage pool, any other at once on the
 * caller's thread. On each route decode_call fills an Invocation first, and the body runs only if
 * that succeeded, so a body may use the handles its entry lists without checking them. Exceptions
 * from decoding or from a body become error answers through escaped.
 */
#include "app/dispatch/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::app::dispatch {
namespace {

// The longest name the index has a bucket for; a longer name in the table needs this raised.
constexpr std::size_t longest_name = 22;

// Entries grouped by name length, so a lookup compares only names of the same length.
struct NameIndex {
    // The + 1 makes the lengths 0 to 22 valid indexes. The pointers lead into the table's own
    // storage, which must therefore stay in place for as long as the index is used.
    std::array<std::vector<const CommandSpec*>, longest_name + 1> by_length;
    NameIndex() {
        for (const auto& spec : command_table()) {
            assert(spec.name.size() <= longest_name);
            by_length[spec.name.size()].push_back(&spec);
        }
    }
};

const NameIndex& name_index() {
    // Built on the first lookup. C++ guards that initialisation against concurrent callers, and
    // afterwards the index is only read.
    static const NameIndex index;
    return index;
}

template <class T>
Status look_up(shell::App& app, std::shared_ptr<T>& slot, HandleKind kind, std::string_view command) {
    slot = app.state().get<T>();
    if (!slot)
        return fail(fmt::format("The handle `{}` that command `{}` needs isn't registered", handle_key(kind), command));
    return {};
}

Status look_up(shell::App& app, Handles& h, HandleKind kind, std::string_view command) {
    switch (kind) {
    case HandleKind::maps: return look_up(app, h.maps, kind, command);
    case HandleKind::build: return look_up(app, h.build, kind, command);
    case HandleKind::discovery: return look_up(app, h.discovery, kind, command);
    case HandleKind::radio: return look_up(app, h.radio, kind, command);
    case HandleKind::logbook: return look_up(app, h.logbook, kind, command);
    case HandleKind::serial_monitor: return look_up(app, h.serial_monitor, kind, command);
    case HandleKind::positions: return look_up(app, h.positions, kind, command);
    case HandleKind::mesh: return look_up(app, h.mesh, kind, command);
    case HandleKind::surveys: return look_up(app, h.surveys, kind, command);
    case HandleKind::engine: return look_up(app, h.engine, kind, command);
    }
    return fail("Unknown handle");
}

// Bodies return Result; anything that still escapes is answered, not lost.
Answer escaped(std::string_view command) {
    // Rethrowing the exception being handled lets one set of handlers serve both run_async and
    // run_sync. This works only inside a catch block: with no exception active, a bare throw ends
    // the program.
    try {
        throw;
    } catch (const runtime::TaskFailed&) {
        log::error(log::app, "command {} failed: a blocking job threw", command);
        return fail(runtime::task_failed_text);
    } catch (const std::exception& e) {
        log::error(log::app, "command {} failed: {}", command, e.what());
        return fail(fmt::format("Command {} failed: {}", command, e.what()));
    } catch (...) {
        log::error(log::app, "command {} failed", command);
        return fail(fmt::format("Command {} failed", command));
    }
}

// The parameters are taken by value because the coroutine's frame has to own them: invoke may
// return long before the body finishes. The Invocation lives in this frame too, so the reference a
// body gets stays valid across its awaits.
asio::awaitable<void> run_async(const CommandSpec* spec, std::shared_ptr<shell::App> app, nlohmann::json payload,
                                std::vector<shell::RepeatedMember> repeated, shell::Responder responder) {
    Answer answer;
    try {
        auto call = decode_call(*spec, *app, payload, repeated);
        if (!call)
            answer = fail(call.error());
        else
            answer = co_await spec->body.async(*call);
    } catch (...) {
        answer = escaped(spec->name);
    }
    responder.answer(std::move(answer));
}

Answer run_sync(const CommandSpec& spec, shell::App& app, nlohmann::json& payload,
               std::span<const shell::RepeatedMember> repeated) {
    try {
        auto decoded = decode_call(spec, app, payload, repeated);
        if (!decoded) return fail(decoded.error());
        return spec.body.sync(*decoded);
    } catch (...) {
        return escaped(spec.name);
    }
}

// Goes by the handles an entry lists, not by what its body does: adding mesh or logbook to a sync
// command also moves it to the storage pool.
bool reads_storage(const CommandSpec& spec) {
    for (HandleKind kind : spec.handles.view())
        if (kind == HandleKind::mesh || kind == HandleKind::logbook) return true;
    return false;
}

}  // namespace

// The key appears in the answer for an unregistered handle: a missing logbook is reported as `lb`,
// a missing serial monitor as `m`.
std::string_view handle_key(HandleKind kind) {
    switch (kind) {
    case HandleKind::maps: return "maps";
    case HandleKind::build: return "build";
    case HandleKind::discovery: return "d";
    case HandleKind::radio: return "radio";
    case HandleKind::logbook: return "lb";
    case HandleKind::serial_monitor: return "m";
    case HandleKind::positions: return "p";
    case HandleKind::mesh: return "mesh";
    case HandleKind::surveys: return "s";
    case HandleKind::engine: return "engine";
    }
    return "";
}

const CommandSpec* find_command(std::string_view name) {
    // The array has no bucket beyond longest_name, so a name of 23 characters must be turned away
    // before it is used as an index.
    if (name.size() > longest_name) return nullptr;
    for (const CommandSpec* spec : name_index().by_length[name.size()])
        if (spec->name == name) return spec;
    return nullptr;
}

namespace {

// Called from a destructor, possibly while an exception unwinds, hence noexcept. Arguments the
// page left out are skipped.
void wipe_secret_args(const CommandSpec& spec, nlohmann::json& payload) noexcept {
    if (!payload.is_object()) return;
    for (const ArgSpec& arg : spec.args.view()) {
        auto it = payload.find(arg.key);
        if (it == payload.end()) continue;
        if (arg.kind == shell::ArgKind::secret) shell::wipe_strings(*it);
        // A request object may carry the passphrase among its members (wipe_data's req).
        if (arg.kind == shell::ArgKind::json && it->is_object())
            if (auto p = it->find("passphrase"); p != it->end()) shell::wipe_strings(*p);
    }
}

}  // namespace

Result<Invocation> decode_call(const CommandSpec& spec, shell::App& app, nlohmann::json& payload,
                               std::span<const shell::RepeatedMember> repeated) {
    // A guard object, so the wipe happens on each return below and on an exception as well, after
    // the last decode_arg has read the payload.
    struct Wipe {
        const CommandSpec& spec;
        nlohmann::json& payload;
        ~Wipe() { wipe_secret_args(spec, payload); }
    } wipe{spec, payload};
    Invocation call;
    call.app = app.handle();
    call.name = spec.name;
    for (HandleKind kind : spec.handles.view())
        if (auto found = look_up(app, call.handles, kind, spec.name); !found) return fail(found.error());
    call.args.reserve(spec.args.count);
    for (const ArgSpec& arg : spec.args.view()) {
        // Checked before decoding, because the parsed object holds just one value per name and
        // can't show that the page sent two.
        for (const auto& r : repeated)
            if (r.arg == arg.key)
                return fail(fmt::format("invalid args `{}` for command `{}`: duplicate field `{}`", arg.key, spec.name,
                                        r.member));
        auto value = decode_arg(spec.name, arg, payload);
        if (!value) return fail(value.error());
        // Pushed in table order, so that args[i] is the entry's argument i. An omitted optional
        // argument keeps its place as well, which is what Invocation::given relies on.
        call.args.push_back(std::move(*value));
    }
    return call;
}

bool CommandDispatcher::invoke(shell::App& app, shell::CommandCall& call) {
    const CommandSpec* spec = find_command(call.name);
    // False leaves the call unanswered and its contents unmoved, for the caller to deal with. True
    // means that the responder has been handed on or already used.
    if (!spec) return false;
    // Tested before reads_storage, so an async command that lists mesh goes to the scheduler, not
    // to the storage pool.
    if (spec->is_async()) {
        asio::co_spawn(runtime::scheduler(),
                       run_async(spec, app.handle(), std::move(call.payload), std::move(call.repeated),
                                 std::move(call.responder)),
                       runtime::log_failure(log::app.data(), "command"));
        return true;
    }
    // Stored data may have to wait for storage to open (a keyring that takes its time, a prompt)
    // or for a history to be decrypted: such bodies run off the main thread so the window stays
    // responsive, on a pool of their own so that they never queue behind other blocking work.
    if (reads_storage(*spec)) {
        // The job owns what it uses, since the references app and call may be gone by the time it
        // runs. It is mutable because decoding wipes secrets out of the payload in place.
        asio::post(runtime::storage_pool(), [spec, app = app.handle(), payload = std::move(call.payload),
                                              repeated = std::move(call.repeated),
                                              responder = std::move(call.responder)]() mutable {
            responder.answer(run_sync(*spec, *app, payload, repeated));
        });
        return true;
    }
    call.responder.answer(run_sync(*spec, app, call.payload, call.repeated));
    return true;
}

}  // namespace zorvi::app::dispatch
