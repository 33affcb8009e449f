/*
 * Passes the connection test and the radio and node checks on to mesh_commands. The three checks
 * suspend until their result arrives as JSON text, which is parsed into the page's JSON type; the
 * cancel command answers at once.
 */
#include "app/dispatch/conn_test_commands.hpp"

#include "mesh_commands/check_commands.hpp"
#include "mesh_commands/conn_test_commands.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> connection_test(Invocation& call) {
    auto testing = mesh_commands::connection_test(*call.handles.mesh, *call.handles.radio, call.value(0));
    auto answer = co_await std::move(testing);
    if (!answer) co_return fail(answer.error());
    // The text is parsed rather than wrapped, so the page receives an object and not a string that
    // contains JSON.
    co_return PageJson::parse(*answer);
}

// Takes no arguments and names no particular test; the null answer does not wait for a running
// test to end.
Answer connection_test_cancel(Invocation&) {
    mesh_commands::connection_test_cancel();
    return PageJson(nullptr);
}

asio::awaitable<Answer> radio_checks(Invocation& call) {
    auto checking = mesh_commands::radio_checks(*call.handles.mesh, *call.handles.radio);
    auto answer = co_await std::move(checking);
    if (!answer) co_return fail(answer.error());
    co_return PageJson::parse(*answer);
}

asio::awaitable<Answer> node_checks(Invocation& call) {
    auto checking = mesh_commands::node_checks(*call.handles.mesh, *call.handles.radio, call.u32(0));
    auto answer = co_await std::move(checking);
    if (!answer) co_return fail(answer.error());
    co_return PageJson::parse(*answer);
}

}  // namespace zorvi::app::dispatch
