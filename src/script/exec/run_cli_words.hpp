#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "script/exec/exec_context.hpp"
#include "util/error.hpp"

namespace zorvi::script {

// The one entry of every caller to the command line: drops a leading "zorvi" or "meshtastic"
// word (exactly), parses the rest and runs it with `context`. A line with no other word does
// nothing and succeeds; a parse error is the run's error.
asio::awaitable<Status> run_cli_words(ExecContext context, std::vector<std::string> words);

}  // namespace zorvi::script
