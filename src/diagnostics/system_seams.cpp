#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "ble/adapter.hpp"
#include "diagnostics/computer_checks.hpp"
#include "discovery/serial_scan.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace zorvi::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;

struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

std::optional<std::uint16_t> hex16(const char* text) {
    if (!text) return std::nullopt;
    std::string_view t(text);
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    std::uint16_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

Result<std::vector<UsbDevice>> list_usb_devices() {
    std::unique_ptr<udev, UdevUnref> u(udev_new());
    if (!u) return fail("udev isn't available on this computer");
    std::unique_ptr<udev_enumerate, UdevUnref> e(udev_enumerate_new(u.get()));
    if (!e) return fail("udev couldn't list devices");
    udev_enumerate_add_match_subsystem(e.get(), "usb");
    udev_enumerate_add_match_property(e.get(), "DEVTYPE", "usb_device");
    if (int rc = udev_enumerate_scan_devices(e.get()); rc < 0) return fail(errno_text(-rc));
    std::vector<UsbDevice> out;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        std::unique_ptr<udev_device, UdevUnref> d(
            udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        if (!d) continue;
        auto vid = hex16(udev_device_get_sysattr_value(d.get(), "idVendor"));
        auto pid = hex16(udev_device_get_sysattr_value(d.get(), "idProduct"));
        if (!vid || !pid) continue;
        const char* product = udev_device_get_sysattr_value(d.get(), "product");
        std::string name = product ? product : "";
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        out.push_back({*vid, *pid, std::move(name)});
    }
    return out;
}

Result<std::vector<SerialPort>> list_serial_ports() {
    // The scan reads a missing udev as no ports; ask first so that failure can be told apart.
    std::unique_ptr<udev, UdevUnref> u(udev_new());
    if (!u) return fail("udev isn't available on this computer");
    std::vector<SerialPort> out;
    for (auto& p : discovery::scan_serial_ports()) {
        SerialPort port{p.port, std::nullopt, std::nullopt};
        if (p.usb) {
            port.vid = p.usb->vid;
            port.pid = p.usb->pid;
        }
        out.push_back(std::move(port));
    }
    return out;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::optional<ToolRun> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own group, so that a hanging tool goes together with its children.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    write_end = UniqueFd();
    if (rc != 0) return std::nullopt;

    UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    ToolRun run;
    bool output_done = false;
    for (;;) {
        if (output_done) {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return run;
            }
            if (done < 0 && errno != EINTR) return std::nullopt;
        }
        if (Clock::now() >= deadline) break;
        pollfd p[2] = {{output_done ? -1 : read_end.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
        int wait = remaining_ms(deadline);
        if (output_done && !exited.is_open()) wait = std::min(wait, 5);
        int ready = poll(p, 2, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (output_done || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        ssize_t n = read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            output_done = true;
            continue;
        }
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

ComputerSeams system_seams() {
    ComputerSeams s;
    s.serial_ports = list_serial_ports;
    s.usb_devices = list_usb_devices;
    s.path_exists = [](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    };
    s.can_read_write = [](const std::string& path) { return access(path.c_str(), R_OK | W_OK) == 0; };
    s.run_tool = run_tool;
    s.bluetooth = []() -> asio::awaitable<Status> {
        auto adapter = co_await ble::bluetooth_adapter();
        if (!adapter) co_return fail(adapter.error());
        co_return Status{};
    };
    return s;
}

}  // namespace zorvi::diagnostics
