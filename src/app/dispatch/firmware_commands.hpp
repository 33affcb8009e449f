#pragma once

// The board and release lists, and the flash command.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> hardware_list(Invocation& call);
asio::awaitable<Answer> firmware_releases(Invocation& call);
asio::awaitable<Answer> release_targets(Invocation& call);
asio::awaitable<Answer> flash_start(Invocation& call);

}  // namespace zorvi::app::dispatch
