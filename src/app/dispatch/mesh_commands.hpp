/*
 * Declares command handlers of one shape: each takes the Invocation by reference and yields one
 * Answer. Those returning a plain Answer finish inside the call. Those returning an awaitable run
 * nothing until awaited, and since they hold only a reference, the Invocation must outlive the
 * whole coroutine.
 */
#pragma once

// Waypoints, remote GPIO, raw admin messages and nodes: one job each.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> waypoint_send(Invocation& call);
asio::awaitable<Answer> waypoint_delete(Invocation& call);
asio::awaitable<Answer> gpio_ready(Invocation& call);
asio::awaitable<Answer> gpio_write(Invocation& call);
asio::awaitable<Answer> gpio_read(Invocation& call);
asio::awaitable<Answer> send_admin(Invocation& call);
asio::awaitable<Answer> store_forward_request(Invocation& call);
Answer list_nodes(Invocation& call);
Answer forget_node(Invocation& call);
Answer traceroutes(Invocation& call);
Answer telemetry(Invocation& call);
asio::awaitable<Answer> node_action(Invocation& call);
asio::awaitable<Answer> request_info(Invocation& call);
asio::awaitable<Answer> traceroute(Invocation& call);
Answer contact_parse(Invocation& call);
Answer contact_share(Invocation& call);
asio::awaitable<Answer> contact_add(Invocation& call);
asio::awaitable<Answer> exchange_keys(Invocation& call);

}  // namespace zorvi::app::dispatch
