#pragma once

// The radio source: the connected radio's own position (its GPS, or the position set on it by
// hand), asked of the radio itself once a minute and whenever the connection changes, and taken
// from every report of its own position.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "meshtastic/channel.codec.hpp"
#include "meshtastic/node.codec.hpp"
#include "position/positions.hpp"

namespace zorvi::position {

// The task body; it ends only when the service is gone or the task is cancelled.
asio::awaitable<void> run_radio_position(SessionReceiver sessions, std::weak_ptr<Positions> service);

// The radio's position as a radio fix stamped with the computer's clock, offered to the service.
// A position without both coordinates, or at 0/0, changes nothing.
void accept_radio_position(Positions& service, const meshtastic::Position& position);

// The channel to ask on: the highest position precision among the enabled channels that share
// positions, the last of equals; none when no channel shares them.
std::optional<std::int32_t> position_channel(const std::vector<meshtastic::Channel>& channels);

// 23300 × 2^(10 − bits) metres for 1 to 31 bits; none otherwise.
std::optional<double> precision_accuracy_m(std::uint32_t precision_bits);

// Starts the task on the process scheduler with the service's own subscription; the returned
// function cancels it (from any thread). Null when the service has no subscription.
std::function<void()> spawn_radio_position(const std::shared_ptr<Positions>& service);

}  // namespace zorvi::position
