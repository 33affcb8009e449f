#include "app/dispatch/radio_commands.hpp"

namespace zorvi::app::dispatch {

// The radio handle of this build cannot open a link yet.
asio::awaitable<Result<nlohmann::json>> connect(Invocation&) { co_return fail(not_in_this_build); }
asio::awaitable<Result<nlohmann::json>> disconnect(Invocation&) { co_return fail(not_in_this_build); }
asio::awaitable<Result<nlohmann::json>> send_to_radio(Invocation&) { co_return fail(not_in_this_build); }
asio::awaitable<Result<nlohmann::json>> radio_snapshot(Invocation&) { co_return fail(not_in_this_build); }

}  // namespace zorvi::app::dispatch
