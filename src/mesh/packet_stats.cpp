/*
 * Counts packets heard from other nodes and turns a copy of the counts into JSON.
 * PacketCounter::count adds an accepted packet to the totals and to the bucket of its minute while
 * holding the mutex. snapshot copies everything out under the same mutex, so packet_stats_json
 * works on a plain value and needs no lock.
 */
#include "mesh/packet_stats.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mesh/packet_text.hpp"

namespace zorvi::mesh {

std::string port_key(std::int32_t port) {
    if (port_num_known(port)) return std::string(port_name(port));
    return fmt::format("PORT_{}", port);
}

std::string packet_stats_json(const PacketStats& s) {
    nlohmann::ordered_json by_port = nlohmann::ordered_json::object();
    for (const auto& [key, n] : s.by_port) by_port[key] = n;
    nlohmann::ordered_json minutes = nlohmann::ordered_json::array();
    // A bucket becomes a two-element array, such as [120000,3] for three packets in the minute
    // that starts at 120,000 ms.
    for (const auto& [minute, n] : s.per_minute) minutes.push_back({minute, n});
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["since"] = s.since;
    j["total"] = s.total;
    j["encrypted"] = s.encrypted;
    j["viaMqtt"] = s.via_mqtt;
    j["byPort"] = std::move(by_port);
    j["perMinute"] = std::move(minutes);
    return j.dump();
}

void PacketCounter::count(const meshtastic::MeshPacket& p, std::uint32_t me, std::int64_t now) {
    if (p.from == 0 || p.from == me) return;
    std::lock_guard lock(mu_);
    ++stats_.total;
    if (p.via_mqtt) ++stats_.via_mqtt;
    if (const auto* data = p.payload_variant.decoded()) {
        ++stats_.by_port[port_key(data->portnum)];
    } else {
        ++stats_.encrypted;
    }
    // Rounded toward negative infinity, like every minute start.
    std::int64_t minute = now - ((now % 60'000) + 60'000) % 60'000;
    if (!stats_.per_minute.empty() && stats_.per_minute.back().first == minute) {
        ++stats_.per_minute.back().second;
    } else {
        stats_.per_minute.emplace_back(minute, 1);
    }
    // Keeps 60 minute starts, the current one included: at minute 3,600,000 the limit is 60,000,
    // so the bucket at 0 goes and the one at 60,000 stays.
    while (!stats_.per_minute.empty() && stats_.per_minute.front().first < minute - 3'540'000)
        stats_.per_minute.pop_front();
}

PacketStats PacketCounter::snapshot() const {
    std::lock_guard lock(mu_);
    return stats_;
}

}  // namespace zorvi::mesh
