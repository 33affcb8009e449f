#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "script/engine/engine.hpp"

namespace zorvi::script {

// Walks every line a script would run, startup lines and each handler against a sample event,
// and says what would happen. Nothing is sent, nothing waits, and the engine is left as it was.
asio::awaitable<std::vector<ScriptLogLine>> script_dry_run(std::shared_ptr<Engine> engine, std::string source, Perms perms);

}  // namespace zorvi::script
