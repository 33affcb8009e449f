#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/shell/page_message.hpp"
#include "dispatch/fake_app.hpp"

namespace zorvi::app::testing {

// One named command as the page sees it: its answer in members' order, or the shell's not-found
// text when nothing handled it. An answer that does not come within 20 s fails instead of
// hanging the test.
inline Result<shell::PageJson> call_command_ordered(shell::App& app, const std::string& name,
                                                    nlohmann::json payload = nlohmann::json::object(),
                                                    std::vector<shell::RepeatedMember> repeated = {}) {
    auto pending = make_call(name, std::move(payload), std::move(repeated));
    dispatch::CommandDispatcher dispatcher;
    if (!dispatcher.invoke(app, pending.call)) return fail("Command " + name + " not found");
    if (pending.answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("no answer");
    return pending.answer.get();
}

// The same answer for tests that look members up by name.
inline Result<nlohmann::json> call_command(shell::App& app, const std::string& name,
                                           nlohmann::json payload = nlohmann::json::object()) {
    auto answer = call_command_ordered(app, name, std::move(payload));
    if (!answer) return fail(answer.error());
    return nlohmann::json(std::move(*answer));
}

// The text of the answer's envelope, exactly as the page parses it.
inline std::string page_text(shell::App& app, const std::string& name,
                             nlohmann::json payload = nlohmann::json::object()) {
    return shell::answer_text(call_command_ordered(app, name, std::move(payload)));
}

}  // namespace zorvi::app::testing
