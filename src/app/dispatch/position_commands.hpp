#pragma once

// The position sources' commands: the status, switching a source, everything off, and the
// computer's own position and its errors from the page.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

Answer position_status(Invocation& call);
asio::awaitable<Answer> position_set(Invocation& call);
Answer position_stop_all(Invocation& call);
Answer position_push(Invocation& call);
Answer position_error(Invocation& call);

}  // namespace zorvi::app::dispatch
