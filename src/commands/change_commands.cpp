/*
 * Applies a list of setting changes to the connected radio or a remote node, or renders the same
 * list as command lines without sending it. Both paths first get the session, decide whether the
 * target is remote, and load that node's settings. After a successful local apply, a detached task
 * waits and then asks the radio for its configuration again, so the session's state catches up.
 */
#include "commands/change_commands.hpp"

#include <random>

#include "changes/node_settings.hpp"
#include "changes/transaction.hpp"
#include "commands/command_lines.hpp"
#include "logging/log.hpp"
#include "meshtastic/codec.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::commands {
namespace {

constexpr std::uint32_t no_nodes_nonce = 69420;

// The top bit is forced on, so the result is at least 2147483648 and can't be 0 or equal
// no_nodes_nonce.
std::uint32_t random_nonce() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator()) | 0x80000000u;
}

// A dest that is not the connected radio itself; also any dest before the own number is known.
bool is_remote(std::optional<std::uint32_t> dest, std::optional<std::uint32_t> own) {
    return dest && (!own || *dest != *own);
}

}  // namespace

asio::awaitable<void> refresh_config(std::shared_ptr<radio::Session> session, Pause pause) {
    if (pause) co_await pause(refresh_after_apply);
    else co_await runtime::sleep_for(refresh_after_apply);
    const auto nonce = session->no_nodes() ? no_nodes_nonce : random_nonce();
    // Must come before the send, so the session already knows the nonce when the replies arrive.
    session->expect_config(nonce);
    meshtastic::ToRadio message;
    message.payload_variant.set_want_config_id(nonce);
    // Nothing waits for the answer: the session folds the radio's replies into its state.
    (void)session->frames().send(meshtastic::to_radio_encode(message));
}

// Returns at once; the spawned task holds its own reference to the session, and a failure is only
// logged.
void refresh_config_after_apply(std::shared_ptr<radio::Session> session, Pause pause) {
    asio::co_spawn(runtime::scheduler(), refresh_config(std::move(session), std::move(pause)),
                   runtime::log_failure(log::app.data(), "configuration refresh"));
}

asio::awaitable<Result<std::size_t>> apply_changes(const radio::Radio& radio, std::optional<std::uint32_t> dest,
                                                   std::vector<changes::Change> changes,
                                                   ChangeCommandOptions options) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    const bool remote = is_remote(dest, co_await (*session)->my_node_num());
    auto settings = co_await changes::node_settings_for(radio, dest);
    if (!settings) co_return fail(settings.error());
    changes::ApplyOptions apply;
    // Copied, not moved, because the refresh below still needs options.pause.
    apply.pause = options.pause;
    auto sent = co_await changes::apply_change_list(*session, remote ? dest : std::nullopt, std::move(changes),
                                                    std::move(*settings), std::move(apply));
    if (!sent) co_return fail(sent.error());
    // Skipped for remote targets, as the request goes to the connected radio, whose own
    // configuration didn't change.
    if (!remote) refresh_config_after_apply(*session, std::move(options.pause));
    co_return *sent;
}

asio::awaitable<Result<std::vector<std::string>>> cli_commands(const radio::Radio& radio,
                                                               std::optional<std::uint32_t> dest,
                                                               std::vector<changes::Change> changes) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    const bool remote = is_remote(dest, co_await (*session)->my_node_num());
    auto settings = co_await changes::node_settings_for(radio, dest);
    // Unlike in apply_changes, a failure to load the settings isn't fatal here: default settings
    // stand in.
    co_return cli_lines_for_changes(changes, settings ? *settings : radio::NodeSettings{}, remote, dest);
}

}  // namespace zorvi::commands
