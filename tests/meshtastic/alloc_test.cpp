// Encoders measure first and allocate once. Counting operator new needs a binary of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "meshtastic/codec.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

// Replaces the global operator for the whole binary, so allocations made by googletest are counted
// too. malloc(0) may return null, which would look like a lack of memory, so an empty request asks
// for one byte.
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zorvi::meshtastic {
namespace {

TEST(MeshtasticEncode, OneAllocationOfTheExactSize) {
    MeshPacket p;
    p.from = 1;
    p.to = 0xFFFFFFFF;
    p.rx_time = 5;
    p.public_key = Bytes(32, 7);
    Data d;
    d.portnum = 1;
    d.payload = Bytes(200, 'x');
    p.payload_variant.set_decoded(std::move(d));
    ToRadio t;
    t.payload_variant.set_packet(std::move(p));

    // Read once the record is complete, so that only the encoder's own allocation falls between
    // the two readings.
    const long before = g_allocations.load();
    const Bytes out = to_radio_encode(t);
    EXPECT_EQ(g_allocations.load() - before, 1);
    EXPECT_EQ(out.capacity(), out.size());
    EXPECT_EQ(out.size(), to_radio_encoded_len(t));
}

}  // namespace
}  // namespace zorvi::meshtastic
