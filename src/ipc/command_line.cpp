/*
 * Drops a leading program name, `zorvi` or `meshtastic`, then succeeds on an empty list and fails
 * on any words that remain.
 */
#include "ipc/command_line.hpp"

namespace zorvi::ipc {

asio::awaitable<Status> run_cli_words(ExecContext context, std::vector<std::string> words) {
    (void)context;
    if (!words.empty() && (words.front() == "zorvi" || words.front() == "meshtastic")) {
        words.erase(words.begin());
    }
    if (words.empty()) co_return Status{};
    co_return fail("Command lines aren't available in this build yet");
}

}  // namespace zorvi::ipc
