#pragma once

// Making and ending the radio connection, and talking to the radio directly.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> connect(Invocation& call);
asio::awaitable<Result<nlohmann::json>> disconnect(Invocation& call);
asio::awaitable<Result<nlohmann::json>> send_to_radio(Invocation& call);
asio::awaitable<Result<nlohmann::json>> radio_snapshot(Invocation& call);

}  // namespace zorvi::app::dispatch
