/*
 * Checks how send_raw() passes encoded frames to a queue and tells an observer about the mesh
 * packets among them. Queue stands in for the link and Observer notes the queue's length when it
 * is told, which makes the order of the two steps visible. Each case builds a new Fixture, so
 * counts start at zero.
 */
#include <gtest/gtest.h>

#include <vector>

#include "session/send_raw.hpp"

namespace zorvi::session {
namespace {

using meshtastic::Bytes;

// A refused frame is left untouched; an accepted one is moved out of the caller's buffer.
class Queue : public FrameSink {
public:
    bool closed = false;
    std::vector<Bytes> frames;
    bool push(Bytes& frame) override {
        if (closed) return false;
        frames.push_back(std::move(frame));
        return true;
    }
};

class Observer : public SentPacketObserver {
public:
    explicit Observer(const Queue& q) : queue(q) {}
    const Queue& queue;
    std::vector<meshtastic::MeshPacket> sent;
    std::vector<std::size_t> queued_when_told;
    void on_sent(const meshtastic::MeshPacket& p) override {
        sent.push_back(p);
        queued_when_told.push_back(queue.frames.size());
    }
};

struct Fixture {
    // Must stay ahead of observer, which keeps a reference to it.
    Queue queue;
    Observer observer{queue};
};

TEST(SendRaw, PacketIsReportedBeforeItIsQueued) {
    Fixture f;
    meshtastic::MeshPacket p;
    p.to = 0xFFFFFFFF;
    p.id = 42;
    p.payload_variant.set_decoded({.portnum = 1, .payload = {'h', 'i'}});
    meshtastic::ToRadio t;
    t.payload_variant.set_packet(p);
    const Bytes bytes = meshtastic::to_radio_encode(t);

    ASSERT_TRUE(send_raw(f.queue, f.observer, bytes).has_value());
    ASSERT_EQ(f.observer.sent.size(), 1u);
    EXPECT_EQ(f.observer.sent[0], p);
    // Zero frames queued at that moment: the report came first.
    EXPECT_EQ(f.observer.queued_when_told[0], 0u);
    ASSERT_EQ(f.queue.frames.size(), 1u);
    EXPECT_EQ(f.queue.frames[0], bytes);
}

TEST(SendRaw, OtherFramesGoOutUnreportedAndUnchanged) {
    meshtastic::ToRadio heartbeat;
    heartbeat.payload_variant.set_heartbeat({});
    // A valid message without a packet, undecodable bytes and an empty frame all pass through as
    // they are.
    const Bytes frames[] = {
        meshtastic::to_radio_encode(heartbeat),
        {0xFF, 0x00, 0x13},  // not a ToRadio at all
        {},
    };
    for (const auto& frame : frames) {
        Fixture f;
        ASSERT_TRUE(send_raw(f.queue, f.observer, frame).has_value());
        EXPECT_TRUE(f.observer.sent.empty());
        ASSERT_EQ(f.queue.frames.size(), 1u);
        EXPECT_EQ(f.queue.frames[0], frame);
    }
}

TEST(SendRaw, FailsOnceTheLinkHasEnded) {
    Fixture f;
    // From here push() refuses, as it would on an ended link.
    f.queue.closed = true;
    auto s = send_raw(f.queue, f.observer, {0x3A, 0x00});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "The connection to the radio closed");
    EXPECT_TRUE(f.queue.frames.empty());
}

}  // namespace
}  // namespace zorvi::session
