#pragma once

// Turning Hardened mode on, off or to a new passphrase, and unlocking storage in it.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> storage_set_passphrase(Invocation& call);
asio::awaitable<Answer> storage_unlock(Invocation& call);

}  // namespace zorvi::app::dispatch
