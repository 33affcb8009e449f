// The discovery service against the simulated radio on a pseudo-terminal: cycles are run one at a
// time, the serial scan is the test's own list, and the probes really open the port.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "app/page/devices_json.hpp"
#include "discovery/discovery.hpp"
#include "link/serial_link.hpp"
#include "link/serial_port.hpp"
#include "simulated_radio.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::discovery {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

const ProbeIdentity sim_identity{0x0a1b2c3d, "!0a1b2c3d", "Meshtastic 2c3d", "2c3d",
                                 "HELTEC_V3", "heltec-v3", "2.6.11.60ec05e"};

ScannedPort port_as(const std::string& path, std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial) {
    UsbInfo usb{vid, pid, std::move(serial), {}, {}, "1-1.4"};
    return {serial_device_key(usb, path), path, usb, bridge_guess(vid, pid)};
}

std::string state_name(const ProbeResult& probe) {
    static const char* names[] = {"idle", "probing", "meshtastic", "noAnswer", "unavailable", "inUse"};
    return names[probe.index()];
}

class DiscoveryFixture : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void start() {
        path_ = radio_.open_pty();
        DiscoveryOptions options;
        options.probe_limit = 5s;
        options.drive_poll = 20ms;
        options.probe.resend_after = 1s;
        options.probe.admin_settle = 20ms;
        options.probe.disconnect_settle = 20ms;
        options.data_dir = data_.path();
        options.scan_serial = [this] {
            std::lock_guard lock(mutex_);
            return ports_;
        };
        options.scan_uf2 = [this] {
            std::lock_guard lock(mutex_);
            ++uf2_scans_;
            return drives_for_scan_ ? drives_for_scan_(uf2_scans_) : std::vector<Uf2Drive>{};
        };
        options.publish = [this](const DeviceList& list) {
            std::lock_guard lock(mutex_);
            events_.push_back(list);
        };
        if (adjust_) adjust_(options);
        discovery_ = std::make_shared<Discovery>(options);
        worker_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        work_.reset();
        // Probes still running end within their limit.
        worker_.join();
    }

    void plug(ScannedPort port) {
        std::lock_guard lock(mutex_);
        ports_.push_back(std::move(port));
    }
    void unplug_all() {
        std::lock_guard lock(mutex_);
        ports_.clear();
    }

    void cycle() {
        auto done = asio::co_spawn(io_, run_discovery_cycle(discovery_), asio::use_future);
        done.get();
    }

    std::size_t event_count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // The probe states of the serial entries of event `i`.
    std::vector<std::string> states(std::size_t i) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& d : events_.at(i))
            if (auto* s = std::get_if<SerialDevice>(&d)) out.push_back(state_name(s->probe));
        return out;
    }
    DeviceList event(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return events_.at(i);
    }
    bool wait_events(std::size_t count) const {
        return eventually([&] { return event_count() >= count; }, 20s);
    }
    std::size_t requests() { return radio_.simulator().received().size(); }
    // The requests counted once everything written to the port so far has reached the simulator,
    // which may read it late on a loaded machine: a frame of the test's own goes through the same
    // terminal after it and is waited for (and not counted).
    std::size_t settled_requests() {
        if (!port_free()) return SIZE_MAX;
        auto port = link::open_serial_port(path_, 115200);
        if (!port) return SIZE_MAX;
        const auto frame = *link::encode_frame(link::Bytes{0x18, 0x01});  // a configuration request
        if (::write(port->fd(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return SIZE_MAX;
        const auto before = ++markers_;
        if (!eventually([&] { return marked() >= before; }, 20s)) return SIZE_MAX;
        return requests() - markers_;
    }

    // Frames of the test's own seen by the simulator: they ask with the id 1, which a probe's random id
    // all but never is.
    std::size_t marked() {
        std::size_t n = 0;
        for (const auto& r : radio_.simulator().received())
            if (r.payload == link::Bytes{0x18, 0x01}) ++n;
        return n;
    }
    std::size_t markers_ = 0;
    bool port_free() const {
        return eventually([&] { return link::open_serial_port(path_, 115200).has_value(); }, 20s);
    }
    bool port_untouched() { return radio_.simulator().raw(sim::Transport::pty).empty(); }

    std::function<void(DiscoveryOptions&)> adjust_;
    sim::SimulatedRadio radio_;
    std::string path_;
    test_support::TempDir data_;
    std::shared_ptr<Discovery> discovery_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
    std::thread worker_;

    mutable std::mutex mutex_;
    std::vector<ScannedPort> ports_;
    std::function<std::vector<Uf2Drive>(int scan)> drives_for_scan_;
    int uf2_scans_ = 0;
    std::vector<DeviceList> events_;
};

TEST_F(DiscoveryFixture, NothingPluggedInSendsNothing) {
    cycle();
    cycle();
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(DiscoveryFixture, ARadioIsProbedNamedAndItsBoardRemembered) {
    plug(port_as(path_, 0x10c4, 0xea60, "0001"));
    cycle();
    ASSERT_EQ(event_count(), 1u);
    EXPECT_EQ(states(0), (std::vector<std::string>{"probing"}));
    ASSERT_TRUE(wait_events(2));
    auto probed = std::get<SerialDevice>(event(1).at(0));
    EXPECT_EQ(probed.probe, ProbeResult(probe_state::Meshtastic{sim_identity}));
    EXPECT_EQ(probed.known, std::nullopt);

    // The board remembered by the probe shows on the next cycle, which therefore sends once more.
    cycle();
    ASSERT_EQ(event_count(), 3u);
    auto known = std::get<SerialDevice>(event(2).at(0));
    EXPECT_EQ(known.known, (KnownBoard{"HELTEC_V3", "heltec-v3"}));
    EXPECT_EQ(radio::read_known_boards(data_.path()),
              (radio::KnownBoards{{"10c4:0001", {"HELTEC_V3", "heltec-v3"}}, {"10c4:ea60@1-1.4", {"HELTEC_V3", "heltec-v3"}}}));

    // Nothing changes, nothing is sent, and the port is not opened again.
    const auto asked = requests();
    cycle();
    cycle();
    EXPECT_EQ(event_count(), 3u);
    EXPECT_EQ(requests(), asked);
}

class ShortProbes : public DiscoveryFixture {
protected:
    ShortProbes() {
        adjust_ = [](DiscoveryOptions& o) { o.probe_limit = 400ms; };
    }
};

TEST_F(ShortProbes, ASilentPortIsNoAnswerAtTheProbesLimitAndNotAskedAgain) {
    radio_.simulator().set_silent(true);
    plug(port_as(path_, 0x1a86, 0x7523, std::nullopt));
    cycle();
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(states(1), (std::vector<std::string>{"noAnswer"}));
    const auto asked = settled_requests();
    ASSERT_NE(asked, SIZE_MAX) << "the test's own request did not reach the simulator";
    cycle();
    EXPECT_EQ(settled_requests(), asked);
    EXPECT_EQ(event_count(), 2u);
}

// Ports that are never opened: the probe state shown, and no byte reaches the port.
TEST_F(DiscoveryFixture, PortsThatAreNeverOpened) {
    struct Case {
        const char* what;
        ScannedPort port;
        bool claim, pause;
        const char* shown;
    };
    const Case cases[] = {
        {"claimed by a connection", port_as(path_, 0x10c4, 0xea60, "0001"), true, false, "inUse"},
        {"probing paused", port_as(path_, 0x10c4, 0xea60, "0001"), false, true, "idle"},
        {"ESP32 in download mode", port_as(path_, 0x303a, 0x0002, "F0"), false, false, "idle"},
        {"RP2040 in BOOTSEL", port_as(path_, 0x2e8a, 0x0003, {}), false, false, "idle"},
        {"FTDI adapter", port_as(path_, 0x0403, 0x6001, "A1"), false, false, "idle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unplug_all();
        cycle();
        if (c.claim) discovery_->claim_port(path_);
        discovery_->pause_probing(c.pause);
        plug(c.port);
        cycle();
        discovery_->reprobe(c.port.key);
        cycle();
        auto list = discovery_->devices();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(state_name(std::get<SerialDevice>(list[0]).probe), c.shown);
        EXPECT_TRUE(port_untouched());
        discovery_->release_port(path_);
        discovery_->pause_probing(false);
    }
}

TEST_F(DiscoveryFixture, AReleasedOrUnpausedPortIsProbedByTheNextCycle) {
    discovery_->claim_port(path_);
    plug(port_as(path_, 0x10c4, 0xea60, "0001"));
    cycle();
    EXPECT_EQ(states(0), (std::vector<std::string>{"inUse"}));
    discovery_->release_port(path_);
    cycle();
    EXPECT_EQ(states(1), (std::vector<std::string>{"probing"}));
    ASSERT_TRUE(wait_events(3));
    EXPECT_EQ(states(2), (std::vector<std::string>{"meshtastic"}));

    // Claimed once more, it shows in use whatever it was; released, its result is forgotten.
    discovery_->claim_port(path_);
    cycle();
    EXPECT_EQ(states(event_count() - 1), (std::vector<std::string>{"inUse"}));
    discovery_->pause_probing(true);
    discovery_->release_port(path_);
    cycle();
    EXPECT_EQ(states(event_count() - 1), (std::vector<std::string>{"idle"}));
    discovery_->pause_probing(false);
    cycle();
    EXPECT_EQ(states(event_count() - 1), (std::vector<std::string>{"probing"}));
    ASSERT_TRUE(wait_events(event_count() + 1));
}

TEST_F(DiscoveryFixture, AReprobeOrAReplugProbesAgain) {
    auto port = port_as(path_, 0x10c4, 0xea60, "0001");
    plug(port);
    cycle();
    ASSERT_TRUE(wait_events(2));
    cycle();  // the remembered board
    ASSERT_EQ(event_count(), 3u);
    auto wants = [&] {
        std::size_t n = 0;
        for (const auto& r : radio_.simulator().received())
            if (auto m = sim::parse_to_radio(r.payload); m && m->has_want_config_id()) ++n;
        return n;
    };
    EXPECT_EQ(wants(), 1u);

    // The probe's link lets go of the port on its own threads, a moment after the probe ends.
    ASSERT_TRUE(port_free());
    discovery_->reprobe(port.key);
    EXPECT_EQ(event_count(), 3u);  // nothing at once
    cycle();
    EXPECT_EQ(states(3), (std::vector<std::string>{"probing"}));
    ASSERT_TRUE(wait_events(5));
    EXPECT_EQ(states(4), (std::vector<std::string>{"meshtastic"}));
    EXPECT_EQ(wants(), 2u);

    ASSERT_TRUE(port_free());
    unplug_all();
    cycle();
    EXPECT_TRUE(event(5).empty());
    plug(port);
    cycle();
    EXPECT_EQ(states(6), (std::vector<std::string>{"probing"}));
    ASSERT_TRUE(wait_events(8));
    EXPECT_EQ(states(7), (std::vector<std::string>{"meshtastic"}));
    EXPECT_EQ(wants(), 3u);
}

TEST_F(DiscoveryFixture, AProbeThatEndsAfterItsPortWentIsDropped) {
    radio_.simulator().set_silent(true);
    plug(port_as(path_, 0x10c4, 0xea60, "0001"));
    cycle();
    ASSERT_EQ(event_count(), 1u);
    unplug_all();
    cycle();
    ASSERT_EQ(event_count(), 2u);
    // The probe gives up at its limit; its answer belongs to a presence that has ended.
    EXPECT_FALSE(eventually([&] { return event_count() > 2; }, 7s));
}

TEST_F(DiscoveryFixture, BoardsSharingAKnownBoardKeyShowNone) {
    std::ofstream(data_ / "known-boards.json") << R"({"10c4:0001":{"hwModel":"TBEAM","pioEnv":"tbeam"}})";
    discovery_->pause_probing(true);
    plug(port_as(path_, 0x10c4, 0xea60, "0001"));
    cycle();
    EXPECT_EQ(std::get<SerialDevice>(event(0).at(0)).known, (KnownBoard{"TBEAM", "tbeam"}));
    plug(port_as("/dev/ttyUSB7", 0x10c4, 0xea60, "0001"));
    cycle();
    for (const auto& d : event(1)) EXPECT_EQ(std::get<SerialDevice>(d).known, std::nullopt);
}

// A port that only this program holds is its own link letting go: tried once more, not left
// "unavailable" until a replug. Held by the test process itself, which the holder search leaves out.
class OwnHold : public DiscoveryFixture {
protected:
    OwnHold() {
        adjust_ = [this](DiscoveryOptions& o) {
            o.own_release_wait = 2s;
            o.probe.open = [this](const std::string& port) {
                auto opened = link::open_serial_link(port);
                ++opens_;
                return opened;
            };
        };
    }
    std::atomic<int> opens_ = 0;
};

TEST_F(OwnHold, APortStillHeldByThisProgramIsTriedAgain) {
    auto hold = link::open_serial_port(path_, 115200);
    ASSERT_TRUE(hold);
    plug(port_as(path_, 0x10c4, 0xea60, "0001"));
    cycle();
    ASSERT_TRUE(eventually([&] { return opens_ >= 1; }, 20s));
    *hold = link::SerialPort();
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(states(1), (std::vector<std::string>{"meshtastic"}));
    EXPECT_EQ(opens_, 2);
}

Uf2Drive drive(const std::string& folder) {
    return {"uf2:" + folder, folder, std::nullopt, "X", "", "", BoardFamily::unknown};
}

TEST_F(DiscoveryFixture, WaitingForANewUpdateDrive) {
    auto wait = [&](std::set<std::string> known, std::chrono::milliseconds limit) {
        return asio::co_spawn(io_, wait_for_port(discovery_, std::move(known), limit), asio::use_future).get();
    };
    EXPECT_EQ(wait({}, 0ms), std::nullopt);
    EXPECT_EQ(uf2_scans_, 0);  // a limit of 0 does not scan

    drives_for_scan_ = [](int) { return std::vector<Uf2Drive>{drive("/media/a"), drive("/media/b")}; };
    EXPECT_EQ(wait({}, 5s), drive("/media/a"));
    EXPECT_EQ(wait({"uf2:/media/a"}, 5s), drive("/media/b"));
    EXPECT_EQ(wait({"uf2:/media/a", "uf2:/media/b"}, 200ms), std::nullopt);

    // The board restarts into its bootloader: its drive appears a few looks later.
    {
        std::lock_guard lock(mutex_);
        uf2_scans_ = 0;
    }
    drives_for_scan_ = [](int scan) {
        std::vector<Uf2Drive> drives{drive("/media/a")};
        if (scan >= 3) drives.push_back(drive("/media/RPI-RP2"));
        return drives;
    };
    EXPECT_EQ(wait({"uf2:/media/a"}, 20s), drive("/media/RPI-RP2"));
    EXPECT_GE(uf2_scans_, 3);
}

// A FIFO named INFO_UF2.TXT and an lsblk that never ends hold up neither the cycle nor the serial
// list.
class StuckDriveScan : public DiscoveryFixture {
protected:
    StuckDriveScan() {
        std::filesystem::create_directories(root_ / "media/user/STUCK");
        fifo_made_ = ::mkfifo((root_ / "media/user/STUCK/INFO_UF2.TXT").c_str(), 0600) == 0;
        std::ofstream(root_ / "mounts") << "";
        std::ofstream(root_ / "lsblk") << "#!/bin/sh\nsleep 600\n";
        std::filesystem::permissions(root_ / "lsblk", std::filesystem::perms::owner_all);
        adjust_ = [this](DiscoveryOptions& o) {
            o.scan_uf2 = nullptr;
            o.uf2.mount_table = root_ / "mounts";
            o.uf2.root = root_.path();
            o.uf2.user = "user";
            o.uf2.lsblk = (root_ / "lsblk").string();
            o.uf2.lsblk_limit = 200ms;
            o.uf2.candidate_limit = 200ms;
        };
    }
    test_support::TempDir root_;
    bool fifo_made_ = false;
};

TEST_F(StuckDriveScan, AStuckDriveScanDoesNotHoldUpTheSerialList) {
    ASSERT_TRUE(fifo_made_);
    discovery_->pause_probing(true);
    plug(port_as(path_, 0x10c4, 0xea60, "0001"));
    cycle();
    ASSERT_EQ(event_count(), 1u);
    EXPECT_EQ(states(0), (std::vector<std::string>{"idle"}));
    unplug_all();
    cycle();
    ASSERT_EQ(event_count(), 2u);
    EXPECT_TRUE(event(1).empty());
}

}  // namespace
}  // namespace zorvi::discovery
