#include <gtest/gtest.h>

#include "meshtastic/json.hpp"

namespace zorvi::meshtastic {
namespace {

TEST(MeshPacketJson, Smoke) {
    MeshPacket p;
    p.from = 5;
    p.payload_variant.set_decoded().portnum = 1;
    auto v = mesh_packet_to_json(p);
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_text(*v), R"({"decoded":{"portnum":"TEXT_MESSAGE_APP"},"from":5})");
}

}  // namespace
}  // namespace zorvi::meshtastic
