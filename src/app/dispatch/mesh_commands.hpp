#pragma once

// Waypoints, remote GPIO, raw admin messages and nodes: one job each.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> waypoint_send(Invocation& call);
asio::awaitable<Result<nlohmann::json>> waypoint_delete(Invocation& call);
asio::awaitable<Result<nlohmann::json>> gpio_ready(Invocation& call);
asio::awaitable<Result<nlohmann::json>> gpio_write(Invocation& call);
asio::awaitable<Result<nlohmann::json>> gpio_read(Invocation& call);
asio::awaitable<Result<nlohmann::json>> send_admin(Invocation& call);
asio::awaitable<Result<nlohmann::json>> store_forward_request(Invocation& call);
Result<nlohmann::json> list_nodes(Invocation& call);
Result<nlohmann::json> forget_node(Invocation& call);
Result<nlohmann::json> traceroutes(Invocation& call);
Result<nlohmann::json> telemetry(Invocation& call);
asio::awaitable<Result<nlohmann::json>> node_action(Invocation& call);
asio::awaitable<Result<nlohmann::json>> request_info(Invocation& call);
asio::awaitable<Result<nlohmann::json>> traceroute(Invocation& call);
Result<nlohmann::json> contact_parse(Invocation& call);
Result<nlohmann::json> contact_share(Invocation& call);
asio::awaitable<Result<nlohmann::json>> contact_add(Invocation& call);
asio::awaitable<Result<nlohmann::json>> exchange_keys(Invocation& call);

}  // namespace zorvi::app::dispatch
