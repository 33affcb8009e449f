// A stand-in radio for trying the program by hand: listens on loopback TCP and, unless told not
// to, on a pseudo-terminal, prints where, and runs until its standard input closes. Each input line
// is printed on the radio's console.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "simulated_radio.hpp"

namespace {

int usage() {
    std::cerr << "usage: zorvi-sim [--tcp-port N] [--no-pty] [--nodes N] [--node-num HEX]\n";
    return 2;
}

template <class T>
bool parse(std::string_view text, T& out, int base = 10) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    bool pty = true;
    std::size_t nodes = 0;
    std::uint32_t node_num = 0x0a1b2c3d;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--tcp-port" && has_value) {
            if (!parse(argv[++i], port)) {
                std::cerr << "zorvi-sim: the TCP port must be a number from 0 to 65535\n";
                return 2;
            }
        } else if (arg == "--nodes" && has_value) {
            if (!parse(argv[++i], nodes) || nodes > 100000) {
                std::cerr << "zorvi-sim: the node count must be a number from 0 to 100000\n";
                return 2;
            }
        } else if (arg == "--node-num" && has_value) {
            std::string_view v = argv[++i];
            if (v.starts_with("!")) v.remove_prefix(1);
            if (!parse(v, node_num, 16) || node_num == 0 || node_num == zorvi::sim::broadcast_num) {
                std::cerr << "zorvi-sim: the node number must be hexadecimal, such as !0a1b2c3d\n";
                return 2;
            }
        } else if (arg == "--no-pty") {
            pty = false;
        } else {
            return usage();
        }
    }

    try {
        auto model = zorvi::sim::RadioModel::standard(node_num);
        model.nodes = zorvi::sim::make_nodes(nodes);
        zorvi::sim::SimulatedRadio radio(std::move(model));
        std::cout << "tcp 127.0.0.1:" << radio.listen_tcp(port) << "\n";
        if (pty) std::cout << "pty " << radio.open_pty() << "\n";
        std::cout << std::flush;
        std::string line;
        while (std::getline(std::cin, line)) radio.inject_console(line + "\r\n");
    } catch (const std::exception& e) {
        // Such as a TCP port that is already taken.
        std::cerr << "zorvi-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
