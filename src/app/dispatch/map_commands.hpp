#pragma once

// The map library's commands: the maps folder's listing, deleting a map, stopping a map write,
// the size of a download, downloads and imports.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

Result<nlohmann::json> map_list(Invocation& call);
Result<nlohmann::json> map_delete(Invocation& call);
Result<nlohmann::json> map_cancel(Invocation& call);
asio::awaitable<Result<nlohmann::json>> map_estimate(Invocation& call);
asio::awaitable<Result<nlohmann::json>> map_download(Invocation& call);
asio::awaitable<Result<nlohmann::json>> map_import(Invocation& call);

}  // namespace zorvi::app::dispatch
