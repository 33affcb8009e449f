#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "changes/change.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::commands {

// How long after a settings change to the connected radio its configuration is asked for again.
inline constexpr std::chrono::milliseconds refresh_after_apply{2000};

using Pause = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

struct ChangeCommandOptions {
    // Every wait (the gaps of the transaction, the refresh's delay); a steady timer when empty.
    Pause pause;
};

// Applies `changes` as one edit transaction to the connected radio (no dest, or its own number)
// or to a remote node read before ("Load that node's settings first" otherwise), and answers the
// number of settings messages sent. After every successful apply to the connected radio, also an
// empty one, its configuration is asked for again a little later.
asio::awaitable<Result<std::size_t>> apply_changes(const radio::Radio& radio, std::optional<std::uint32_t> dest,
                                                   std::vector<changes::Change> changes,
                                                   ChangeCommandOptions options = {});

// The command lines of `changes` for that node; a node whose settings are not at hand is taken to
// have none. Fails only without a radio.
asio::awaitable<Result<std::vector<std::string>>> cli_commands(const radio::Radio& radio,
                                                               std::optional<std::uint32_t> dest,
                                                               std::vector<changes::Change> changes);

// Starts, detached, the wait and the configuration request that let the program's copy of the
// radio's state catch up after a settings change; it holds the session until then.
void refresh_config_after_apply(std::shared_ptr<radio::Session> session, Pause pause = {});

// The same, awaited: waits, then queues want_config_id (69420 without the node list, otherwise a
// random nonce with its top bit set) and makes its nonce known to the session. A closed link drops
// the request.
asio::awaitable<void> refresh_config(std::shared_ptr<radio::Session> session, Pause pause = {});

}  // namespace zorvi::commands
