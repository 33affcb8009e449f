/*
 * Wraps an encoded admin message in a mesh packet. The payload is filled in place through the
 * reference that set_decoded returns, so nothing is copied back.
 */
#include "radio/admin_packet.hpp"

namespace zorvi::radio {

meshtastic::MeshPacket admin_packet(std::uint32_t to, std::uint32_t id, const meshtastic::AdminMessage& admin,
                                    bool want_response) {
    meshtastic::MeshPacket packet;
    packet.to = to;
    packet.id = id;
    auto& data = packet.payload_variant.set_decoded();
    data.portnum = meshtastic::PortNum::ADMIN_APP;
    data.payload = meshtastic::admin_message_encode(admin);
    data.want_response = want_response;
    return packet;
}

}  // namespace zorvi::radio
