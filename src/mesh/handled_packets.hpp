#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "radio/watch.hpp"

namespace zorvi::mesh {

// The packets the mesh task has recorded lately, known by sender and packet id, so that a request
// can answer once its reply is in the history rather than as soon as the radio delivered it.
class HandledPackets {
public:
    // Called by the mesh task once a packet has been recorded.
    void add(std::uint32_t from, std::uint32_t id);
    bool seen(std::uint32_t from, std::uint32_t id) const;
    // Waits until the packet is recorded, at most `limit`; false when it was not by then.
    asio::awaitable<bool> wait_for(std::uint32_t from, std::uint32_t id, std::chrono::milliseconds limit) const;

private:
    // Enough for the replies that requests wait for while the mesh carries other traffic.
    static constexpr std::size_t kept = 256;
    mutable std::mutex mutex_;
    std::deque<std::uint64_t> recent_;
    radio::Watch<std::uint64_t> added_;
};

}  // namespace zorvi::mesh
