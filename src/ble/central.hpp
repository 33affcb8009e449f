#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/link_event.hpp"
#include "link/queue.hpp"
#include "util/error.hpp"

// The Bluetooth LE central over BlueZ's D-Bus API on the system bus. GLib stays behind this
// header: every D-Bus call and signal runs on a main context and thread of the central's own, and
// asynchronous operations resume their coroutine on its own executor.
namespace zorvi::ble {

inline constexpr const char* log_target = "zorvi_mesh_lib::ble";

using Bytes = link::Bytes;

// One GATT characteristic as discovery found it. UUIDs are lower case.
struct Characteristic {
    std::string uuid;
    std::string service_uuid;
    bool notify = false;
    std::string path;  // its D-Bus object
};

// One value that a subscribed characteristic notified.
struct Notification {
    std::string uuid;
    Bytes value;
};

// What BlueZ reports of a device, as a scan reads it. Absent members were not reported.
struct PeripheralProperties {
    std::string id;
    std::optional<std::string> name;
    std::vector<std::string> service_uuids;  // lower case
    std::optional<std::int16_t> rssi;
};

class Central;

// A peripheral that an adapter knows. Cheap to copy; every copy drives the same device.
class Peripheral {
public:
    Peripheral(std::shared_ptr<Central> central, std::string path);

    // The object path without "/org/bluez/", such as "hci0/dev_C0_FF_EE_00_00_01".
    std::string id() const;
    const std::string& path() const { return path_; }

    // Fails with the central's text when the device cannot be asked, or has gone.
    asio::awaitable<Result<PeripheralProperties>> properties() const;
    asio::awaitable<Result<bool>> is_connected() const;
    // Returns once the connection is up or has failed.
    asio::awaitable<Status> connect() const;
    asio::awaitable<Status> disconnect() const;
    // Waits for BlueZ to have resolved the services, then lists every characteristic of them.
    asio::awaitable<Result<std::vector<Characteristic>>> discover_services() const;
    asio::awaitable<Status> subscribe(const Characteristic& characteristic) const;
    // Values of the subscribed characteristics in arrival order; the queue closes when the
    // peripheral disconnects or goes away.
    Result<link::Receiver<Notification>> notifications() const;
    asio::awaitable<Result<Bytes>> read(const Characteristic& characteristic) const;
    // A write request: returns after the peripheral acknowledged it.
    asio::awaitable<Status> write(const Characteristic& characteristic, Bytes value) const;
    // A write command: no acknowledgement from the peripheral.
    asio::awaitable<Status> write_command(const Characteristic& characteristic, Bytes value) const;

private:
    std::shared_ptr<Central> central_;
    std::string path_;
};

// One adapter, such as /org/bluez/hci0.
class Adapter {
public:
    Adapter(std::shared_ptr<Central> central, std::string path);

    const std::string& path() const { return path_; }
    // Every device BlueZ knows under this adapter now, also those it remembers from earlier scans.
    asio::awaitable<Result<std::vector<Peripheral>>> peripherals() const;
    // A mark to take before start_scan, for advertising_since.
    std::uint64_t advert_mark() const;
    // The devices under this adapter that BlueZ has heard advertise after `mark`: the ones in range
    // now, not those it only remembers.
    asio::awaitable<Result<std::vector<Peripheral>>> advertising_since(std::uint64_t mark) const;
    asio::awaitable<Status> start_scan() const;
    asio::awaitable<Status> stop_scan() const;

private:
    std::shared_ptr<Central> central_;
    std::string path_;
};

// Opens a connection of its own to the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the standard
// socket). Blocks; fails with GLib's text when the bus cannot be reached.
Result<std::shared_ptr<Central>> open_central();

// The adapters' object paths in the order BlueZ lists them. Blocks; fails with the central's
// text when BlueZ does not answer.
Result<std::vector<std::string>> list_adapters(Central& central);

}  // namespace zorvi::ble
