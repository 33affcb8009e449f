#include "session/send_raw.hpp"

namespace zorvi::session {

Status send_raw(FrameSink& frames, SentPacketObserver& observer, meshtastic::Bytes bytes) {
    // A frame that does not decode is still sent; it only goes unreported.
    if (auto decoded = meshtastic::to_radio_decode(bytes)) {
        if (const auto* packet = decoded->payload_variant.packet()) observer.on_sent(*packet);
    }
    if (!frames.push(bytes)) return fail("The connection to the radio closed");
    return {};
}

}  // namespace zorvi::session
