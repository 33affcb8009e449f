#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::commands {

// The word as a POSIX shell reads it back unchanged: as it stands when it is made only of ASCII
// letters, digits and "-_.,:/+=@", otherwise in single quotes (an inner quote as '\''). "!" is
// quoted too, so that a line pasted into an interactive bash or zsh is not history-expanded.
std::string shell_quote(std::string_view word);

// " --dest " and the node as "!" with eight lower-case hexadecimal digits, quoted; empty without a
// node.
std::string dest_suffix(std::optional<std::uint32_t> dest);

}  // namespace zorvi::commands
