/*
 * Finds one serial port in repeated listings, either a known device that came back or one not seen
 * before. Both searches are poll_ports with a different `pick`: find_port_again uses pick_port,
 * find_new_port takes the first passing port whose key is not known. Each round lists the ports on
 * the blocking pool, hands the list to `pick` and sleeps when nothing fits.
 */
#include "discovery/find_port.hpp"

namespace zorvi::discovery {

// A port without a guess passes `any` and `not_bootloader` but not the other two, which need a
// guess to judge by.
bool passes(const ScannedPort& port, PortFilter filter) {
    switch (filter) {
        case PortFilter::any: return true;
        case PortFilter::esp32_family: return port.usb && port.guess && port.guess->family == BoardFamily::esp32;
        case PortFilter::not_bootloader: return !port.guess || !port.guess->bootloader;
        case PortFilter::likely_radio_not_bootloader:
            return port.guess && port.guess->likely_radio && !port.guess->bootloader;
    }
    return false;
}

std::optional<ScannedPort> pick_port(const std::vector<ScannedPort>& ports, const std::optional<UsbInfo>& usb,
                                     const std::string& port, PortFilter filter) {
    // The filter is part of each try, so a port with the right serial number that fails it does
    // not end the search; the next rule still gets its turn.
    auto first = [&](auto&& same) -> std::optional<ScannedPort> {
        for (const auto& p : ports)
            if (passes(p, filter) && same(p)) return p;
        return std::nullopt;
    };
    // An empty serial number tells no devices apart, so it counts as none.
    if (usb && usb->serial && !usb->serial->empty()) {
        if (auto found = first([&](const ScannedPort& p) { return p.usb && p.usb->serial == usb->serial; }))
            return found;
    }
    if (usb && usb->location && !usb->location->empty()) {
        if (auto found = first([&](const ScannedPort& p) { return p.usb && p.usb->location == usb->location; }))
            return found;
    }
    return first([&](const ScannedPort& p) { return p.port == port; });
}

namespace {

// Not a coroutine: a lambda inside one would copy the coroutine's parameters wrongly (GCC 12).
asio::awaitable<std::vector<ScannedPort>> list_ports(const PortScan& scan) {
    // The job holds its own copy of `scan`, so it does not depend on the caller's reference while
    // the pool runs it.
    return runtime::run_blocking([scan] { return scan ? scan() : scan_serial_ports(); });
}

}  // namespace

namespace {

// Lists the ports every 400 ms until `pick` takes one or the time is over.
asio::awaitable<std::optional<ScannedPort>> poll_ports(
    std::chrono::milliseconds timeout, PortScan scan, runtime::WaitClock clock,
    std::function<std::optional<ScannedPort>(std::vector<ScannedPort>&)> pick) {
    const auto deadline = clock.now() + timeout;
    while (true) {
        // Checked before listing, so a zero timeout gives none without a scan. With 1000 ms and
        // instant listings, the looks fall at 0, 400 and 800 ms and the check at 1200 ms ends the
        // search.
        if (clock.now() >= deadline) co_return std::nullopt;
        auto ports = co_await list_ports(scan);
        if (auto found = pick(ports)) co_return found;
        co_await clock.sleep(std::chrono::milliseconds(400));
    }
}

}  // namespace

asio::awaitable<std::optional<ScannedPort>> find_port_again(std::optional<UsbInfo> usb, std::string port,
                                                            std::chrono::milliseconds timeout, PortFilter filter,
                                                            PortScan scan, runtime::WaitClock clock) {
    return poll_ports(timeout, std::move(scan), std::move(clock),
                      [usb = std::move(usb), port = std::move(port), filter](std::vector<ScannedPort>& ports) {
                          return pick_port(ports, usb, port, filter);
                      });
}

asio::awaitable<std::optional<ScannedPort>> find_new_port(std::set<std::string> known,
                                                          std::chrono::milliseconds timeout, PortFilter filter,
                                                          PortScan scan, runtime::WaitClock clock) {
    return poll_ports(timeout, std::move(scan), std::move(clock),
                      [known = std::move(known), filter](std::vector<ScannedPort>& ports) -> std::optional<ScannedPort> {
                          // The port is moved out of the list, which poll_ports does not use again
                          // after a find.
                          for (auto& p : ports)
                              if (passes(p, filter) && !known.contains(p.key)) return std::move(p);
                          return std::nullopt;
                      });
}

}  // namespace zorvi::discovery
