/*
 * Saves a diagnostics file about a node, or compares a file made elsewhere with one built on the
 * spot. Both commands need a radio session and an open history, and both get this radio's side
 * from the same builder, so saved and compared files have the same make-up. Reading and writing
 * the disk goes through the blocking runner, and each step that fails ends the command with its
 * own error.
 */
#include "mesh_commands/diag_file_commands.hpp"

#include "diagfile/compare.hpp"
#include "diagfile/diag_file.hpp"
#include "diagfile/diag_reader.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"

namespace zorvi::mesh_commands {

namespace {
constexpr std::uint32_t compare_days = 30;
}

asio::awaitable<Status> diag_export(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t node, std::uint32_t days,
                                    std::string path) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    auto history = mesh.history();
    if (!history) co_return fail(store::history_not_open);
    auto building = diagfile::build_diag_file(**session, std::move(history), node, days, mesh.clock());
    auto file = co_await std::move(building);
    if (!file) co_return fail(file.error());
    // The closure owns both the path and the finished file, so the write refers to nothing in this
    // frame.
    auto saving = runtime::run_blocking(
        [path = std::move(path), file = std::move(*file)] { return diagfile::save_diag_file(path, file); });
    co_return co_await std::move(saving);
}

asio::awaitable<Result<std::string>> diag_compare(mesh::Mesh& mesh, const radio::Radio& radio, std::string path) {
    auto reading = runtime::run_blocking([path = std::move(path)] { return diagfile::open_diag_file(path); });
    auto theirs = co_await std::move(reading);
    if (!theirs) co_return fail(theirs.error());
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    auto history = mesh.history();
    if (!history) co_return fail(store::history_not_open);
    // The node number comes out of their file: our file describes the radio that made theirs.
    auto building = diagfile::build_diag_file(**session, std::move(history), theirs->radio.num, compare_days, mesh.clock());
    auto mine = co_await std::move(building);
    if (!mine) co_return fail(mine.error());
    co_return diagfile::comparison_json(diagfile::compare_diag_files(*mine, *theirs));
}

}  // namespace zorvi::mesh_commands
