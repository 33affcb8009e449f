#include "mesh/requests.hpp"

#include "mesh/received.hpp"

namespace zorvi::mesh {
namespace {

constexpr std::chrono::seconds answer_timeout{60};

}  // namespace

asio::awaitable<Result<meshtastic::Telemetry>> request_telemetry(Mesh&, radio::Session& session, std::string kind,
                                                                 std::uint32_t node, std::uint32_t channel) {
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
    co_return std::move(*telemetry);
}

asio::awaitable<Status> request_position(Mesh&, radio::Session& session, std::uint32_t node) {
    auto answer = co_await session.request(encode_position({}), 3, node, 0, answer_timeout);
    if (!answer) co_return fail(answer.error());
    co_return Status{};
}

}  // namespace zorvi::mesh
