#pragma once

// The computer checks and their one fix; the diagnostics file saved and compared.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> diagnostics_run(Invocation& call);
asio::awaitable<Result<nlohmann::json>> diagnostics_fix(Invocation& call);
asio::awaitable<Result<nlohmann::json>> diag_export(Invocation& call);
asio::awaitable<Result<nlohmann::json>> diag_compare(Invocation& call);

}  // namespace zorvi::app::dispatch
