#pragma once

// Small real-socket helpers shared by the probe and server tests.

#include "support/command_output.hpp"
#include "support/temp_dir.hpp"
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ipc_test {

using zorvi::test_support::TempDir;

inline sockaddr_un address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// The test process also runs the program's own children (the drive scan's lsblk): their SIGCHLD
// may interrupt a blocking call, which is then made again.
inline void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads up to and including the next line feed (or to the end); empty at the end.
inline std::string read_line(int fd) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

inline std::string read_to_end(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

// A client socket with a generous receive limit so that a broken server fails the test instead of
// hanging it. -1 when the connection cannot be made.
inline int connect_to(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto addr = address(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Splits what a server wrote into its lines (each without the line feed).
inline std::vector<std::string> lines_of(const std::string& all) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(all.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// One whole conversation: send `bytes`, close the sending side, read every reply line.
inline std::vector<std::string> talk(const std::filesystem::path& path, std::string_view bytes) {
    int fd = connect_to(path);
    if (fd < 0) return {"<cannot connect>"};
    write_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    auto lines = lines_of(read_to_end(fd));
    ::close(fd);
    return lines;
}

// An in-process server that accepts one client and runs `script` on its connection.
class FakeServer {
public:
    FakeServer(const std::filesystem::path& path, std::function<void(int)> script) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto addr = address(path);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
            std::abort();
        }
        thread_ = std::thread([this, script = std::move(script)] {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            ::close(fd);
        });
    }
    ~FakeServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);  // wakes an accept that never got a client
        thread_.join();
        ::close(listen_fd_);
    }

private:
    int listen_fd_ = -1;
    std::thread thread_;
};

// Leaves a socket file that nothing accepts on, as a process that ended would.
inline void leave_stale_socket(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = address(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    ::close(fd);
}

// Collects log records for assertions.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t out;
        formatter_->format(msg, out);
        text_.append(out.data(), out.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

// Runs a command as the unprivileged user "nobody" and gives its standard output. Needs root.
inline std::string run_as_nobody(const std::string& command) {
    return zorvi::test_support::command_output("setpriv --reuid=nobody --regid=nogroup --clear-groups " + command);
}

inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace ipc_test
