/*
 * Moves the calling thread into a new network namespace and raises its loopback interface,
 * returning the step that failed with its errno text, or nothing on success.
 */
#include "private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvi::sim {

std::optional<std::string> enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("a network namespace of its own (unshare -n: ") + std::strerror(errno) + ")";
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("a socket in the new network namespace: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first, so that the write below adds two bits and keeps the rest.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    // close may overwrite errno, so the failed ioctl's code is saved first.
    const int error = errno;
    ::close(fd);
    if (!up) return std::string("the loopback interface up in the new network namespace: ") + std::strerror(error);
    return std::nullopt;
}

}  // namespace zorvi::sim
