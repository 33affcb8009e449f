#pragma once

#include <expected>
#include <string>

#include "link/link.hpp"
#include "link/serial_port.hpp"

namespace zorvi::link {

inline constexpr std::uint32_t radio_baud = 115200;

// Opens `port` at 115200 baud and starts the link's two plain threads, "serial-write {port}"
// (sends the 32-byte wake-up, then framed payloads) and "serial-read {port}". Blocking: call it on
// the pool for blocking work. The port closes once both threads have finished.
std::expected<Link, SerialOpenError> open_serial_link(const std::string& port);

namespace detail {
// The reader's loop, run on the calling thread until the link ends: a hang-up of the peer (poll
// reports it, or a read returns nothing although poll said readable) ends it with
// "USB connection lost (Broken pipe)".
void run_serial_reader(SerialPort port, Sender<LinkEvent> incoming, std::shared_ptr<std::atomic<bool>> stop);
// The writer's loop, likewise: the wake-up bytes, a pause, then each payload framed. Once `stop`
// is set only a pending goodbye and what was queued before it are written.
void run_serial_writer(SerialPort port, Receiver<Bytes> outgoing, Sender<LinkEvent> incoming,
                       std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Farewell> farewell);
}  // namespace detail

}  // namespace zorvi::link
