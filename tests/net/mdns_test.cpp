#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "fake_bluez.hpp"
#include "net/mdns.hpp"
#include "private_network.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::net {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

// Before any thread starts: a network of the test's own, where multicast stays on the loopback
// interface, and a /run of its own, so that avahi-daemon's pid file meets no other daemon's.
std::optional<std::string> isolate() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("a mount namespace of its own: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/avahi-daemon", 0755) != 0)
        return std::string("a private /run: ") + std::strerror(errno);
    if (auto missing = sim::enter_private_network()) return missing;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool on = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_MULTICAST);
    on = on && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) ::close(fd);
    if (!on) return std::string("multicast on the loopback interface: ") + std::strerror(errno);
    return std::nullopt;
}

const std::optional<std::string> isolation_missing = isolate();

constexpr const char* daemon_conf = R"([server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

// The test's system bus and avahi-daemon on it.
struct Avahi {
    test_support::TempDir dir;
    sim::PrivateBus bus;
    std::unique_ptr<ChildProcess> daemon;
    std::string problem;

    Avahi() {
        if (isolation_missing) {
            problem = *isolation_missing;
            return;
        }
        if (bus.address().empty()) {
            problem = "dbus-daemon did not start a private system bus";
            return;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        std::ofstream(dir / "avahi-daemon.conf") << daemon_conf;
        daemon = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/avahi-daemon", "-f", (dir / "avahi-daemon.conf").string(),
                                     "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"},
            dir / "daemon.log");
        if (!daemon->started() ||
            !test_support::eventually([] { return browse_mdns(0).has_value(); }, 30s))
            problem = "avahi-daemon did not come up on the test's bus: " + daemon->output();
    }

    void stop() { daemon.reset(); }
};

Avahi* avahi = nullptr;

class AvahiEnvironment : public ::testing::Environment {
public:
    void SetUp() override { avahi = new Avahi; }
    void TearDown() override {
        delete avahi;
        avahi = nullptr;
    }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new AvahiEnvironment);

#define NEEDS_AVAHI()                                                    \
    do {                                                                 \
        if (!avahi->problem.empty()) ZORVI_MISSING(avahi->problem);      \
    } while (false)

// One avahi-publish, running until the test ends; true once the daemon took the record.
struct Published {
    std::unique_ptr<ChildProcess> process;
    Published(const std::string& log, std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/avahi-publish");
        process = std::make_unique<ChildProcess>(std::move(args), avahi->dir / log);
    }
    bool established() const { return test_support::eventually_contains(*process, "Established under name", 30s); }
};

void PrintTo(const NetworkRadio& r, std::ostream* os) {
    *os << '{' << r.name << ", " << r.host << ", " << r.port << '}';
}

TEST(InstanceName, IsTheFullNameUpToTheServiceType) {
    const std::pair<const char*, const char*> rows[] = {
        {"Radio in the Shed._meshtastic._tcp.local", "Radio in the Shed"},
        {"plain.local", "plain.local"},
        {"a._meshtastic._tcp._meshtastic._tcp.local", "a"},
        {"._meshtastic._tcp.local", ""},
    };
    for (const auto& [full, name] : rows) EXPECT_EQ(instance_name(full), name) << full;
}

TEST(AddRadio, TheFirstResolutionOfAnAddressWins) {
    std::vector<NetworkRadio> radios;
    add_radio(radios, {"First", "10.1.1.5", 4403});
    add_radio(radios, {"Other", "10.1.1.6", 4403});
    add_radio(radios, {"Second", "10.1.1.5", 4500});
    add_radio(radios, {"First", "10.1.1.5", 4403});
    EXPECT_EQ(radios, (std::vector<NetworkRadio>{{"First", "10.1.1.5", 4403}, {"Other", "10.1.1.6", 4403}}));
}

TEST(BrowseMdns, ListsEachAnnouncedIpv4AddressOnce) {
    NEEDS_AVAHI();
    std::vector<std::unique_ptr<Published>> records;
    auto publish = [&](std::vector<std::string> args) {
        records.push_back(std::make_unique<Published>(fmt::format("publish{}.log", records.size()), std::move(args)));
    };
    publish({"-a", "-R", "shed.local", "127.0.0.2"});
    publish({"-a", "-R", "dual.local", "127.0.0.3"});
    publish({"-a", "-R", "dual.local", "fd00::3"});
    publish({"-a", "-R", "six.local", "fd00::4"});
    publish({"-a", "-R", "shared.local", "127.0.0.5"});
    publish({"-s", "-H", "shed.local", "Radio in the Shed", "_meshtastic._tcp", "4403"});
    publish({"-s", "-H", "dual.local", "Dual", "_meshtastic._tcp", "4404"});
    publish({"-s", "-H", "six.local", "Six", "_meshtastic._tcp", "4405"});
    publish({"-s", "-H", "shared.local", "First", "_meshtastic._tcp", "4406"});
    publish({"-s", "-H", "shared.local", "Second", "_meshtastic._tcp", "4407"});
    publish({"-s", "-H", "shed.local", "Printer", "_ipp._tcp", "631"});
    for (const auto& r : records) ASSERT_TRUE(r->established()) << r->process->output();

    auto found = browse_mdns(4);
    ASSERT_TRUE(found) << found.error().message();
    std::vector<NetworkRadio> by_host = *found;
    std::ranges::sort(by_host, {}, &NetworkRadio::host);
    ASSERT_EQ(by_host.size(), 3u) << ::testing::PrintToString(by_host);
    EXPECT_EQ(by_host[0], (NetworkRadio{"Radio in the Shed", "127.0.0.2", 4403}));
    EXPECT_EQ(by_host[1], (NetworkRadio{"Dual", "127.0.0.3", 4404}));
    // One of the two instances on that address, with its own port.
    const NetworkRadio first{"First", "127.0.0.5", 4406};
    const NetworkRadio second{"Second", "127.0.0.5", 4407};
    EXPECT_TRUE(by_host[2] == first || by_host[2] == second) << by_host[2].name << " " << by_host[2].port;
}

TEST(BrowseMdns, ZeroSecondsReturnsAtOnce) {
    NEEDS_AVAHI();
    const auto start = std::chrono::steady_clock::now();
    auto found = browse_mdns(0);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(BrowseMdns, TooLongABrowseIsRefused) {
    for (std::uint64_t seconds : {max_browse_seconds + 1, std::uint64_t(-1)}) {
        auto found = browse_mdns(seconds);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(), "A scan can last at most 3600 seconds.");
    }
}

// Last: it stops the daemon.
TEST(BrowseMdns, WithoutTheDaemonSaysWhatToDo) {
    NEEDS_AVAHI();
    avahi->stop();
    auto found = browse_mdns(1);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(),
              "avahi-daemon isn't running, so the network can't be searched for radios. Start it with \"sudo "
              "systemctl start avahi-daemon\", or type the radio's address instead.");
}

}  // namespace
}  // namespace zorvi::net
