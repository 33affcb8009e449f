#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>

#include "mesh/mesh.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {

// Traces the route to `node` and back, waiting 10 s per hop of the hop limit plus 20 s. The
// record {back, from, snrBack, snrTowards, time, to, towards} (SNRs in dB, unknown ones null) is
// stored in the open history and published as "traceroute"; without a history it is only
// published. A failed write is the result, and then nothing is published.
asio::awaitable<Result<nlohmann::ordered_json>> traceroute_node(Mesh& mesh, radio::Session& session, std::uint32_t node);

}  // namespace zorvi::mesh
