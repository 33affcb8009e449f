/*
 * Answers the page's commands that change or read radio settings: a handler decodes its arguments,
 * hands the work to the commands layer with the radio handle, and turns the result or its error
 * into an Answer. Change lists and actions are decoded before the radio is used, so a malformed
 * one is refused with nothing sent. The JSON writers are shared: remote_settings_to_json builds
 * the whole answer on top of the two list writers, which the header exposes as well.
 */
#include "app/dispatch/settings_commands.hpp"

#include <fmt/format.h>

#include "changes/change.hpp"
#include "commands/change_commands.hpp"
#include "commands/device_action.hpp"
#include "commands/support_info.hpp"
#include "meshtastic/json.hpp"

namespace zorvi::app::dispatch {
namespace {

using json = PageJson;

// An argument that was not given becomes nullopt and reaches the commands layer in that form;
// given(i) is asked first so that u32 reads an argument that is there.
std::optional<std::uint32_t> optional_node(const Invocation& call, std::size_t i) {
    if (!call.given(i)) return std::nullopt;
    return call.u32(i);
}

// Reads a JSON argument the way the argument decoder words its refusals.
template <class T>
Result<T> decoded(const Invocation& call, std::string_view key, Result<T> value) {
    // With the key "changes" the refusal starts "invalid args `changes` for command" and ends in
    // the decoder's own reason.
    if (!value) return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, value.error().message()));
    return value;
}

// A message's text form keeps the schema's member order, which its JSON value would sort away.
Result<json> ordered(Result<std::string> text) {
    // A conversion error goes back before the parse, so parse sees nothing but text the codec
    // produced.
    if (!text) return fail(text.error());
    return json::parse(*text);
}

template <class M, class Convert>
Status write_list(json& out, const char* name, const std::vector<M>& items, Convert convert) {
    // The list is built aside and put into `out` once all items have converted, so a failure
    // leaves that member as it was. An empty vector gives an empty array, not a missing member.
    json list = json::array();
    for (const auto& item : items) {
        auto value = ordered(convert(item));
        if (!value) return fail(value.error());
        list.push_back(std::move(*value));
    }
    out[name] = std::move(list);
    return {};
}

}  // namespace

void emit_remote_progress(shell::App& app, std::uint32_t node, std::string_view step) {
    app.emit("remote-progress", json{{"node", node}, {"step", step}});
}

Status write_module_config_member(json& out, const std::vector<meshtastic::ModuleConfig>& sections) {
    return write_list(out, "moduleConfig", sections,
                      [](const meshtastic::ModuleConfig& c) { return meshtastic::module_config_to_json_text(c); });
}

Status write_channels_member(json& out, const std::vector<meshtastic::Channel>& channels) {
    return write_list(out, "channels", channels, [](const meshtastic::Channel& c) { return meshtastic::channel_to_json_text(c); });
}

// One message that can't be converted fails the whole answer; the page gets no half-filled object.
Answer remote_settings_to_json(const commands::RemoteSettings& read) {
    json out = json::object();
    out["node"] = read.node;
    // Written as null before the check, so the member exists even when the read brought no owner.
    // Metadata below follows the same pattern.
    out["owner"] = nullptr;
    if (read.owner) {
        auto owner = ordered(meshtastic::user_to_json_text(*read.owner));
        if (!owner) return fail(owner.error());
        out["owner"] = std::move(*owner);
    }
    out["metadata"] = nullptr;
    if (read.metadata) {
        auto metadata = ordered(meshtastic::device_metadata_to_json_text(*read.metadata));
        if (!metadata) return fail(metadata.error());
        out["metadata"] = std::move(*metadata);
    }
    if (auto s = write_list(out, "config", read.config, [](const meshtastic::Config& c) { return meshtastic::config_to_json_text(c); });
        !s)
        return fail(s.error());
    if (auto s = write_module_config_member(out, read.module_config); !s) return fail(s.error());
    if (auto s = write_channels_member(out, read.channels); !s) return fail(s.error());
    return out;
}

// Argument 0 is the optional node and argument 1 the payload; cli_commands, device_action and
// action_cli use the same layout.
asio::awaitable<Answer> apply_changes(Invocation& call) {
    auto changes = decoded(call, "changes", changes::changes_from_json(call.value(1)));
    if (!changes) co_return fail(changes.error());
    auto sent = co_await commands::apply_changes(*call.handles.radio, optional_node(call, 0), std::move(*changes));
    if (!sent) co_return fail(sent.error());
    co_return json(*sent);
}

// Takes what apply_changes takes but answers with command lines. It awaits the commands layer with
// the radio handle, unlike action_cli, which builds its text from the arguments alone.
asio::awaitable<Answer> cli_commands(Invocation& call) {
    auto changes = decoded(call, "changes", changes::changes_from_json(call.value(1)));
    if (!changes) co_return fail(changes.error());
    auto lines = co_await commands::cli_commands(*call.handles.radio, optional_node(call, 0), std::move(*changes));
    if (!lines) co_return fail(lines.error());
    co_return json(std::move(*lines));
}

asio::awaitable<Answer> read_remote(Invocation& call) {
    // Weak: a read of a node that never answers outlives a closed window by minutes.
    std::weak_ptr<shell::App> app = call.app;
    // The callback holds its own copy of the weak pointer. Once the app is gone, lock() gives null
    // and the step is dropped without an error.
    auto progress = [app](std::uint32_t node, std::string_view step) {
        if (auto a = app.lock()) emit_remote_progress(*a, node, step);
    };
    auto read = co_await commands::read_remote(*call.handles.radio, call.u32(0), progress);
    if (!read) co_return fail(read.error());
    co_return remote_settings_to_json(*read);
}

asio::awaitable<Answer> get_extras(Invocation& call) {
    auto extras = co_await commands::get_extras(*call.handles.radio, optional_node(call, 0));
    if (!extras) co_return fail(extras.error());
    json out = json::object();
    // An extra that is not set is written as null, so a successful answer has both members.
    out["canned"] = extras->canned ? json(*extras->canned) : json(nullptr);
    out["ringtone"] = extras->ringtone ? json(*extras->ringtone) : json(nullptr);
    co_return out;
}

asio::awaitable<Answer> device_action(Invocation& call) {
    auto action = decoded(call, "action", commands::device_action_from_json(call.value(1)));
    if (!action) co_return fail(action.error());
    auto done = co_await commands::device_action(*call.handles.radio, optional_node(call, 0), *action);
    if (!done) co_return fail(done.error());
    // Success has nothing to show, so the answer is a bare null.
    co_return json(nullptr);
}

Answer action_cli(Invocation& call) {
    auto action = decoded(call, "action", commands::device_action_from_json(call.value(1)));
    if (!action) return fail(action.error());
    return json(commands::action_cli(optional_node(call, 0), *action));
}

asio::awaitable<Answer> support_info(Invocation& call) {
    // Counted before the co_await, so the summary tells how many devices were listed when the
    // command began, even if the list changes while it waits.
    const auto devices = call.handles.discovery->devices().size();
    co_return json(co_await commands::support_info(*call.handles.radio, devices));
}

}  // namespace zorvi::app::dispatch
