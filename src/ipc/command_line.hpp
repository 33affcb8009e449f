#pragma once

// What the control socket needs of the command line: the context of one run, its output lines,
// and the runner, `script::run_cli_words` unless a test puts another in its place.

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "script/exec/exec_context.hpp"
#include "script/exec/run_cli_words.hpp"
#include "util/error.hpp"

namespace zorvi::ipc {

using script::ExecContext;
using script::OutputLine;
using script::OutputSink;
using script::run_cli_words;
using SessionRef = std::shared_ptr<radio::Session>;
using MeshRef = std::shared_ptr<mesh::Mesh>;

// Runs one command line given as words.
using CliRunner = std::function<asio::awaitable<Status>(ExecContext, std::vector<std::string>)>;

}  // namespace zorvi::ipc
