/*
 * Draws ten thousand packet ids and checks that each is odd and at most 0x7FFFFFFF.
 */
#include "radio/packet_id.hpp"

#include <gtest/gtest.h>

namespace zorvi::radio {
namespace {

TEST(PacketIds, OddAndBelowTheTopBit) {
    for (int i = 0; i < 10'000; ++i) {
        auto id = new_packet_id();
        ASSERT_EQ(id % 2, 1u);
        ASSERT_LE(id, 0x7FFFFFFFu);
    }
}

}  // namespace
}  // namespace zorvi::radio
