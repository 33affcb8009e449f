#pragma once

#include "meshtastic/codec.hpp"
#include "util/error.hpp"

namespace zorvi::session {

// The sending side of a link's unbounded queue of outgoing frames.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Queues one frame without waiting and takes it. Once the link has ended the frame is refused:
    // false, and `frame` is left as it was.
    virtual bool push(meshtastic::Bytes& frame) = 0;
};

// Told of every mesh packet the session sends (the source of the "sent" radio event).
class SentPacketObserver {
public:
    virtual ~SentPacketObserver() = default;
    // Called on the sender's task, before the frame is queued.
    virtual void on_sent(const meshtastic::MeshPacket& packet) = 0;
};

// The one path by which a session hands an encoded ToRadio to its link: a packet it carries is
// shown to the observer, then the bytes go onto the queue unchanged (also when they do not decode).
// Fails with "The connection to the radio closed" once the link has ended (the observer may already
// have been told). Safe to call from several tasks at once when the sink takes concurrent pushes;
// frames leave in the order the sink received them.
Status send_raw(FrameSink& frames, SentPacketObserver& observer, meshtastic::Bytes bytes);

}  // namespace zorvi::session
