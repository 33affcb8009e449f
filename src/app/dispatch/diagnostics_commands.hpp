#pragma once

// The computer checks and their one fix; the diagnostics file saved and compared.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> diagnostics_run(Invocation& call);
asio::awaitable<Answer> diagnostics_fix(Invocation& call);
asio::awaitable<Answer> diag_export(Invocation& call);
asio::awaitable<Answer> diag_compare(Invocation& call);

}  // namespace zorvi::app::dispatch
