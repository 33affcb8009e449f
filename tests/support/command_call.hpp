#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>

#include "app/dispatch/dispatcher.hpp"
#include "dispatch/fake_app.hpp"

namespace zorvi::app::testing {

// The page's view of one named command: its answer, or the shell's not-found text when nothing
// handled it. An answer that does not come within 20 s fails instead of hanging the test.
inline Result<nlohmann::json> call_command(shell::App& app, const std::string& name,
                                           nlohmann::json payload = nlohmann::json::object()) {
    auto pending = make_call(name, std::move(payload));
    dispatch::CommandDispatcher dispatcher;
    if (!dispatcher.invoke(app, pending.call)) return fail("Command " + name + " not found");
    if (pending.answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("no answer");
    return pending.answer.get();
}

}  // namespace zorvi::app::testing
