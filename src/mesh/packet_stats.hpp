#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "meshtastic/codec.hpp"

namespace zorvi::mesh {

// Counts of packets heard from other nodes since start-up; kept in memory only.
struct PacketStats {
    std::int64_t since = 0;
    std::uint64_t total = 0;
    std::uint64_t encrypted = 0;  // payload still encrypted, or none
    std::uint64_t via_mqtt = 0;
    std::map<std::string, std::uint64_t> by_port;
    std::deque<std::pair<std::int64_t, std::uint64_t>> per_minute;  // oldest first, the last hour

    friend bool operator==(const PacketStats&, const PacketStats&) = default;
};

// The by_port key: the schema name of a known port, else "PORT_" and the number.
std::string port_key(std::int32_t port);

// {since, total, encrypted, viaMqtt, byPort, perMinute} in that order.
std::string packet_stats_json(const PacketStats& stats);

// The statistics behind their own lock.
class PacketCounter {
public:
    explicit PacketCounter(std::int64_t since) { stats_.since = since; }

    // Skips packets from 0 and from this radio (`me`).
    void count(const meshtastic::MeshPacket& packet, std::uint32_t me, std::int64_t now);
    PacketStats snapshot() const;

private:
    mutable std::mutex mu_;
    PacketStats stats_;
};

}  // namespace zorvi::mesh
