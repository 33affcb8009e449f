#include "app/dispatch/diagnostics_commands.hpp"

#include "diagnostics/computer_checks.hpp"
#include "diagnostics/udev_rule.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> diagnostics_run(Invocation&) {
    auto checks = diagnostics::computer_findings(diagnostics::system_seams());
    std::vector<diagnostics::Finding> findings = co_await std::move(checks);
    nlohmann::json reply = nlohmann::json::parse(diagnostics::findings_reply(std::move(findings)));
    co_return reply;
}

asio::awaitable<Result<nlohmann::json>> diagnostics_fix(Invocation& call) {
    auto fixing = diagnostics::diagnostics_fix(call.text(0));
    Result<std::string> done = co_await std::move(fixing);
    if (!done) co_return fail(done.error());
    co_return nlohmann::json(*done);
}

}  // namespace zorvi::app::dispatch
