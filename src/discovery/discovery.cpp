/*
 * Keeps a live list of serial ports and UF2 drives and finds out which ports have a radio behind
 * them. A cycle scans on the blocking pool, rebuilds the list under mutex_ from the scan, the
 * claims and the stored probe answers, and publishes it if it changed. Likely ports without a
 * stored answer get a probe task of their own, which later patches its result into both probes_
 * and devices_. Erasing an entry from probes_ is how a release or a reprobe asks for a fresh look.
 * Scans and file reads run with the lock released.
 */
#include "discovery/discovery.hpp"

#include <asio.hpp>

#include <algorithm>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::discovery {
namespace {

using Clock = std::chrono::steady_clock;

// The '@' must stand right before the port. For key "A@/dev/ttyUSB1" (14 characters) and port
// "/dev/ttyUSB1" (12), the character tested is at index 1.
bool ends_with_port(const std::string& key, const std::string& port) {
    return key.size() > port.size() && key.ends_with(port) && key[key.size() - port.size() - 1] == '@';
}

// Known-board keys that more than one present port has: boards of one bridge model often share a
// factory serial number, and such a key cannot tell them apart.
std::set<std::string> clashing_board_keys(const std::vector<ScannedPort>& ports) {
    // Keys k, k and m count as k=2 and m=1, so only k clashes. Ports without USB data are not
    // counted.
    std::map<std::string, int> seen;
    for (const auto& p : ports)
        if (p.usb) ++seen[radio::known_board_key(*p.usb)];
    std::set<std::string> clashes;
    for (const auto& [key, count] : seen)
        if (count > 1) clashes.insert(key);
    return clashes;
}

// A port that could not be opened becomes Unavailable; one that opened but yielded no identity
// becomes NoAnswer. The identity is also handed back through the second parameter, so the caller
// can remember the board only after a real answer.
ProbeResult probe_outcome(const std::expected<radio::RadioState, link::SerialOpenError>& probed,
                          std::optional<ProbeIdentity>& identity) {
    if (!probed) {
        const auto& e = probed.error();
        return probe_state::Unavailable{link::format_open_error(e), e.kind == link::SerialOpenError::Kind::PermissionDenied,
                                        e.kind == link::SerialOpenError::Kind::InUse};
    }
    identity = radio::identity_from_state(*probed);
    if (!identity) return probe_state::NoAnswer{};
    return probe_state::Meshtastic{*identity};
}

}  // namespace

Discovery::Discovery(DiscoveryOptions options) : options_(std::move(options)) {}

DeviceList Discovery::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

// Claims go by port, not by device key. The list shows the port as in use from the next cycle on,
// and one release undoes repeated claims.
void Discovery::claim_port(const std::string& port) {
    std::lock_guard lock(mutex_);
    claimed_.insert(port);
}

void Discovery::release_port(const std::string& port) {
    std::lock_guard lock(mutex_);
    claimed_.erase(port);
    // The stored answer dates from before or during the claim, so it is dropped and the next cycle
    // may probe the port again.
    std::erase_if(probes_, [&](const auto& entry) { return ends_with_port(entry.first, port); });
}

bool Discovery::claimed(const std::string& port) const {
    std::lock_guard lock(mutex_);
    return claimed_.contains(port);
}

// Only forgets the answer; the next cycle starts the new probe, provided the port is a likely
// radio, unclaimed and probing is not paused. The published list keeps the old result until then.
void Discovery::reprobe(const std::string& key) {
    std::lock_guard lock(mutex_);
    probes_.erase(key);
}

// Holds back new probes only. Running ones finish, and stored answers stay visible.
void Discovery::pause_probing(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
}

bool Discovery::probing_paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

// Noticed between steps of the loop: a cycle or sleep already under way is not cut short.
void Discovery::stop() { stopped_ = true; }

std::vector<ScannedPort> Discovery::scan_serial() const {
    return options_.scan_serial ? options_.scan_serial() : scan_serial_ports(options_.serial);
}

std::vector<Uf2Drive> Discovery::scan_uf2() const {
    return options_.scan_uf2 ? options_.scan_uf2() : scan_uf2_drives(options_.uf2);
}

// The cycle calls this without the lock, but probe_port_task calls it while holding mutex_. A
// callback must therefore not call back into methods that lock, such as devices() or claim_port().
void Discovery::publish(const DeviceList& list) const {
    if (options_.publish) options_.publish(list);
}

// The callbacks hold weak pointers, so they do not keep this object alive and do nothing once it
// is gone. They rely on the object being owned by a shared_ptr. The second one takes mutex_, so
// the board functions must be called without that lock held.
radio::KnownBoardOptions Discovery::known_board_options() {
    radio::KnownBoardOptions board_options;
    board_options.usb_for_port = [weak = weak_from_this()](const std::string& port) -> std::optional<UsbInfo> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        // A fresh scan, which blocks, instead of the published list: the port may have changed
        // since the last cycle.
        auto ports = self->scan_serial();
        auto it = std::ranges::find(ports, port, &ScannedPort::port);
        if (it == ports.end() || !it->usb) return std::nullopt;
        // With a shared key, a board stored for one port would also be shown for its twin, so no
        // USB data is given.
        if (clashing_board_keys(ports).contains(radio::known_board_key(*it->usb))) return std::nullopt;
        return it->usb;
    };
    board_options.remembered = [weak = weak_from_this()](const std::string& key, const KnownBoard& board) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        self->known_[key] = board;
    };
    return board_options;
}

void Discovery::remember_board(const std::string& port, const ProbeIdentity& identity) {
    radio::remember_board(options_.data_dir, port, identity, known_board_options());
}

asio::awaitable<void> run_discovery(std::shared_ptr<Discovery> discovery) {
    while (!discovery->stopped_) {
        co_await run_discovery_cycle(discovery);
        if (discovery->stopped_) break;
        co_await runtime::sleep_for(discovery->options_.cycle);
    }
}

asio::awaitable<void> run_discovery_cycle(std::shared_ptr<Discovery> discovery) {
    {
        bool load_known = false;
        {
            std::lock_guard lock(discovery->mutex_);
            load_known = !discovery->known_loaded_;
        }
        if (load_known) {
            // Read once per process, outside the lock; later cycles only see what remember_board adds.
            // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
            auto read = [dir = discovery->options_.data_dir] { return radio::read_known_boards(dir); };
            auto boards = co_await runtime::run_blocking(std::move(read));
            std::lock_guard lock(discovery->mutex_);
            // Tested again because the lock was released during the read. try_emplace keeps a
            // board remembered in the meantime over the older one from the file.
            if (!discovery->known_loaded_) {
                for (auto& [key, board] : boards) discovery->known_.try_emplace(key, std::move(board));
                discovery->known_loaded_ = true;
            }
        }

        struct Scans {
            std::vector<ScannedPort> ports;
            std::vector<Uf2Drive> drives;
        };
        auto scan = [discovery]() -> Scans {
            try {
                auto ports = discovery->scan_serial();
                return {std::move(ports), discovery->scan_uf2()};
            } catch (const std::exception& e) {
                // A failed scan counts as nothing plugged in: the list empties and stored probe
                // answers are dropped, so the ports are probed anew once a scan works.
                log::warn(log::app, "device scan failed: {}", e.what());
                return {};
            }
        };
        auto scans = co_await runtime::run_blocking(std::move(scan));

        std::vector<std::pair<std::string, std::string>> to_probe;
        bool changed = false;
        {
            std::lock_guard lock(discovery->mutex_);
            std::set<std::string> present;
            for (const auto& p : scans.ports) present.insert(p.key);
            // Forgetting absent ports makes a replugged device start without its old answer.
            std::erase_if(discovery->probes_, [&](const auto& entry) { return !present.contains(entry.first); });

            const auto clashes = clashing_board_keys(scans.ports);
            DeviceList list;
            list.reserve(scans.ports.size() + scans.drives.size());
            for (auto& p : scans.ports) {
                ProbeResult probe = probe_state::Idle{};
                // The order of these cases sets the priority. A claim hides any stored answer, a
                // stored answer stays visible even while paused, and only a port with neither can
                // be probed. A port that is not a likely radio stays Idle.
                if (discovery->claimed_.contains(p.port)) {
                    probe = probe_state::InUse{};
                } else if (auto found = discovery->probes_.find(p.key); found != discovery->probes_.end()) {
                    probe = found->second;
                } else if ((p.guess && p.guess->bootloader) || discovery->paused_) {
                    probe = probe_state::Idle{};
                } else if (p.guess && p.guess->likely_radio) {
                    // Stored under the same lock that found no entry, so the next cycle sees
                    // Probing and does not start a second task.
                    discovery->probes_.emplace(p.key, probe_state::Probing{});
                    to_probe.emplace_back(p.key, p.port);
                    probe = probe_state::Probing{};
                }
                std::optional<KnownBoard> known;
                if (p.usb) {
                    if (!clashes.contains(radio::known_board_key(*p.usb)))
                        known = radio::find_known_board(discovery->known_, *p.usb);
                }
                // The scanned port is emptied here, so the present keys, the clashes and the probe
                // queue must have been taken from it earlier.
                list.push_back(SerialDevice{std::move(p.key), std::move(p.port), std::move(p.usb), std::move(p.guess),
                                            std::move(probe), std::move(known)});
            }
            for (auto& d : scans.drives) list.push_back(std::move(d));
            // Compares whole lists, order included; an unchanged cycle publishes nothing.
            changed = list != discovery->devices_;
            discovery->devices_ = std::move(list);
        }

        auto executor = co_await asio::this_coro::executor;
        // Probes run as separate tasks, so a slow radio does not hold up the next scan.
        for (auto& [key, port] : to_probe)
            asio::co_spawn(executor, probe_port_task(discovery, key, port),
                           runtime::log_failure(log::app.data(), "port probe"));
        // devices() takes a new copy, which includes any probe answer that arrived since the lock
        // was released.
        if (changed) discovery->publish(discovery->devices());
    }
}

// Probes one port, tries once more if the first result is busy without a named holder, remembers
// an identified board and then stores the outcome. The shared pointer keeps the options reference
// valid across the waits.
asio::awaitable<void> probe_port_task(std::shared_ptr<Discovery> discovery, std::string key, std::string port) {
    const auto& o = discovery->options_;
    auto probing = radio::probe_radio(port, o.probe_limit, std::nullopt, false, o.probe);
    auto probed = co_await std::move(probing);
    // Busy with no other holder: this program's own link, just released, is still letting go of
    // the port on its threads. Such a result would stick until a replug, so look once more.
    if (!probed && probed.error().kind == link::SerialOpenError::Kind::InUse && probed.error().holders.empty()) {
        co_await runtime::sleep_for(o.own_release_wait);
        auto again = radio::probe_radio(port, o.probe_limit, std::nullopt, false, o.probe);
        probed = co_await std::move(again);
    }
    std::optional<ProbeIdentity> identity;
    ProbeResult result = probe_outcome(probed, identity);
    if (identity) {
        // Done before taking the lock, since remembering may scan ports and lock mutex_ itself.
        auto remember = [discovery, port, id = *identity] { discovery->remember_board(port, id); };
        co_await runtime::run_blocking(std::move(remember));
    }

    std::lock_guard lock(discovery->mutex_);
    // Looked up only now, because cycles and releases may have changed the map during the waits.
    auto entry = discovery->probes_.find(key);
    // Gone, reprobed or released meanwhile: this answer is about a presence that has ended.
    if (entry == discovery->probes_.end()) co_return;
    entry->second = result;
    // Patches the current list in place, so the answer shows without waiting for the next cycle.
    for (auto& device : discovery->devices_)
        if (auto* serial = std::get_if<SerialDevice>(&device); serial && serial->key == key) serial->probe = result;
    // Under the lock, so the list sent is exactly the state after this update.
    discovery->publish(discovery->devices_);
}

// Waits for a UF2 drive, not a serial port, and gives the first whose key is not in the known set;
// an empty set accepts any drive. The deadline is tested before a scan, so a zero timeout gives
// none without scanning. The sleep is not shortened: with a 1000 ms timeout, a 400 ms poll and
// instant scans, it looks at 0, 400 and 800 ms and gives up at 1200.
asio::awaitable<std::optional<Uf2Drive>> wait_for_port(std::shared_ptr<Discovery> discovery,
                                                       std::set<std::string> known,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (Clock::now() >= deadline) co_return std::nullopt;
        auto scan = [discovery] { return discovery->scan_uf2(); };
        auto drives = co_await runtime::run_blocking(std::move(scan));
        for (auto& d : drives)
            if (known.empty() || !known.contains(d.key)) co_return std::move(d);
        co_await runtime::sleep_for(discovery->options().drive_poll);
    }
}

}  // namespace zorvi::discovery
