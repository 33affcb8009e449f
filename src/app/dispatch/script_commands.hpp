#pragma once

// The script engine's named commands.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.hpp"
#include "util/error.hpp"

namespace zorvi::app::dispatch {

// A script's `perms` object: the booleans `settings` and `danger`, both required.
Result<script::Perms> read_perms(const nlohmann::json& value);

// script_dry_run (source, perms): what the script would do, as log lines; nothing is sent.
asio::awaitable<Result<nlohmann::json>> script_dry_run(Invocation& call);

}  // namespace zorvi::app::dispatch
