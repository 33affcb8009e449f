#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "script/engine/engine.hpp"

namespace zorvi::radio {
class Session;
}

namespace zorvi::script {

// The engine's timer task: every 5 s (missed ticks caught up one after another) it fires the
// schedules, the connection triggers and the node triggers. Ends once the engine is gone.
asio::awaitable<void> run_engine_loop(std::weak_ptr<Engine> engine);

// Starts the timer task on the engine's executor.
void spawn_engine_loop(const std::shared_ptr<Engine>& engine);

// One "node" notification (a stored node record): remembers its last-heard time and fires the
// node-appears handlers when it is new since the engine was made, or heard again after an hour.
void on_node_event(Engine& engine, const RunningScripts& scripts, const nlohmann::json& node);

// One incoming message: fires every message handler of the copied scripts that matches it.
asio::awaitable<void> dispatch_mesh_event(std::shared_ptr<Engine> engine, RunningScripts scripts, nlohmann::json message);

// The channel's own name; for the unnamed primary its modem preset's name (LongFast); else
// "Channel {index}".
asio::awaitable<std::string> channel_display_name(std::shared_ptr<radio::Session> session, std::uint32_t index);

}  // namespace zorvi::script
