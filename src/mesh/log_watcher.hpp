#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/mesh.hpp"
#include "session/broadcast.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {

// What a console line says about a rebroadcast of a packet this radio sent.
struct RelaySighting {
    std::uint32_t packet_id = 0;
    std::uint32_t relay = 0;  // the relay number as the radio prints it: the relay's last byte
    std::optional<float> snr;
    std::optional<std::int32_t> rssi;

    friend bool operator==(const RelaySighting&, const RelaySighting&) = default;
};

// Reads "... rebroadcasting for us (id=0x... rxSNR=... rxRSSI=... relay=0x...)": only what follows
// the phrase counts, each key at its first occurrence. None without the phrase, a readable id, or
// a readable relay other than 0.
std::optional<RelaySighting> parse_relay_line(std::string_view line);

// Records a sighting in `line` as a "relayHeard" delivery event of the open history; lines that
// say nothing of the kind, and every line while no history is open, change nothing.
Status handle_radio_log_line(Mesh& mesh, std::string_view line);

// The radio-log watcher of one session: handles each log line until the broadcast ends or the
// mesh side is gone. A failure to record is logged and the watcher goes on.
asio::awaitable<void> watch_radio_log(session::Broadcast<std::string>::Reader lines, std::weak_ptr<Mesh> mesh);

}  // namespace zorvi::mesh
