#pragma once

// The board and release lists, and the flash command.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> hardware_list(Invocation& call);
asio::awaitable<Result<nlohmann::json>> firmware_releases(Invocation& call);
asio::awaitable<Result<nlohmann::json>> release_targets(Invocation& call);
asio::awaitable<Result<nlohmann::json>> flash_start(Invocation& call);

}  // namespace zorvi::app::dispatch
