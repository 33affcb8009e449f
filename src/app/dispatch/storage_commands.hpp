#pragma once

// Turning Hardened mode on, off or to a new passphrase, and unlocking storage in it.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> storage_set_passphrase(Invocation& call);
asio::awaitable<Result<nlohmann::json>> storage_unlock(Invocation& call);

}  // namespace zorvi::app::dispatch
