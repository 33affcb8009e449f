#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.hpp"
#include "util/error.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> export_config(Invocation& call);
asio::awaitable<Result<nlohmann::json>> backup_now(Invocation& call);
Result<nlohmann::json> list_backups(Invocation& call);
Result<nlohmann::json> delete_backup(Invocation& call);
asio::awaitable<Result<nlohmann::json>> read_backup(Invocation& call);

}  // namespace zorvi::app::dispatch
