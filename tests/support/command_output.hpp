#pragma once

#include <cstdio>
#include <string>

namespace zorvi::test_support {

// Runs a shell command and gives its standard output.
inline std::string command_output(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "<popen failed>";
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace zorvi::test_support
