#pragma once

// The computer checks and their one fix.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> diagnostics_run(Invocation& call);
asio::awaitable<Result<nlohmann::json>> diagnostics_fix(Invocation& call);

}  // namespace zorvi::app::dispatch
