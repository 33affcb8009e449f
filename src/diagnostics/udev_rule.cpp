/*
 * Holds the udev rule text and installs it as root through pkexec. The one known fix id starts a
 * blocking job that spawns pkexec with a shell, feeds the rule to the shell's standard input
 * through a pipe and judges the result by the exit status. Piping the text avoids both a temporary
 * file and quoting the rule inside the command. The order matters: spawn, close the parent's read
 * end, write, close the write end, then wait.
 */
#include "diagnostics/udev_rule.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/runtime.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace zorvi::diagnostics {
namespace {

// ATTRS also looks at parent devices, which lets a tty node match the ids of the USB device above
// it. The first vendor line is narrowed to one product id; the others take any product of their
// vendor. Events that are removals or belong to other subsystems jump straight to the closing
// label.
constexpr std::string_view rule =
    "# Zorvi udev rules for Meshtastic radios.\n"
    "#\n"
    "# - TAG+=\"uaccess\": whoever is logged in at the desk can open the radio's serial\n"
    "#   port without being in the dialout/uucp group (takes effect on replug).\n"
    "# - ID_MM_DEVICE_IGNORE: stops ModemManager probing the radio with AT commands,\n"
    "#   which interferes with flashing and the Meshtastic serial API.\n"
    "#\n"
    "# Installed by the .deb package, or from Zorvi's Diagnostics screen.\n"
    "\n"
    "ACTION==\"remove\", GOTO=\"zorvi_mesh_end\"\n"
    "SUBSYSTEM!=\"tty|usb\", GOTO=\"zorvi_mesh_end\"\n"
    "\n"
    "# USB-serial bridges used on ESP32 boards (CP210x, CH34x/CH9102, FTDI)\n"
    "ATTRS{idVendor}==\"10c4\", ATTRS{idProduct}==\"ea60\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
    "ATTRS{idVendor}==\"1a86\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
    "ATTRS{idVendor}==\"0403\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
    "# Espressif native USB (ESP32-S3/C3/C6)\n"
    "ATTRS{idVendor}==\"303a\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
    "# nRF52840 boards: Adafruit bootloader (RAK, LilyGO), Seeed, Nordic\n"
    "ATTRS{idVendor}==\"239a\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
    "ATTRS{idVendor}==\"2886\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
    "ATTRS{idVendor}==\"1915\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
    "# Raspberry Pi RP2040/RP2350\n"
    "ATTRS{idVendor}==\"2e8a\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
    "\n"
    "LABEL=\"zorvi_mesh_end\"\n";

constexpr const char* refused =
    "The rule wasn't installed (cancelled, or pkexec isn't available). You can run the command shown instead.";

// Blocking: spawn, feed the rule, wait. Runs on the blocking pool.
Result<std::string> install(const FixOptions& options) {
    int fds[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, its cat would
    // never see the end of its input.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 0 does not inherit close-on-exec, so it survives into pkexec and
    // the shell.
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), 0);
    const std::string line = install_shell_line();
    std::vector<char*> argv = {const_cast<char*>(options.pkexec.c_str()), const_cast<char*>(options.shell.c_str()),
                               const_cast<char*>("-c"), const_cast<char*>(line.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the program is taken by its full path only.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy gone, a child that dies leaves the pipe without a reader, and the
    // write below fails with EPIPE.
    read_end = UniqueFd();
    if (rc != 0) return fail(errno_text(rc));

    // A child that exits early must give an error here, not kill the program.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    // SIGPIPE goes to the thread that wrote, so blocking it in this thread is enough. The old mask
    // is put back after the loop.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int write_error = 0;
    std::string_view left = rule;
    while (!left.empty()) {
        ssize_t n = write(write_end.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            write_error = errno;
            break;
        }
        // A write may take only part of the text; the rest goes out on the next turn.
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (write_error == EPIPE) {
        // Drop the pending SIGPIPE before unblocking.
        timespec zero{0, 0};
        sigtimedwait(&block, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // This ends the input of cat. It must come before waitpid, or the child would wait for more
    // text while this thread waits for the child.
    write_end = UniqueFd();

    int status = 0;
    pid_t done;
    // No time limit applies here: the wait lasts as long as the password prompt stays open.
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done < 0) return fail(errno_text(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // A zero exit with a failed write may mean a shortened rule file, so it is not reported as
        // installed.
        if (write_error != 0) return fail(errno_text(write_error));
        return std::string("Installed. Unplug and replug your radio.");
    }
    // A refused prompt closes the pipe early too; the exit status tells the real story.
    return fail(refused);
}

}  // namespace

std::string_view udev_rule_text() { return rule; }

std::string install_shell_line() {
    // The && chain stops at the first failure, so a zero exit means the file was written and both
    // udevadm calls succeeded. The umask keeps a new file readable by everyone but writable only
    // by its owner.
    return "umask 022 && cat > " + std::string(rule_install_path) +
           " && udevadm control --reload-rules && udevadm trigger --subsystem-match=tty --subsystem-match=usb";
}

asio::awaitable<Result<std::string>> diagnostics_fix(std::string id, FixOptions options) {
    // An unknown id is turned away before any process is started.
    if (id != install_udev_fix) co_return fail("Unknown fix " + id);
    auto job = [options = std::move(options)] { return install(options); };
    Result<std::string> result = co_await runtime::run_long(std::move(job));
    co_return result;
}

}  // namespace zorvi::diagnostics
