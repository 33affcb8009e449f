#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zorvi::diagnostics {

inline constexpr std::string_view install_udev_fix = "install-udev";
inline constexpr std::string_view rule_install_path = "/etc/udev/rules.d/70-zorvi-mesh.rules";

// The rule file, byte for byte.
std::string_view udev_rule_text();

// What the root shell runs: write standard input to the rule file, reload, replay the events.
std::string install_shell_line();

struct FixOptions {
    // Full paths, so that nothing on PATH stands in front of the password prompt.
    std::string pkexec = "/usr/bin/pkexec";
    std::string shell = "/bin/sh";
};

// "Installed. Unplug and replug your radio." or the reason it was not.
asio::awaitable<Result<std::string>> diagnostics_fix(std::string id, FixOptions options = {});

}  // namespace zorvi::diagnostics
