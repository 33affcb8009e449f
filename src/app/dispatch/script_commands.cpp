#include "app/dispatch/script_commands.hpp"

#include <fmt/format.h>

#include "meshtastic/json/rules.hpp"
#include "script/engine/dry_run.hpp"

namespace zorvi::app::dispatch {

using nlohmann::json;

Result<script::Perms> read_perms(const json& value) {
    if (!value.is_object()) return fail(meshtastic::json::invalid_type(value, "struct Perms"));
    script::Perms perms;
    for (auto [name, flag] : {std::pair{"settings", &perms.settings}, std::pair{"danger", &perms.danger}}) {
        auto it = value.find(name);
        if (it == value.end()) return fail(fmt::format("missing field `{}`", name));
        if (!it->is_boolean()) return fail(meshtastic::json::invalid_type(*it, "a boolean"));
        *flag = it->get<bool>();
    }
    return perms;
}

asio::awaitable<Result<json>> script_dry_run(Invocation& call) {
    auto perms = read_perms(call.value(1));
    if (!perms)
        co_return fail(fmt::format("invalid args `perms` for command `{}`: {}", call.name, perms.error().message()));
    auto walking = script::script_dry_run(call.handles.engine, call.text(0), *perms);
    auto lines = co_await std::move(walking);
    json out = json::array();
    for (const auto& line : lines) out.push_back(script::log_line_json(line));
    co_return out;
}

}  // namespace zorvi::app::dispatch
