#pragma once

// The front end's named commands: one table of every command with its handles, arguments, kind
// and body, and the dispatcher that matches a call against it.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/handles.hpp"
#include "app/shell/app.hpp"
#include "app/shell/command_args.hpp"
#include "app/shell/responder.hpp"
#include "app/shell/shell.hpp"
#include "util/error.hpp"

namespace zorvi::app::dispatch {

using shell::ArgKind;
using shell::ArgSpec;
using shell::ArgValue;
using shell::decode_arg;
using shell::PageJson;

// What a body answers: the page receives the members in the order the body wrote them.
using Answer = Result<PageJson>;

// The registered handles; handle_key gives each one's parameter name.
enum class HandleKind : std::uint8_t { maps, build, discovery, radio, logbook, serial_monitor, positions, mesh, surveys, engine };

std::string_view handle_key(HandleKind kind);

// A short list fixed at compile time, for the table's columns.
template <class T, std::size_t N>
struct ShortList {
    std::array<T, N> items{};
    std::uint8_t count = 0;
    constexpr ShortList() = default;
    constexpr ShortList(std::initializer_list<T> list) {
        for (const T& item : list) items[count++] = item;
    }
    constexpr std::span<const T> view() const { return {items.data(), count}; }
};

struct Handles {
    std::shared_ptr<Maps> maps;
    std::shared_ptr<MapBuildCache> build;
    std::shared_ptr<Discovery> discovery;
    std::shared_ptr<Radio> radio;
    std::shared_ptr<Logbook> logbook;
    std::shared_ptr<SerialMonitor> serial_monitor;
    std::shared_ptr<Positions> positions;
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Surveys> surveys;
    std::shared_ptr<Engine> engine;
};

// One decoded call, as a body sees it: arguments by their position in the table.
struct Invocation {
    std::shared_ptr<shell::App> app;
    std::string_view name;
    Handles handles;
    std::vector<ArgValue> args;

    const std::string& text(std::size_t i) const { return std::get<std::string>(args.at(i)); }
    bool flag(std::size_t i) const { return std::get<bool>(args.at(i)); }
    std::uint32_t u32(std::size_t i) const { return std::get<std::uint32_t>(args.at(i)); }
    std::int64_t i64(std::size_t i) const { return std::get<std::int64_t>(args.at(i)); }
    std::uint64_t u64(std::size_t i) const { return std::get<std::uint64_t>(args.at(i)); }
    const nlohmann::json& value(std::size_t i) const { return std::get<nlohmann::json>(args.at(i)); }
    // A secret argument's wiping buffer (null when an optional one was not given); keep it alive
    // for as long as its text is used, blocking jobs included.
    shell::SecretArg secret(std::size_t i) const {
        if (!given(i)) return nullptr;
        return std::get<shell::SecretArg>(args.at(i));
    }
    bool given(std::size_t i) const { return !std::holds_alternative<std::monostate>(args.at(i)); }
};

using SyncBody = Answer (*)(Invocation&);
using AsyncBody = asio::awaitable<Answer> (*)(Invocation&);

struct Body {
    SyncBody sync = nullptr;
    AsyncBody async = nullptr;
};
constexpr Body sync(SyncBody f) { return {f, nullptr}; }
constexpr Body async(AsyncBody f) { return {nullptr, f}; }

struct CommandSpec {
    std::string_view name;
    ShortList<HandleKind, 3> handles;
    ShortList<ArgSpec, 4> args;
    Body body;

    bool is_async() const { return body.async != nullptr; }
};

// Every command the front end may call.
std::span<const CommandSpec> command_table();

// The entry named exactly `name`, or null.
const CommandSpec* find_command(std::string_view name);

// Looks the handles up and reads the arguments, in table order; the first failure is the answer.
// An argument in which the page's message gave a name twice is refused. The texts of secret
// arguments are wiped out of `payload` afterwards, whatever the outcome.
Result<Invocation> decode_call(const CommandSpec& spec, shell::App& app, nlohmann::json& payload,
                               std::span<const shell::RepeatedMember> repeated = {});

class CommandDispatcher final : public shell::Dispatcher {
public:
    bool invoke(shell::App& app, shell::CommandCall& call) override;
};

}  // namespace zorvi::app::dispatch
