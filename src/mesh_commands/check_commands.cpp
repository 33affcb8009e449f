#include "mesh_commands/check_commands.hpp"

#include "checks/radio_checks.hpp"

namespace zorvi::mesh_commands {

asio::awaitable<Result<std::string>> radio_checks(mesh::Mesh& mesh, const radio::Radio& radio) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    auto gathering = checks::gather_radio_facts(**session, mesh.history(), mesh.clock());
    auto gathered = co_await std::move(gathering);
    if (!gathered) co_return fail(gathered.error());
    co_return diagnostics::findings_reply(checks::check_radio(gathered->state.config, gathered->facts));
}

}  // namespace zorvi::mesh_commands
