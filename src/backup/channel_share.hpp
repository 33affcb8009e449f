#pragma once

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::backup {

struct ChannelShare {
    std::string url;
    std::string svg;  // the link's QR code
};

// The link of `dest`'s channels (the connected radio's when absent), with its first LoRa section:
// the primary and every secondary channel, or only the channel at `index`, made primary. An index
// that no channel has fails with "There's no channel {}".
asio::awaitable<Result<ChannelShare>> share_channels(const radio::Radio& radio, std::optional<std::uint32_t> dest,
                                                     std::optional<std::int64_t> index);

}  // namespace zorvi::backup
