#pragma once

// The least of the command line that the control socket needs until the real one exists: the
// context of one run, its output lines, and `run_cli_words`, which answers every non-empty command
// line with an error.

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zorvi::ipc {

// One output line of a command line: an ordinary line, or a warning.
struct OutputLine {
    bool warn = false;
    std::string text;
};

// Called synchronously for every output line while the run goes on.
using OutputSink = std::function<void(OutputLine)>;

// The radio session and the mesh handle the run acts on. They belong to subsystems that do not
// exist in this module's build yet, so they travel as opaque shared handles.
using SessionRef = std::shared_ptr<void>;
using MeshRef = std::shared_ptr<void>;

// The context of one command-line run; the send limiter that scripts use is not needed here.
struct ExecContext {
    OutputSink output;
    SessionRef radio;
    MeshRef mesh;
    bool may_change_settings = false;
    bool may_restart = false;
    bool dry_run = false;
    bool from_terminal = false;
};

// Runs one command line given as words.
using CliRunner = std::function<asio::awaitable<Status>(ExecContext, std::vector<std::string>)>;

// An empty command line, or one that is only "zorvi" or "meshtastic" (exactly), succeeds and does
// nothing; any other fails with "Command lines aren't available in this build yet".
asio::awaitable<Status> run_cli_words(ExecContext context, std::vector<std::string> words);

}  // namespace zorvi::ipc
