#pragma once

// The map library's commands: the maps folder's listing, deleting a map, stopping a map write,
// the size of a download, downloads and imports.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

Answer map_list(Invocation& call);
Answer map_delete(Invocation& call);
Answer map_cancel(Invocation& call);
asio::awaitable<Answer> map_estimate(Invocation& call);
asio::awaitable<Answer> map_download(Invocation& call);
asio::awaitable<Answer> map_import(Invocation& call);

}  // namespace zorvi::app::dispatch
