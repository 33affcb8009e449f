#pragma once

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> connection_test(Invocation& call);
Result<nlohmann::json> connection_test_cancel(Invocation& call);
asio::awaitable<Result<nlohmann::json>> node_checks(Invocation& call);
asio::awaitable<Result<nlohmann::json>> radio_checks(Invocation& call);

}  // namespace zorvi::app::dispatch
