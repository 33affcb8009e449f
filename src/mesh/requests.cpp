#include "mesh/requests.hpp"

#include "mesh/handled_packets.hpp"
#include "mesh/received.hpp"

namespace zorvi::mesh {
namespace {

constexpr std::chrono::seconds answer_timeout{60};

asio::awaitable<void> wait_recorded(Mesh& mesh, const meshtastic::MeshPacket& answer) {
    // Past the limit the answer is still good; the history merely shows it a little later.
    (void)co_await mesh.handled_packets().wait_for(answer.from, answer.id, record_wait);
}

}  // namespace

asio::awaitable<Result<meshtastic::Telemetry>> request_telemetry(Mesh& mesh, radio::Session& session, std::string kind,
                                                                 std::uint32_t node, std::uint32_t channel,
                                                                 bool until_recorded) {
    meshtastic::Telemetry ask;
    if (kind == "environment") {
        ask.variant.set_environment_metrics();
    } else if (kind == "air_quality" || kind == "airquality") {
        ask.variant.set_air_quality_metrics();
    } else if (kind == "local_stats" || kind == "localstats") {
        ask.variant.set_local_stats();
    } else if (kind == "power") {
        ask.variant.set_power_metrics();
    } else {
        ask.variant.set_device_metrics();
    }
    auto answer = co_await session.request(meshtastic::telemetry_encode(ask), 67, node, channel, answer_timeout);
    if (!answer) co_return fail(answer.error());
    // The session hands every received packet to the mesh task as well, which stores and
    // publishes this answer; handling it here too would record it twice.
    const auto* data = answer->payload_variant.decoded();
    if (!data) co_return fail("The answer carried no telemetry");
    auto telemetry = meshtastic::telemetry_decode(data->payload);
    if (!telemetry) co_return fail(telemetry.error().text());
    if (until_recorded) co_await wait_recorded(mesh, *answer);
    co_return std::move(*telemetry);
}

asio::awaitable<Status> request_position(Mesh& mesh, radio::Session& session, std::uint32_t node,
                                         bool until_recorded) {
    auto answer = co_await session.request(encode_position({}), 3, node, 0, answer_timeout);
    if (!answer) co_return fail(answer.error());
    if (until_recorded) co_await wait_recorded(mesh, *answer);
    co_return Status{};
}

}  // namespace zorvi::mesh
