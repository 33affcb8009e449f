/*
 * Connects the page's mesh, node, contact and GPIO commands to the functions in mesh_commands.
 * Each body reads its arguments by position, passes the handles it needs by reference and returns
 * the outcome. Functions that give only a Status go through null_or_error, some already return an
 * Answer, and the remaining results are wrapped as JSON. The references stay valid across awaits
 * because the Invocation, which owns the handles, lives in the dispatcher's coroutine until the
 * body is done.
 */
#include "app/dispatch/mesh_commands.hpp"

#include "mesh_commands/admin_command.hpp"
#include "mesh_commands/contact_commands.hpp"
#include "mesh_commands/gpio_commands.hpp"
#include "mesh_commands/node_commands.hpp"
#include "mesh_commands/store_forward_commands.hpp"
#include "mesh_commands/waypoint_commands.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;

// Takes a reference so that an awaited Status can be passed directly: the temporary lives until
// the whole expression has been evaluated.
Answer null_or_error(const Status& status) {
    if (!status) return fail(status.error());
    return json(nullptr);
}

}  // namespace

asio::awaitable<Answer> waypoint_send(Invocation& call) {
    std::optional<std::uint32_t> to;
    // An omitted second argument stays nullopt, so the send can tell "not given" from the number
    // 0.
    if (call.given(1)) to = call.u32(1);
    co_return co_await mesh_commands::waypoint_send(*call.handles.mesh, *call.handles.radio, call.u32(0), to,
                                                    call.value(2));
}

asio::awaitable<Answer> waypoint_delete(Invocation& call) {
    co_return null_or_error(
        co_await mesh_commands::waypoint_delete(*call.handles.mesh, *call.handles.radio, call.u32(0)));
}

asio::awaitable<Answer> gpio_ready(Invocation& call) {
    co_return null_or_error(co_await mesh_commands::gpio_ready(*call.handles.radio));
}

asio::awaitable<Answer> gpio_write(Invocation& call) {
    // The accessors must match the kinds in the table: u32 on an argument decoded as another type
    // throws, and the dispatcher answers with an error.
    co_return null_or_error(
        co_await mesh_commands::gpio_write(*call.handles.radio, call.u32(0), call.u32(1), call.u32(2)));
}

asio::awaitable<Answer> gpio_read(Invocation& call) {
    // The second argument is 64 bits wide, unlike those of gpio_write, and has to be read with
    // u64.
    auto levels = co_await mesh_commands::gpio_read(*call.handles.radio, call.u32(0), call.u64(1));
    if (!levels) co_return fail(levels.error());
    // A successful read answers with the levels themselves, where the other GPIO commands answer
    // null.
    co_return json(*levels);
}

asio::awaitable<Answer> send_admin(Invocation& call) {
    // The request is handed over as the JSON the page sent; its contents are not checked at this
    // level.
    co_return null_or_error(co_await mesh_commands::send_admin(*call.handles.radio, call.value(0)));
}

asio::awaitable<Answer> store_forward_request(Invocation& call) {
    co_return null_or_error(co_await mesh_commands::store_forward_request(*call.handles.radio, call.u32(0),
                                                                          call.u32(1), call.u32(2)));
}

Answer list_nodes(Invocation& call) { return mesh_commands::list_nodes(*call.handles.mesh); }

Answer forget_node(Invocation& call) {
    return null_or_error(mesh_commands::forget_node(*call.handles.mesh, call.u32(0)));
}

// Reads from the mesh handle alone, while traceroute below also takes the radio and has to be
// awaited.
Answer traceroutes(Invocation& call) { return mesh_commands::traceroutes(*call.handles.mesh, call.u32(0)); }

Answer telemetry(Invocation& call) {
    return mesh_commands::telemetry(*call.handles.mesh, call.u32(0), call.i64(1));
}

asio::awaitable<Answer> node_action(Invocation& call) {
    co_return null_or_error(
        co_await mesh_commands::node_action(*call.handles.mesh, *call.handles.radio, call.u32(0), call.text(1)));
}

asio::awaitable<Answer> request_info(Invocation& call) {
    co_return null_or_error(
        co_await mesh_commands::request_info(*call.handles.mesh, *call.handles.radio, call.u32(0), call.text(1)));
}

asio::awaitable<Answer> traceroute(Invocation& call) {
    // The awaited result is already an Answer, so value and error both pass through unchanged.
    co_return co_await mesh_commands::traceroute(*call.handles.mesh, *call.handles.radio, call.u32(0));
}

// Works on the given text alone and needs no handle, so this body can run without a mesh or a
// radio.
Answer contact_parse(Invocation& call) { return mesh_commands::contact_parse(call.text(0)); }

Answer contact_share(Invocation& call) { return mesh_commands::contact_share(*call.handles.mesh, call.u32(0)); }

asio::awaitable<Answer> contact_add(Invocation& call) {
    co_return null_or_error(
        co_await mesh_commands::contact_add(*call.handles.mesh, *call.handles.radio, call.text(0), call.flag(1)));
}

asio::awaitable<Answer> exchange_keys(Invocation& call) {
    auto answered = co_await mesh_commands::exchange_keys(*call.handles.radio, call.u32(0));
    if (!answered) co_return fail(answered.error());
    // The page gets the value exchange_keys returned, so success carries more than the null of the
    // neighbouring commands.
    co_return json(*answered);
}

}  // namespace zorvi::app::dispatch
