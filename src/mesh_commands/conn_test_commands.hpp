#pragma once

// The connection test's two commands: one test at a time, and a stop that the running test sees
// before its next message or poll.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "conntest/conn_test.hpp"
#include "mesh/mesh.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh_commands {

inline constexpr std::uint32_t max_test_packets = 5;

// Process-wide: set while a test runs, and raised by a stop until the next test starts.
std::atomic<bool>& conn_test_running();
std::atomic<bool>& conn_test_cancel();

// Reads a plan strictly: "node" and "packets" are required unsigned 32-bit numbers, "traceroute"
// a boolean (true when absent), "channel" one such number or null; other members are ignored.
// The text form also refuses a member given twice.
Result<conntest::Plan> read_plan(const nlohmann::json& value);
Result<conntest::Plan> read_plan_text(std::string_view text);

// Runs one test on the current session and answers with its result as compact JSON text.
asio::awaitable<Result<std::string>> connection_test(mesh::Mesh& mesh, const radio::Radio& radio,
                                                     nlohmann::json plan,
                                                     conntest::TestClock& clock = conntest::steady_test_clock());

// Asks a running test to stop; harmless when none runs.
void connection_test_cancel();

}  // namespace zorvi::mesh_commands
