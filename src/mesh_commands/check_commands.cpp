/*
 * Runs the radio and node checks against the current session and returns their findings as text.
 * Each command gathers its facts asynchronously, passes them to the matching check and formats the
 * result. A missing session or a failed gathering ends the command with that error.
 */
#include "mesh_commands/check_commands.hpp"

#include "checks/node_checks.hpp"
#include "checks/radio_checks.hpp"
#include "store/store.hpp"

namespace zorvi::mesh_commands {

asio::awaitable<Result<std::string>> radio_checks(mesh::Mesh& mesh, const radio::Radio& radio) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    // The history is passed on even when it is empty, unlike in the node check.
    auto gathering = checks::gather_radio_facts(**session, mesh.history(), mesh.clock());
    auto gathered = co_await std::move(gathering);
    if (!gathered) co_return fail(gathered.error());
    co_return diagnostics::findings_reply(checks::check_radio(gathered->state.config, gathered->facts));
}

asio::awaitable<Result<std::string>> node_checks(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t node) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    // The node check takes over this handle, and the session error is reported ahead of a closed
    // history.
    auto history = mesh.history();
    if (!history) co_return fail(store::history_not_open);
    auto gathering = checks::gather_node_facts(**session, std::move(history), node, mesh.clock());
    auto gathered = co_await std::move(gathering);
    if (!gathered) co_return fail(gathered.error());
    co_return diagnostics::findings_reply(checks::check_node(*gathered));
}

}  // namespace zorvi::mesh_commands
