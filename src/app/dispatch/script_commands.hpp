#pragma once

// The script engine's named commands and the command box.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.hpp"
#include "util/error.hpp"

namespace zorvi::app::dispatch {

// The saved-list commands run one at a time on the blocking pool: they read and write scripts.vault.
asio::awaitable<Answer> scripts_list(Invocation& call);
asio::awaitable<Answer> scripts_status(Invocation& call);
asio::awaitable<Answer> script_save(Invocation& call);
asio::awaitable<Answer> script_delete(Invocation& call);
asio::awaitable<Answer> script_start(Invocation& call);
asio::awaitable<Answer> script_stop(Invocation& call);
asio::awaitable<Answer> script_logs(Invocation& call);

// script_dry_run (source, perms): what the script would do, as log lines; nothing is sent.
asio::awaitable<Answer> script_dry_run(Invocation& call);

// run_command (line, dryRun): one command line against the connected radio with every
// permission, its output lines answered at once when it ends.
asio::awaitable<Answer> run_command(Invocation& call);

}  // namespace zorvi::app::dispatch
