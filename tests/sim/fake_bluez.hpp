#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dfu_bootloader.hpp"
#include "simulator.hpp"

// A stand-in for BlueZ on a private bus: the org.bluez object tree of one or more adapters and one
// Meshtastic radio, whose GATT characteristics carry the simulator's ToRadio and FromRadio
// payloads. It speaks BlueZ's D-Bus interfaces (ObjectManager, Adapter1, Device1, GattService1,
// GattCharacteristic1) through GDBus on a main context and thread of its own.
namespace zorvi::sim {

// A dbus-daemon of the test's own, listening in a fresh folder; stopped when destroyed.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// A D-Bus error as BlueZ replies it.
struct BusError {
    std::string name;
    std::string message;
};

struct FakeBluezSetup {
    // Adapter names in the order the object manager lists them; the radio is under the first.
    std::vector<std::string> adapters = {"hci0"};
    // False: nothing owns org.bluez on the bus (BlueZ is not running).
    bool running = true;

    std::string address = "C0:FF:EE:00:2C:3D";
    std::string name = "Meshtastic_2c3d";
    // known: listed from the start; after_listings: listed once `listings` listings have been
    // made during a discovery; never: not listed at all.
    enum class Appears { known, after_listings, never };
    Appears appears = Appears::known;
    unsigned listings = 0;
    // Connected before anyone asked (by the system, or another program).
    bool connected = false;
    // ok; fail: Connect replies connect_error; hang: Connect never replies until Disconnect.
    enum class Connect { ok, fail, hang };
    Connect connect = Connect::ok;
    BusError connect_error{"org.bluez.Error.Failed", "le-connection-abort-by-local"};
    bool from_num = true;
    enum class LogRadio { notify, no_notify, missing };
    LogRadio log_radio = LogRadio::notify;
    // StartNotify on FromNum replies this error.
    std::optional<BusError> start_notify_error = std::nullopt;
    // The radio's signal strength; none: not reported.
    std::optional<std::int16_t> rssi = std::nullopt;

    // Further devices a scan sees under the first adapter; they cannot be connected.
    struct Other {
        std::string address;
        std::optional<std::string> name;  // none: no Name property
        bool service = false;             // advertises the Meshtastic service
        std::optional<std::int16_t> rssi;
        bool unreadable = false;  // listed, but asking for its properties fails
    };
    std::vector<Other> others = {};
    // Nordic legacy DFU bootloaders in range under the first adapter, each with its own state.
    struct Dfu {
        std::string address;
        std::optional<std::string> name = "AdaDFU";
        bool service = true;  // advertises the DFU service
        // False: BlueZ still lists it from an earlier scan, but it is out of range and a new scan
        // hears nothing from it.
        bool in_range = true;
        DfuBootloaderSetup bootloader = {};
    };
    std::vector<Dfu> bootloaders = {};
    std::optional<BusError> start_discovery_error = std::nullopt;
    std::optional<BusError> stop_discovery_error = std::nullopt;
};

// Calls counted by method, since the fake started.
struct FakeBluezCalls {
    unsigned listings = 0;           // GetManagedObjects
    unsigned start_discovery = 0;
    unsigned stop_discovery = 0;
    unsigned connect = 0;
    unsigned disconnect = 0;
    unsigned start_notify = 0;
    unsigned reads = 0;              // ReadValue on FromRadio
    unsigned empty_reads = 0;        // of them, those that found nothing to read
    unsigned writes = 0;             // WriteValue on ToRadio, with response
};

class FakeBluez {
public:
    // Serves on the bus at `bus_address`; the radio's answers come from `radio`.
    FakeBluez(const std::string& bus_address, Simulator& radio, FakeBluezSetup setup = {});
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    // Empty when the fake came up; otherwise why not.
    const std::string& problem() const;
    // The radio's id as the program writes it: its object path without "/org/bluez/".
    std::string device_id() const;

    FakeBluezCalls calls() const;
    // Waits until `done` holds for the calls; false on the limit.
    bool wait_for(const std::function<bool(const FakeBluezCalls&)>& done, std::chrono::milliseconds limit) const;
    bool connected() const;
    // Whether a client has subscribed to FromNum since the last connection.
    bool notifying() const;

    // Faults while running: the next reads or writes reply `error`; none ends the fault.
    void fail_reads(std::optional<BusError> error);
    void fail_writes(std::optional<BusError> error);
    // What the bootloader at `index` of the setup's list was sent, and whether it is connected.
    DfuBootloader::Seen bootloader_seen(std::size_t index) const;
    bool bootloader_connected(std::size_t index) const;
    // One FromNum notification with nothing new to read.
    void notify_from_num();
    // One LogRadio notification carrying `value` (an encoded LogRecord, or anything else).
    void notify_log(const Bytes& value);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvi::sim
