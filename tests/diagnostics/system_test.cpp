// The computer checks and the rule fix against the computer itself, as root: the access test run
// as another user (setpriv), the rule folders and the installation with the real udevadm and
// udev daemon, each in a mount namespace of the binary's own so the computer's folders stay as
// they were.
#include <gtest/gtest.h>

#include <grp.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "diagnostics/computer_checks.hpp"
#include "diagnostics/udev_rule.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/needs.hpp"
#include "support/private_mounts.hpp"
#include "support/run_on_scheduler.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::diagnostics {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Before any thread starts, so that every thread and child sees the private mounts.
const std::optional<std::string> mounts_missing = test_support::enter_private_mounts();

#define NEEDS_ROOT_AND_MOUNTS()                                                                  \
    do {                                                                                         \
        if (::geteuid() != 0) ZORVI_MISSING("needs root to mount and to run checks as another user"); \
        if (mounts_missing) ZORVI_MISSING(*mounts_missing);                                      \
    } while (false)

// A small empty file system over `path` while it lives.
class TmpfsOver {
public:
    explicit TmpfsOver(fs::path path) : path_(std::move(path)) {
        ok_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
        if (!ok_) error_ = std::strerror(errno);
    }
    ~TmpfsOver() {
        if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    TmpfsOver(const TmpfsOver&) = delete;
    TmpfsOver& operator=(const TmpfsOver&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    fs::path path_;
    bool ok_ = false;
    std::string error_;
};

// Empty file systems over every folder the checks look for the rule in (/lib is often /usr/lib),
// so the computer's own rules stay out of the way and nothing the test writes reaches them.
class RuleFolders {
public:
    RuleFolders() {
        for (const char* dir : {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
            std::error_code ec;
            bool seen = false;
            for (const auto& m : mounted_) seen = seen || fs::equivalent(m, dir, ec);
            if (seen) continue;
            if (!fs::is_directory(dir)) {
                error_ += std::string(dir) + " is missing (the udev package); ";
                continue;
            }
            auto over = std::make_unique<TmpfsOver>(dir);
            if (!over->ok()) error_ += std::string(dir) + ": " + over->error() + "; ";
            mounts_.push_back(std::move(over));
            mounted_.emplace_back(dir);
        }
    }
    const std::string& error() const { return error_; }
    // Empties them again.
    void clear() const {
        for (const auto& dir : mounted_)
            for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }

private:
    std::vector<std::unique_ptr<TmpfsOver>> mounts_;
    std::vector<fs::path> mounted_;
    std::string error_;
};

struct Ran {
    int status = -1;
    std::string output;
};

Ran run(const std::string& command) {
    Ran r;
    FILE* child = ::popen((command + " 2>&1").c_str(), "r");
    if (!child) return r;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, child)) r.output.append(buf, n);
    r.status = ::pclose(child);
    return r;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

gid_t group_id(const char* name) {
    const group* g = ::getgrnam(name);
    return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// A serial port as the computer makes one: a terminal device of root's, open to a group or to all.
class Port {
public:
    Port(gid_t group, mode_t mode) {
        char name[128] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        path_ = name;
        if (::chown(name, 0, group) != 0 || ::chmod(name, mode) != 0) path_.clear();
    }
    ~Port() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

const std::string rule_name = "70-zorvi-mesh.rules";
const std::string not_configured_detail =
    "Linux only lets certain users open serial ports. Zorvi can install a small rule (asks for your password once) "
    "so radios just work. Replug the radio afterwards. Or run the command below, then log out and back in.";

std::string not_active_detail(const std::string& ports) {
    return "Unplug and replug the radio (" + ports +
           "). If you were just added to the dialout group, log out and back in.";
}

// The real checks with the listings given: the rule files, `id` and the access test are the computer's.
Finding access_finding(std::vector<SerialPort> ports = {}) {
    ComputerSeams seams = system_seams();
    seams.serial_ports = [ports] { return ports; };
    seams.usb_devices = [] { return std::vector<UsbDevice>{}; };
    seams.bluetooth = []() -> asio::awaitable<Status> { co_return Status{}; };
    for (auto& f : test_support::run_on_scheduler(computer_findings(std::move(seams))))
        if (f.id == "access") return f;
    return {};
}

TEST(ComputerAccess, AnotherUserIsRefusedUntilAGroupOrTheRuleLetsThemIn) {
    NEEDS_ROOT_AND_MOUNTS();
    const RuleFolders folders;
    ASSERT_EQ(folders.error(), "");
    const gid_t dialout = group_id("dialout");
    ASSERT_NE(dialout, static_cast<gid_t>(-1)) << "no dialout group on this computer";
    ASSERT_NE(group_id("uucp"), static_cast<gid_t>(-1)) << "no uucp group on this computer";
    Port closed(dialout, 0660), open(0, 0666);
    ASSERT_FALSE(closed.path().empty() || open.path().empty());

    struct Row {
        const char* name;
        const char* groups;
        bool rule;
        std::vector<std::string> ports;
        std::string level, title, detail;
    };
    const std::string blocked = "This computer may block access to USB radios";
    const std::vector<Row> rows = {
        {"outside every serial group", "--clear-groups", false, {closed.path()}, "problem", blocked,
         not_configured_detail},
        {"outside the groups with no port", "--clear-groups", false, {}, "warn", blocked, not_configured_detail},
        {"in dialout", "--groups=dialout", false, {closed.path(), open.path()}, "ok", "USB radio access is set up", ""},
        {"in uucp, the port is dialout's", "--groups=uucp", false, {closed.path(), open.path()}, "warn",
         "Access is set up, but not active yet", not_active_detail(closed.path())},
        {"the rule installed, not replugged", "--clear-groups", true, {open.path(), closed.path()}, "warn",
         "Access is set up, but not active yet", not_active_detail(closed.path())},
    };
    for (const auto& row : rows) {
        const fs::path rule = fs::path("/etc/udev/rules.d") / rule_name;
        if (row.rule) std::ofstream(rule) << udev_rule_text();
        std::string command = std::string("setpriv --reuid=65534 --regid=65534 ") + row.groups + " " + ACCESS_PEER_PATH;
        for (const auto& p : row.ports) command += " " + p;
        const Ran ran = run(command);
        fs::remove(rule);
        EXPECT_EQ(ran.status, 0) << row.name << ": " << ran.output;
        EXPECT_EQ(ran.output, row.level + "\n" + row.title + "\n" + row.detail + "\n") << row.name;
    }
}

TEST(UdevRuleFolders, EachPlaceOfTheRuleCountsAndNothingElse) {
    NEEDS_ROOT_AND_MOUNTS();
    const RuleFolders folders;
    ASSERT_EQ(folders.error(), "");
    // root is in no serial group, so only the rule sets access up.
    ASSERT_EQ(run("id -Gn").output, "root\n");
    struct Row {
        const char* name;
        std::function<void()> place;
        FindingLevel level;
    };
    const std::vector<Row> rows = {
        {"nothing installed", [] {}, FindingLevel::warn},
        {"installed from the program", [] { std::ofstream("/etc/udev/rules.d/" + rule_name) << udev_rule_text(); },
         FindingLevel::ok},
        {"placed by a package", [] { std::ofstream("/usr/lib/udev/rules.d/" + rule_name) << udev_rule_text(); },
         FindingLevel::ok},
        {"placed by a package under /lib", [] { std::ofstream("/lib/udev/rules.d/" + rule_name) << udev_rule_text(); },
         FindingLevel::ok},
        {"an empty file of that name", [] { std::ofstream("/etc/udev/rules.d/" + rule_name); }, FindingLevel::ok},
        {"another rule file", [] { std::ofstream("/etc/udev/rules.d/70-zorvi.rules") << udev_rule_text(); },
         FindingLevel::warn},
        {"a link to nowhere", [] { fs::create_symlink("/nowhere/" + rule_name, "/etc/udev/rules.d/" + rule_name); },
         FindingLevel::warn},
    };
    for (const auto& row : rows) {
        row.place();
        EXPECT_EQ(access_finding().level, row.level) << row.name;
        folders.clear();
    }
}

// Runs `udevadm test` on a radio's serial port under a fake device tree (umockdev), in a mount
// namespace of its own whose /dev and /run are empty, so udevadm writes nothing of the computer's.
Ran udev_test(const TempDir& dir, const std::string& vid, const std::string& pid) {
    const fs::path description = dir / (vid + "-" + pid + ".umockdev");
    std::ofstream(description) << "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
                               << "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                               << "A: idVendor=" << vid << "\nA: idProduct=" << pid << "\n\n"
                               << "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyUSB0\n"
                               << "N: ttyUSB0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyUSB0\nE: MAJOR=188\nE: MINOR=0\n";
    return run("unshare -m --propagation private sh -c 'mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && "
               "mknod -m 666 /dev/urandom c 1 9 && mkdir /dev/pts && "
               "mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && ln -s pts/ptmx /dev/ptmx && "
               "mount -t tmpfs none /run && exec umockdev-run -d " +
               description.string() + " -- udevadm test --action=add /sys/class/tty/ttyUSB0'");
}

TEST(UdevFix, InstallsTheRuleThatTheRealUdevAppliesToRadios) {
    NEEDS_ROOT_AND_MOUNTS();
    for (const char* tool : {"/usr/bin/udevadm", "/lib/systemd/systemd-udevd", "/usr/bin/umockdev-run"})
        if (!test_support::program_exists(tool)) ZORVI_MISSING(tool << " is not installed (scripts/install-deps.sh)");
    // An empty /sys: the fix's replay of the attached devices then reaches none of this computer's.
    const RuleFolders folders;
    ASSERT_EQ(folders.error(), "");
    TmpfsOver run_dir("/run"), sys("/sys");
    ASSERT_TRUE(run_dir.ok() && sys.ok()) << run_dir.error() << sys.error();
    TempDir dir;
    // The daemon in a network namespace of its own, so nothing it announces reaches the computer's
    // listeners, and with a /dev of its own.
    test_support::ChildProcess udevd({"/usr/bin/unshare", "-m", "-n", "--propagation", "private", "/bin/sh", "-c",
                                      "mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && "
                                      "exec /lib/systemd/systemd-udevd --debug"},
                                     dir / "udevd.log");
    ASSERT_TRUE(udevd.started());
    ASSERT_TRUE(test_support::eventually([] { return fs::exists("/run/udev/control"); })) << udevd.output();
    EXPECT_EQ(access_finding().level, FindingLevel::warn);

    const fs::path stand_in = dir / "pkexec";
    auto write_stand_in = [&](const std::string& body) {
        std::ofstream(stand_in) << "#!/bin/sh\n" << body << "\n";
        ::chmod(stand_in.c_str(), 0755);
    };
    // Root already: the stand-in runs what it is given, as pkexec does once the password is in.
    write_stand_in("exec \"$@\"");
    const mode_t old_mask = ::umask(077);
    auto done = test_support::run_on_scheduler(diagnostics_fix("install-udev", {stand_in.string(), "/bin/sh"}));
    ::umask(old_mask);
    ASSERT_TRUE(done) << done.error().message() << "\n" << udevd.output();
    EXPECT_EQ(*done, "Installed. Unplug and replug your radio.");
    const fs::path installed = fs::path("/etc/udev/rules.d") / rule_name;
    EXPECT_EQ(slurp(installed), udev_rule_text());
    struct stat st {};
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(test_support::eventually(
        [&] { return udevd.output().find("Received udev control message (RELOAD)") != std::string::npos; }))
        << udevd.output();
    EXPECT_EQ(access_finding().level, FindingLevel::ok);

    struct Radio {
        const char* vid;
        const char* pid;
        bool tagged;
    };
    const std::vector<Radio> radios = {
        {"10c4", "ea60", true}, {"10c4", "ea61", false}, {"1a86", "7523", true}, {"0403", "6001", true},
        {"303a", "1001", true}, {"239a", "8029", true},  {"2886", "8045", true}, {"1915", "520f", true},
        {"2e8a", "000a", true}, {"0bda", "8153", false},
    };
    for (const auto& r : radios) {
        const Ran tested = udev_test(dir, r.vid, r.pid);
        ASSERT_EQ(tested.status, 0) << tested.output;
        const bool ignored = tested.output.find("\nID_MM_DEVICE_IGNORE=1\n") != std::string::npos;
        const bool tagged = tested.output.find("\nTAGS=") != std::string::npos &&
                            tested.output.find(":uaccess:") != std::string::npos;
        EXPECT_EQ(ignored, r.tagged) << r.vid << ":" << r.pid;
        EXPECT_EQ(tagged, r.tagged) << r.vid << ":" << r.pid;
    }

    // A dismissed password prompt: nothing is written.
    fs::remove(installed);
    write_stand_in("cat > /dev/null; exit 126");
    done = test_support::run_on_scheduler(diagnostics_fix("install-udev", {stand_in.string(), "/bin/sh"}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              "The rule wasn't installed (cancelled, or pkexec isn't available). You can run the command shown "
              "instead.");
    EXPECT_TRUE(fs::is_empty("/etc/udev/rules.d"));
}

}  // namespace
}  // namespace zorvi::diagnostics
