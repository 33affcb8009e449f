#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <variant>

#include "meshtastic/codec.hpp"

namespace zorvi::radio {

// The reader fell behind and lost this many messages.
struct FeedMissed {
    std::uint64_t count = 0;
};
// The session's link has ended and everything before it has been read.
struct FeedClosed {};

using FeedItem = std::variant<meshtastic::FromRadio, FeedMissed, FeedClosed>;

// One subscriber's copy of every FromRadio the session receives after subscribing.
class FromRadioFeed {
public:
    virtual ~FromRadioFeed() = default;
    // Waits for the next item; cancellable.
    virtual asio::awaitable<FeedItem> receive() = 0;
};

}  // namespace zorvi::radio
