#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace zorvi::store {

// One row of a per-node time series: its time and its stored JSON (null when not valid JSON).
struct TimedData {
    std::int64_t time = 0;
    nlohmann::ordered_json data;  // as stored, members in their stored order

    friend bool operator==(const TimedData&, const TimedData&) = default;
};

// A packet received from another node and addressed to this radio.
struct Receipt {
    std::uint32_t packet_id = 0;
    std::uint32_t from_node = 0;
    std::int64_t time = 0;
    std::int32_t port = 0;
    bool pki = false;
    std::optional<float> snr;
    std::optional<std::uint32_t> hops;

    friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct ListeningPeriod {
    std::int64_t start = 0;
    std::int64_t end = 0;

    friend bool operator==(const ListeningPeriod&, const ListeningPeriod&) = default;
};

struct TelemetryNode {
    std::uint32_t num = 0;
    std::int64_t count = 0;
    std::int64_t latest = 0;

    friend bool operator==(const TelemetryNode&, const TelemetryNode&) = default;
};

// Incoming messages (reactions left out) from one node, counted per channel, recipient and encryption.
struct ReceivedCount {
    std::uint32_t channel = 0;
    std::uint32_t to_node = 0;
    bool pki = false;
    std::uint32_t count = 0;

    friend bool operator==(const ReceivedCount&, const ReceivedCount&) = default;
};

}  // namespace zorvi::store
