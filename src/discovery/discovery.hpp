#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/device.hpp"
#include "discovery/serial_scan.hpp"
#include "discovery/uf2_scan.hpp"
#include "radio/known_boards.hpp"
#include "radio/probe.hpp"

namespace zorvi::discovery {

// Receives the whole device list each time it changed.
using DevicesPublisher = std::function<void(const DeviceList&)>;

struct DiscoveryOptions {
    std::chrono::milliseconds cycle{1000};
    std::chrono::milliseconds probe_limit{4000};
    // Before a second try at a port that only this program still holds.
    std::chrono::milliseconds own_release_wait{500};
    // Between two looks of wait_for_port.
    std::chrono::milliseconds drive_poll{500};
    SerialScanOptions serial;
    Uf2ScanOptions uf2;
    // Stand-ins for the two scans; scan_serial_ports and scan_uf2_drives over the options above
    // when unset.
    std::function<std::vector<ScannedPort>()> scan_serial;
    std::function<std::vector<Uf2Drive>()> scan_uf2;
    radio::ProbeOptions probe;
    // Where known-boards.json lives; nothing is read or written without it.
    radio::DataDir data_dir;
    DevicesPublisher publish;
};

// The list of USB serial ports and UF2 update drives the user can pick, kept fresh by
// run_discovery. Ports are probed once each while present; a connection or a flash claims its port
// so that no probe opens it. One lock guards everything and is never held during I/O.
class Discovery : public std::enable_shared_from_this<Discovery> {
public:
    explicit Discovery(DiscoveryOptions options = {});

    DeviceList devices() const;
    void claim_port(const std::string& port);
    // Its device is probed again by a later cycle.
    void release_port(const std::string& port);
    bool claimed(const std::string& port) const;
    // Forgets the key's probe result; the next cycle treats the device as new.
    void reprobe(const std::string& key);
    void pause_probing(bool paused);
    bool probing_paused() const;

    // Records the board on `port` under its known-board key, here and in known-boards.json. Scans
    // the ports and writes a file: blocking. Nothing when the port has gone or shares its key with
    // another port present.
    void remember_board(const std::string& port, const ProbeIdentity& identity);
    // The same for the callers that take known-board options (a connection reaching ready). Only
    // for a Discovery held by a shared pointer; they do nothing once it is gone.
    radio::KnownBoardOptions known_board_options();

    // Ends run_discovery after its current cycle.
    void stop();

    // The two scans as configured: blocking.
    std::vector<ScannedPort> scan_serial() const;
    std::vector<Uf2Drive> scan_uf2() const;

    const DiscoveryOptions& options() const { return options_; }

private:
    friend asio::awaitable<void> run_discovery(std::shared_ptr<Discovery> discovery);
    friend asio::awaitable<void> run_discovery_cycle(std::shared_ptr<Discovery> discovery);
    friend asio::awaitable<void> probe_port_task(std::shared_ptr<Discovery> discovery, std::string key,
                                                 std::string port);

    void publish(const DeviceList& list) const;

    DiscoveryOptions options_;
    std::atomic<bool> stopped_ = false;

    mutable std::mutex mutex_;
    DeviceList devices_;
    std::map<std::string, ProbeResult> probes_;
    std::set<std::string> claimed_;
    radio::KnownBoards known_;
    bool known_loaded_ = false;
    bool paused_ = false;
};

// The polling task: one scan cycle, then the cycle's pause, until stopped.
asio::awaitable<void> run_discovery(std::shared_ptr<Discovery> discovery);

// One cycle: scan, merge, start the probes of new likely radios, publish when the list changed.
// Returns without waiting for the probes.
asio::awaitable<void> run_discovery_cycle(std::shared_ptr<Discovery> discovery);

// One probe of one port, started by a scan cycle.
asio::awaitable<void> probe_port_task(std::shared_ptr<Discovery> discovery, std::string key, std::string port);

// Waits for an update drive that is not among `known` (with an empty set: any drive) and gives the
// first one found; none once `timeout` has passed.
asio::awaitable<std::optional<Uf2Drive>> wait_for_port(std::shared_ptr<Discovery> discovery,
                                                       std::set<std::string> known,
                                                       std::chrono::milliseconds timeout);

}  // namespace zorvi::discovery
