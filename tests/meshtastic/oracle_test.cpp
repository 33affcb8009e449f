// Our codec against libprotobuf's classes compiled from the same schema/.
#include <gtest/gtest.h>

#include "meshtastic/mesh.pb.h"
#include "meshtastic/visit.hpp"
#include "oracle_harness.hpp"

namespace zorvi::meshtastic {
namespace {

// No departures are declared, so only a -0.0 excuses a round from byte equality, and more than
// 2000 of the 4000 must match exactly.
TEST(MeshtasticOracle, ToRadioBothWays) {
    test::run_differential<ToRadio, ::meshtastic::ToRadio>(
        20261215, 4000, [](const Bytes& b) { return to_radio_decode(b); },
        [](const ToRadio& t) { return to_radio_encode(t); }, [](const auto&) { return false; });
}

// The packet as a message of its own, under the same rule: more than 1000 rounds must match.
TEST(MeshtasticOracle, MeshPacketBothWays) {
    test::run_differential<MeshPacket, ::meshtastic::MeshPacket>(
        7, 2000, [](const Bytes& b) { return mesh_packet_decode(b); },
        [](const MeshPacket& p) { return mesh_packet_encode(p); }, [](const auto&) { return false; });
}

}  // namespace
}  // namespace zorvi::meshtastic
