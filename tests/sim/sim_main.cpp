// A stand-in radio for trying the program by hand: listens on loopback TCP and on a
// pseudo-terminal, prints where, and runs until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "simulator.hpp"

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--tcp-port" && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::cerr << "usage: zorvi-sim [--tcp-port N]\n";
            return 2;
        }
    }
    zorvi::sim::Simulator sim;
    std::cout << "tcp 127.0.0.1:" << sim.listen_tcp(port) << "\n";
    std::cout << "pty " << sim.open_pty() << "\n" << std::flush;
    // Each input line is printed on the radio's console.
    std::string line;
    while (std::getline(std::cin, line)) sim.send_console(line + "\r\n");
    return 0;
}
