/*
 * Declares the backup command handlers: coroutines where the work waits on the radio or on a
 * blocking job, plain functions otherwise.
 */
#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.hpp"
#include "util/error.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> export_config(Invocation& call);
asio::awaitable<Answer> backup_now(Invocation& call);
Answer list_backups(Invocation& call);
Answer delete_backup(Invocation& call);
asio::awaitable<Answer> read_backup(Invocation& call);

}  // namespace zorvi::app::dispatch
