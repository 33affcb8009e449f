#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "changes/change.hpp"
#include "radio/node_settings.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::changes {

// The radio takes settings messages one at a time; this long after each one before the next.
inline constexpr std::chrono::milliseconds settings_message_gap{150};

struct ApplyOptions {
    // Waits without blocking a thread; a steady timer on the caller's executor when empty.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

// Sends `changes` to `dest` (absent, or the radio's own number: the connected radio) as one edit
// transaction: begin_edit_settings, each payload of admin_messages_for_changes followed by a
// pause, commit_edit_settings. Answers the number of payloads sent; an empty list sends nothing at
// all. The first failure ends the transaction there, without its commit, and is the result.
// Transactions to one node of one session take turns, so two never share the node's edit.
asio::awaitable<Result<std::size_t>> apply_change_list(std::shared_ptr<radio::Session> session,
                                                       std::optional<std::uint32_t> dest,
                                                       std::vector<Change> changes, radio::NodeSettings settings,
                                                       ApplyOptions options = {});

}  // namespace zorvi::changes
