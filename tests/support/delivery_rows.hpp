#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "store/delivery.hpp"

namespace zorvi::test_support {

// A stored text delivery from node 1 (or `from`) with three hops allowed and the given events.
inline store::StoredDelivery delivery_row(std::uint32_t id, std::uint32_t to, std::int64_t time,
                                          std::vector<store::Event> events, std::uint32_t from = 1) {
    store::StoredDelivery d;
    d.packet_id = id;
    d.from_node = from;
    d.to_node = to;
    d.port = 1;
    d.time = time;
    d.hop_limit = 3;
    d.events = std::move(events);
    return d;
}

}  // namespace zorvi::test_support
