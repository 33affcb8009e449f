/*
 * Runs udisksctl as a child process to mount a block device and picks the mount point out of what
 * it prints. mount_uf2_drive hands the command line to run, which gathers the exit status,
 * standard output and standard error. A non-zero exit or death by signal becomes an error, and
 * otherwise the output goes to mount_point_of. The calling thread waits for the child without a
 * timeout.
 */
#include "uf2/mount.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace zorvi::uf2 {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

struct Finished {
    int status = 0;
    std::string out;
    std::string err;
};

// Both pipes are read together, so a tool that fills one while we wait on the other can't stall.
Result<Finished> run(const std::vector<std::string>& argv) {
    int out[2];
    int err[2];
    // Close-on-exec keeps these descriptors out of the child. It gets only the copies that dup2
    // places at 1 and 2, which don't inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno_text(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return fail(errno_text(e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, so argv must stay unchanged until the spawn
    // returns. It must also hold at least the program name, which becomes args[0].
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent then drops its own write ends. While one stayed open, the reads below would never
    // reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawnp returns the error number itself, so errno isn't consulted here.
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return fail(errno_text(spawned));
    }
    Finished done;
    std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
    std::string* sinks[2] = {&done.out, &done.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A closed pipe can report POLLHUP without POLLIN. It still has to be read, since the
            // read returning 0 is what ends that stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe stays in the array while
                // the other drains.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    while (::waitpid(pid, &done.status, 0) < 0 && errno == EINTR) {
    }
    return done;
}

}  // namespace

std::string mount_point_of(std::string_view output) {
    constexpr std::string_view at = " at ";
    const auto start = output.find(at);
    if (start == std::string_view::npos) return {};
    auto rest = output.substr(start + at.size());
    // Without a second " at " the find gives npos and substr keeps everything. "Mounted /dev/sda1
    // at /media/BOARD." thus yields "/media/BOARD" once the full stop is gone.
    rest = rest.substr(0, rest.find(at));
    rest = trim(rest);
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    return std::string(rest);
}

Result<std::string> mount_uf2_drive(const std::string& block_device) {
    auto done = run({"udisksctl", "mount", "--no-user-interaction", "-b", block_device});
    if (!done) return fail(done.error());
    if (!WIFEXITED(done->status) || WEXITSTATUS(done->status) != 0) {
        const auto said = trim(done->err);
        if (!said.empty()) return fail(std::string(said));
        // A silent failure still needs a sentence.
        const int code = WIFEXITED(done->status) ? WEXITSTATUS(done->status) : 128 + WTERMSIG(done->status);
        return fail(fmt::format("udisksctl couldn't mount {} (exit status {}).", block_device, code));
    }
    // An exit status of 0 with no " at " in the output is a success holding an empty string.
    return mount_point_of(done->out);
}

}  // namespace zorvi::uf2
