#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mesh/mesh.hpp"
#include "store/delivery.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {

// Direct-message delivery to one recipient over a period.
struct NodeDeliveries {
    struct Day {
        std::int64_t day = 0;  // the UTC day's start in Unix ms
        std::uint32_t sent = 0;
        std::uint32_t confirmed = 0;
    };
    std::uint32_t node = 0;
    store::Tally tally;
    std::int64_t last_sent = 0;  // Unix ms of the newest message to the node
    std::vector<Day> days;       // oldest first
    std::optional<std::uint64_t> hops_away;
    std::optional<double> snr;
    // Heard directly and clearly, yet most concluded messages went unconfirmed.
    bool one_way = false;
};

// One record per recipient of the last `days` days (1 to 90), the most recently sent-to first.
// Fails without an open history.
Result<std::vector<NodeDeliveries>> delivery_history(Mesh& mesh, std::uint32_t days);

}  // namespace zorvi::mesh
