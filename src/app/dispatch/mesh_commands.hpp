#pragma once

// Waypoints, remote GPIO and raw admin messages: one job each.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> waypoint_send(Invocation& call);
asio::awaitable<Result<nlohmann::json>> waypoint_delete(Invocation& call);
asio::awaitable<Result<nlohmann::json>> gpio_ready(Invocation& call);
asio::awaitable<Result<nlohmann::json>> gpio_write(Invocation& call);
asio::awaitable<Result<nlohmann::json>> gpio_read(Invocation& call);
asio::awaitable<Result<nlohmann::json>> send_admin(Invocation& call);
asio::awaitable<Result<nlohmann::json>> store_forward_request(Invocation& call);

}  // namespace zorvi::app::dispatch
