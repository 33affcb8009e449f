/*
 * Looks for radios over mDNS and Bluetooth and mounts a board's drive. Both scans take an optional
 * duration in seconds and refuse one above the shared browse limit before they start. Network
 * browsing and mounting run as long jobs away from the scheduler, while the Bluetooth scan
 * suspends between starting and stopping. Results are answered as JSON arrays, in one go at the
 * end.
 */
#include "app/dispatch/scan_commands.hpp"

#include <algorithm>
#include <optional>

#include "ble/adapter.hpp"
#include "net/mdns.hpp"
#include "runtime/runtime.hpp"
#include "uf2/mount.hpp"

namespace zorvi::app::dispatch {
namespace {

using json = PageJson;

constexpr std::uint64_t network_seconds = 4;
constexpr std::uint64_t ble_seconds = 6;
constexpr std::string_view meshtastic_service = "6ba1b218-15a8-461f-9fa8-5dcae273eafd";

// Only an absent argument gets the fallback; an explicit 0 is kept as 0.
std::uint64_t seconds_or(const Invocation& call, std::uint64_t fallback) {
    return call.given(0) ? call.u64(0) : fallback;
}

struct BleRadio {
    std::string id;
    std::string name;
    std::optional<std::int16_t> rssi;
};

// Accepts a peripheral that advertises the service, whatever its name, or one whose name starts
// with "Meshtastic". Without the service, "Meshtastic_ab12" is kept and "My Meshtastic" is not. A
// nameless one with the service gets a generic name, so the page has something to show.
std::optional<BleRadio> as_radio(const ble::PeripheralProperties& props) {
    const std::string name = props.name.value_or("");
    const bool service = std::ranges::find(props.service_uuids, meshtastic_service) != props.service_uuids.end();
    if (!service && !(name.size() >= 10 && name.starts_with("Meshtastic"))) return std::nullopt;
    return BleRadio{props.id, name.empty() ? "Meshtastic radio" : name, props.rssi};
}

}  // namespace

asio::awaitable<Answer> scan_network(Invocation& call) {
    const std::uint64_t seconds = seconds_or(call, network_seconds);
    if (seconds > net::max_browse_seconds) co_return fail(net::too_long_scan_text());
    auto job = [seconds] { return net::browse_mdns(seconds); };
    auto found = co_await runtime::run_long(std::move(job));
    if (!found) co_return fail(found.error());
    json out = json::array();
    for (const auto& radio : *found) {
        json item = json::object();
        item["name"] = radio.name;
        item["host"] = radio.host;
        item["port"] = radio.port;
        out.push_back(std::move(item));
    }
    co_return out;
}

asio::awaitable<Answer> scan_ble_on(const ble::Adapter& adapter, std::uint64_t seconds) {
    // Checked here as well as in scan_ble because this function can also be called directly with
    // its own adapter.
    if (seconds > net::max_browse_seconds) co_return fail(net::too_long_scan_text());
    if (auto started = co_await adapter.start_scan(); !started) co_return fail(started.error());
    const std::chrono::milliseconds period = std::chrono::seconds(seconds);
    co_await runtime::sleep_for(period);
    // A scan that would not stop changes nothing about what it found.
    auto stopped = co_await adapter.stop_scan();
    (void)stopped;
    // Listed only after the waiting time, so that peripherals found at any point in the scan are
    // included.
    auto peripherals = co_await adapter.peripherals();
    if (!peripherals) co_return fail(peripherals.error());
    std::vector<BleRadio> radios;
    for (const auto& peripheral : *peripherals) {
        auto props = co_await peripheral.properties();
        // One unreadable peripheral is left out rather than failing the whole scan.
        if (!props) continue;
        if (auto radio = as_radio(*props)) radios.push_back(std::move(*radio));
    }
    // Signal strengths are negative, so the larger number is the stronger one: -60, none, -45
    // becomes -45, -60, none. Two entries without a value compare as equal, which keeps the
    // ordering valid, and the stable sort leaves them in the order found.
    std::ranges::stable_sort(radios, [](const BleRadio& a, const BleRadio& b) {
        if (!b.rssi) return a.rssi.has_value();
        return a.rssi && *a.rssi > *b.rssi;
    });
    json out = json::array();
    for (auto& radio : radios) {
        json item = json::object();
        item["id"] = radio.id;
        item["name"] = radio.name;
        item["rssi"] = radio.rssi ? json(*radio.rssi) : json(nullptr);
        out.push_back(std::move(item));
    }
    co_return out;
}

asio::awaitable<Answer> scan_ble(Invocation& call) {
    const std::uint64_t seconds = seconds_or(call, ble_seconds);
    // Refuses an overlong scan before Bluetooth is asked for, so the duration error wins over a
    // missing adapter.
    if (seconds > net::max_browse_seconds) co_return fail(net::too_long_scan_text());
    auto adapter = co_await ble::bluetooth_adapter();
    if (!adapter) co_return fail(adapter.error());
    // The scan takes the adapter by reference; the local `adapter` keeps it available until the
    // scan has finished.
    auto scanned = co_await scan_ble_on(**adapter, seconds);
    co_return scanned;
}

asio::awaitable<Answer> mount_drive(Invocation& call) {
    const std::string device = call.text(0);
    auto job = [device] { return uf2::mount_uf2_drive(device); };
    auto mounted = co_await runtime::run_long(std::move(job));
    if (!mounted) co_return fail(mounted.error());
    co_return json(*mounted);
}

}  // namespace zorvi::app::dispatch
