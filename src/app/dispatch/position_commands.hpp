#pragma once

// The position sources' commands: the status, switching a source, everything off, and the
// computer's own position and its errors from the page.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

Result<nlohmann::json> position_status(Invocation& call);
asio::awaitable<Result<nlohmann::json>> position_set(Invocation& call);
Result<nlohmann::json> position_stop_all(Invocation& call);
Result<nlohmann::json> position_push(Invocation& call);
Result<nlohmann::json> position_error(Invocation& call);

}  // namespace zorvi::app::dispatch
