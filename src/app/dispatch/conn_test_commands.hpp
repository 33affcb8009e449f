/*
 * Declares the handlers for the connection test, its cancellation, and the checks of radio and
 * node.
 */
#pragma once

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> connection_test(Invocation& call);
Answer connection_test_cancel(Invocation& call);
asio::awaitable<Answer> node_checks(Invocation& call);
asio::awaitable<Answer> radio_checks(Invocation& call);

}  // namespace zorvi::app::dispatch
