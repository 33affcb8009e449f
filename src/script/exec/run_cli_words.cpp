#include "script/exec/run_cli_words.hpp"

#include "script/args/parse.hpp"
#include "script/exec/exec.hpp"

namespace zorvi::script {

asio::awaitable<Status> run_cli_words(ExecContext context, std::vector<std::string> words) {
    if (!words.empty() && (words.front() == "zorvi" || words.front() == "meshtastic")) words.erase(words.begin());
    // Nothing to run: not even the radio's readiness is asked.
    if (words.empty()) co_return Status{};
    auto args = parse_command_line(words);
    if (!args) co_return fail(std::move(args.error()));
    co_return co_await exec_command_line(std::move(context), std::move(*args));
}

}  // namespace zorvi::script
