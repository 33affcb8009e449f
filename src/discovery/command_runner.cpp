/*
 * Runs a program directly, without a shell, and collects its standard output under one deadline
 * that covers both reading and exit. The loop polls the output pipe and a process descriptor
 * together: it first drains the pipe to its end, then reaps the program and returns. Every way out
 * of the loop other than a return kills the process group and gives none, so partial output is
 * discarded.
 */
#include "discovery/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "util/unique_fd.hpp"

extern char** environ;

namespace zorvi::discovery {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as waiting forever. Part milliseconds are cut
// off: 0.4 ms left gives 0, and the caller's loop turns until the deadline passes.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::optional<CommandRun> run_command_status(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that a stuck program is killed together with what it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write end, or the read would not see the end of output after the
    // program exits.
    write_end = UniqueFd();
    if (rc != 0) return std::nullopt;

    // Readable once the program has ended: its output may end before it does.
    UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    CommandRun run;
    bool output_done = false;
    bool ended = false;
    for (;;) {
        // The status is asked for only once the pipe has ended, so the output is complete when
        // returned. If a leftover child keeps the pipe open, the wait runs on to the limit even
        // though the program itself has exited.
        if (output_done) {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return run;
            }
            // Already reaped elsewhere: the output stands, the status is unknown.
            if (done < 0 && errno != EINTR) return run;
        }
        // Tested after the reaping attempt, so a program that has just finished still counts.
        if (Clock::now() >= deadline) break;
        // poll ignores an entry with a negative descriptor. A finished source is switched off this
        // way; otherwise its standing hang-up or readiness would wake poll at once on every turn.
        pollfd p[2] = {{output_done ? -1 : read_end.get(), POLLIN, 0}, {ended ? -1 : exited.get(), POLLIN, 0}};
        int wait = remaining_ms(deadline);
        // Without a process descriptor, look again every few milliseconds once the output is done.
        if (output_done && (ended || !exited.is_open())) wait = std::min(wait, 5);
        int ready = poll(p, 2, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (p[1].revents) ended = true;
        // A hang-up leads to a read as well, since output can still sit in the pipe after the
        // writer has gone.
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
    // The negative number addresses the group, whose id equals pid because of the setpgroup call
    // with 0. The wait that follows collects the killed program so that no zombie stays behind.
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

std::optional<std::string> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    auto run = run_command_status(argv, limit);
    if (!run) return std::nullopt;
    return std::move(run->output);
}

}  // namespace zorvi::discovery
