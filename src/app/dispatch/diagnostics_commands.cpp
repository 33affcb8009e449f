/*
 * Runs the checks of this computer and the fixes for them, and exports or compares diagnostic
 * files of a node. Each handler names its task, awaits it and converts the result: JSON text is
 * parsed, plain text is wrapped, and an export answers null.
 */
#include "app/dispatch/diagnostics_commands.hpp"

#include "diagnostics/computer_checks.hpp"
#include "diagnostics/udev_rule.hpp"
#include "mesh_commands/diag_file_commands.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> diagnostics_run(Invocation&) {
    auto checks = diagnostics::computer_findings(diagnostics::system_seams());
    // There is no error branch here because the checks return a plain list rather than a Result.
    std::vector<diagnostics::Finding> findings = co_await std::move(checks);
    PageJson reply = PageJson::parse(diagnostics::findings_reply(std::move(findings)));
    co_return reply;
}

asio::awaitable<Answer> diagnostics_fix(Invocation& call) {
    auto fixing = diagnostics::diagnostics_fix(call.text(0));
    Result<std::string> done = co_await std::move(fixing);
    if (!done) co_return fail(done.error());
    // The fix returns plain text, so it becomes a JSON string; parsing it as diag_compare does
    // with its answer would be wrong.
    co_return nlohmann::json(*done);
}

asio::awaitable<Answer> diag_export(Invocation& call) {
    // The positions follow the command's table row: node, days, then the path of the file.
    auto exporting = mesh_commands::diag_export(*call.handles.mesh, *call.handles.radio, call.u32(0), call.u32(1), call.text(2));
    auto done = co_await std::move(exporting);
    if (!done) co_return fail(done.error());
    co_return nlohmann::json(nullptr);
}

asio::awaitable<Answer> diag_compare(Invocation& call) {
    auto comparing = mesh_commands::diag_compare(*call.handles.mesh, *call.handles.radio, call.text(0));
    auto answer = co_await std::move(comparing);
    if (!answer) co_return fail(answer.error());
    co_return PageJson::parse(*answer);
}

}  // namespace zorvi::app::dispatch
