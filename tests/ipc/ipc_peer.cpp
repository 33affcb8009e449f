// A small peer for tests that need the other end of the control socket to run as another user.
//   ipc_peer client PATH LINE   connect, send LINE and a line feed, print "connected" and then
//                               every byte received until the server closes; exit 2 when the
//                               connection cannot be made
//   ipc_peer serve PATH         bind PATH (mode 0666), print "ready", answer one client with
//                               "done" true, exit

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool address(const char* path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, path);
    return true;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

int client(const char* path, const char* line) {
    sockaddr_un addr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || !address(path, addr) || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::printf("cannot connect: %s\n", std::strerror(errno));
        return 2;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    write_all(fd, std::string(line) + "\n");
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
    return 0;
}

int serve(const char* path) {
    sockaddr_un addr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::unlink(path);
    if (fd < 0 || !address(path, addr) || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0 || ::chmod(path, 0666) != 0) {
        std::printf("cannot serve: %s\n", std::strerror(errno));
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return 2;
    char ch;
    while (::read(c, &ch, 1) == 1 && ch != '\n') {
    }
    write_all(c, "{\"type\":\"done\",\"ok\":true}\n");
    ::close(c);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "client") == 0) return client(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2]);
    std::fprintf(stderr, "usage: ipc_peer client PATH LINE | serve PATH\n");
    return 64;
}
