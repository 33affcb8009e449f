#pragma once

// The connection test: an optional traceroute, then numbered test messages to one node (and as
// many to a private channel for comparison), each followed to its delivery outcome, ending in
// findings that say in plain words what works and what doesn't.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conntest/test_clock.hpp"
#include "diagnostics/finding.hpp"
#include "mesh/mesh.hpp"
#include "radio/radio.hpp"
#include "store/delivery.hpp"
#include "util/error.hpp"

namespace zorvi::conntest {

inline constexpr std::chrono::milliseconds poll_interval{250};
inline constexpr std::chrono::milliseconds pause_after_message{2000};
inline constexpr std::chrono::seconds base_wait{20};
inline constexpr std::chrono::seconds wait_per_hop{8};
inline constexpr std::size_t min_channel_key = 16;
inline constexpr double signal_gap_db = 8.0;
inline constexpr std::string_view refused_channel =
    "Test packets only go to channels with a key of their own, never a public one";

struct Plan {
    std::uint32_t node = 0;
    std::uint32_t packets = 0;
    bool traceroute = true;
    std::optional<std::uint32_t> channel;

    friend bool operator==(const Plan&, const Plan&) = default;
};

struct TestPacket {
    std::uint32_t packet_id = 0;
    std::uint32_t to = 0;
    std::string outcome;
    std::string title;
    std::optional<std::int64_t> ms;
    std::optional<std::uint32_t> hops;
    std::optional<std::string> code;

    friend bool operator==(const TestPacket&, const TestPacket&) = default;
};

struct ConnTestResult {
    std::uint32_t node = 0;
    std::int64_t started = 0;
    std::optional<nlohmann::ordered_json> trace;
    std::optional<std::string> trace_error;
    std::optional<std::vector<std::uint32_t>> previous_route;
    std::vector<TestPacket> packets;
    std::vector<TestPacket> channel_packets;
    bool cancelled = false;
    std::vector<diagnostics::Finding> findings;
};

// Whether the delivery has reached an outcome; a broadcast also once a neighbour repeated it.
bool delivery_settled(const store::StoredDelivery& delivery);
// The test message's verdict from the last delivery record read (none: none could be read), sent
// at `sent_at` (Unix ms); `settled` says whether the wait ended on an outcome.
TestPacket classify_delivery(std::uint32_t packet_id, std::uint32_t to, std::int64_t sent_at,
                             const std::optional<store::StoredDelivery>& last, bool settled);

// How long one test message may wait for its outcome under the radio's hop limit.
std::chrono::milliseconds message_wait(std::uint32_t hop_limit);

// Runs the whole test and publishes its steps as "connTest" through `sink`. `cancel` is read
// before each message and between polls; every wait runs on `clock`. Fails, before anything is
// published or sent, only for a missing or public comparison channel.
asio::awaitable<Result<ConnTestResult>> run_connection_test(mesh::Mesh& mesh, radio::Session& session,
                                                            mesh::NotificationSink sink, Plan plan,
                                                            const std::atomic<bool>& cancel, TestClock& clock);

// The node numbers under "towards" (entries that aren't non-negative 32-bit integers skipped);
// none when the value isn't an object with such an array.
std::optional<std::vector<std::uint32_t>> trace_towards(const nlohmann::json& trace);

// The stored long name of the node, else "!" and its number in 8 hex digits.
std::string node_display_name(const mesh::Mesh& mesh, std::uint32_t node);
std::string route_names(const mesh::Mesh& mesh, const std::vector<std::uint32_t>& nodes);

// JSON, members in their fixed order. The writers append `"name":[...]` to an object being written.
nlohmann::ordered_json test_packet_value(const TestPacket& packet);
void write_test_packet(std::string& out, const TestPacket& packet);
void write_test_packets(std::string& out, std::string_view name, const std::vector<TestPacket>& packets);
void write_findings_field(std::string& out, const std::vector<diagnostics::Finding>& findings);
std::string conn_test_result_json(const ConnTestResult& result);

}  // namespace zorvi::conntest
