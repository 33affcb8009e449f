/*
 * Asks a node for its route with an empty discovery message and turns the reply into one JSON
 * record. The request, the decoding and the reading of this node's number each run in turn on the
 * given session. The finished record then goes to the history, to listeners and to the caller.
 */
#include "mesh/traceroute.hpp"

#include "mesh/received.hpp"
#include "meshtastic/codec.hpp"

namespace zorvi::mesh {

asio::awaitable<Result<nlohmann::ordered_json>> traceroute_node(Mesh& mesh, radio::Session& session, std::uint32_t node) {
    const auto hops = co_await session.hop_limit();
    // A hop limit of 3 waits 10 * 3 + 20 = 50 seconds.
    const auto timeout = std::chrono::seconds(10 * std::int64_t{hops} + 20);
    auto answer = co_await session.request(meshtastic::route_discovery_encode({}), meshtastic::PortNum::TRACEROUTE_APP,
                                           node, 0, timeout);
    if (!answer) co_return fail(answer.error());
    const auto* data = answer->payload_variant.decoded();
    if (!data) co_return fail("The traceroute answer carried no route");
    auto route = meshtastic::route_discovery_decode(data->payload);
    if (!route) co_return fail(route.error().text());

    // An unknown own number is recorded as 0 rather than losing the answer.
    const auto me = (co_await session.my_node_num()).value_or(0);
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["from"] = me;
    record["to"] = node;
    record["towards"] = u32_array(route->route);
    record["snrTowards"] = snr_array(route->snr_towards);
    record["back"] = u32_array(route->route_back);
    record["snrBack"] = snr_array(route->snr_back);
    record["time"] = mesh.now_ms();
    // Looked up after the wait, so the history open now receives the record.
    if (auto store = mesh.history()) {
        if (auto stored = store->insert_traceroute(node, record); !stored) co_return fail(stored.error());
    }
    mesh.notify("traceroute", record);
    co_return record;
}

}  // namespace zorvi::mesh
