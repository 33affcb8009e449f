#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zorvi::radio {
class Session;
}

namespace zorvi::script {

struct ExtraTexts {
    std::optional<std::string> canned;
    std::optional<std::string> ringtone;
};

// The canned messages and the ringtone of the destination (the connected radio when none), each
// skipped when the connected radio's metadata excludes its module; a failed read leaves it out.
asio::awaitable<ExtraTexts> read_extras(radio::Session& session, std::optional<std::uint32_t> destination);

}  // namespace zorvi::script
