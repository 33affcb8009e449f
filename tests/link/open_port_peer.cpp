// The opener on its own, for the test that runs it as another user:
//   open_port_peer PORT   prints its user id, then the sentence that opening PORT failed with
//                         (exit 0), or "opened" (exit 1)

#include <unistd.h>

#include <cstdio>

#include "link/serial_port.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::printf("uid %u\n", static_cast<unsigned>(::geteuid()));
    auto port = zorvi::link::open_serial_port(argv[1], 115200);
    if (port) {
        std::printf("opened\n");
        return 1;
    }
    std::printf("%s\n", zorvi::link::format_open_error(port.error()).c_str());
    return 0;
}
