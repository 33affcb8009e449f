#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meshtastic/mesh.pb.h"

// A stand-in Meshtastic radio for tests: speaks the stream framing on a loopback TCP port and on a
// pseudo-terminal, hands each ToRadio payload it receives to a pluggable handler, and sends back
// what the handler answers. It has its own deframer so that it is an independent peer of the
// program's link code. Faults can be injected at any time.
namespace zorvi::sim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// One thing the radio sends: a framed payload (an encoded FromRadio), console text printed between
// frames, or bytes sent exactly as given. A mark sends nothing: its callback runs on the
// simulator's thread once every byte queued before it on that transport has been written (once
// per transport it was sent to; never when the transport closes first). A hang-up closes a TCP
// connection once every byte queued before it has been written; nothing queued after it is sent
// there (the pseudo-terminal ignores it).
struct Output {
    enum class Kind { frame, console, raw, mark, hang_up };
    Kind kind = Kind::frame;
    Bytes bytes;
    std::function<void(Clock::time_point written)> on_written = {};

    static Output frame(Bytes payload) { return {Kind::frame, std::move(payload)}; }
    static Output console(const std::string& text) { return {Kind::console, Bytes(text.begin(), text.end())}; }
    static Output raw(Bytes bytes) { return {Kind::raw, std::move(bytes)}; }
    static Output mark(std::function<void(Clock::time_point)> f) { return {Kind::mark, {}, std::move(f)}; }
    static Output hang_up() { return {Kind::hang_up, {}}; }
};

// Answers one received ToRadio payload. Runs on the simulator's thread.
using FrameHandler = std::function<std::vector<Output>(const Bytes& to_radio)>;

// A frame payload that no FromRadio decoder accepts (a truncated varint key).
Bytes undecodable_payload();

// A received payload read as a ToRadio by libprotobuf (not by the program's codec); none when it
// does not parse.
std::optional<::meshtastic::ToRadio> parse_to_radio(const Bytes& payload);

// gatt: a packet transport without framing, as Bluetooth carries one value per message.
enum class Transport { tcp, pty, gatt };

struct Received {
    Transport transport;
    Bytes payload;
    Clock::time_point at;
};

class Simulator {
public:
    explicit Simulator(FrameHandler handler = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Starts listening on 127.0.0.1 (port 0: any free one); returns the port.
    std::uint16_t listen_tcp(std::uint16_t port = 0);
    // Creates the pseudo-terminal; returns a stable path (a symbolic link to its device) that
    // survives unplug and replug.
    std::string open_pty();
    // Opens a packet transport: every frame payload sent from now on goes to `sink` as it is, on the
    // simulator's thread (console text, raw bytes and hang-ups are not sent there; marks fire at
    // once). `sink` must not call back into the simulator. Returns the transport's id.
    int attach_packets(std::function<void(const Bytes&)> sink);
    void detach_packets(int id);
    // One payload that arrived over packet transport `id`: recorded, then answered as a frame is.
    void deliver_packet(int id, Bytes payload);

    // The pseudo-terminal's device itself, such as /dev/pts/3; empty while unplugged.
    std::string pty_device() const;

    // Sent to every open transport, in call order: the pseudo-terminal and the TCP connections
    // accepted so far (wait_for_tcp_clients first when a client has just connected).
    void send(const Output& output);
    void send_frame(Bytes payload) { send(Output::frame(std::move(payload))); }
    void send_console(const std::string& text) { send(Output::console(text)); }
    // Runs `make` on the simulator's thread (where the handler runs, so the two never interleave)
    // and sends what it returns as `send` does.
    void send_generated(const std::function<std::vector<Output>()>& make);
    // The same once `delay` has passed, without waiting for it; also callable from the handler.
    void schedule(std::chrono::milliseconds delay, std::function<std::vector<Output>()> make);

    // Faults.
    void set_silent(bool silent);        // the handler's answers are not sent
    void stall_reads(bool stalled);      // stops reading what the client writes
    void drop_connections();             // closes every TCP connection
    void unplug();                       // closes the pseudo-terminal and removes its path
    void replug();                       // a new pseudo-terminal behind the same path
    // New TCP connections are closed at once (a radio that is off); callable from the handler.
    void refuse_connections(bool refused);

    // What arrived, in order.
    std::vector<Received> received() const;
    // Waits until at least `count` payloads have arrived; false on the limit.
    bool wait_for_received(std::size_t count, std::chrono::milliseconds limit) const;
    // Raw bytes received over a transport (the pseudo-terminal's since it was last plugged).
    Bytes raw(Transport transport) const;
    // Open TCP connections; waits until there are exactly `count`, false on the limit.
    std::size_t tcp_clients() const;
    bool wait_for_tcp_clients(std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvi::sim
