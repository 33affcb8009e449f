/*
 * Builds a store-and-forward history request for the given minutes and sends it to the router over
 * the current session, passing back the outcome of the send; without a session nothing is built or
 * sent.
 */
#include "mesh_commands/store_forward_commands.hpp"

#include "mesh/send.hpp"
#include "mesh/store_forward.hpp"
#include "meshtastic/codec.hpp"

namespace zorvi::mesh_commands {

asio::awaitable<Status> store_forward_request(const radio::Radio& radio, std::uint32_t router, std::uint32_t channel,
                                              std::uint32_t minutes) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    co_return co_await mesh::send_packet_acked(**session, meshtastic::PortNum::STORE_FORWARD_APP,
                                               mesh::store_forward_history_request(minutes), router, channel, true);
}

}  // namespace zorvi::mesh_commands
