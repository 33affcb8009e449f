/*
 * Opens and closes the radio connection, queues raw messages on it and reports its state.
 * Connecting and disconnecting keep discovery's port claims in step with the connection: a serial
 * port is claimed before the attempt and released if it fails or when the connection ends. Targets
 * that are not serial involve no claim.
 */
#include "app/dispatch/radio_commands.hpp"

#include "app/dispatch/wiring.hpp"
#include "app/page/state_json.hpp"
#include "meshtastic/codec.hpp"
#include "meshtastic/json.hpp"
#include "radio/target.hpp"
#include "session/supervisor.hpp"

namespace zorvi::app::dispatch {

using nlohmann::json;

asio::awaitable<Answer> connect(Invocation& call) {
    auto target = radio::target_from_json(call.value(0));
    if (!target) co_return fail(target.error());
    // Checked before any port is claimed, so this early return has nothing to undo.
    auto wiring = call.app->state().get<ConnectionWiring>();
    if (!wiring) co_return fail("Connections aren't wired yet");
    auto& discovery = call.handles.discovery;
    auto* serial = std::get_if<radio::SerialTarget>(&*target);
    if (serial) discovery->claim_port(serial->port);
    auto connected = co_await session::connect_radio(call.handles.radio, *target, wiring->hooks(*target));
    if (!connected) {
        if (serial) discovery->release_port(serial->port);
        co_return fail(connected.error());
    }
    co_return json(nullptr);
}

asio::awaitable<Answer> disconnect(Invocation& call) {
    // Read before disconnecting, so the claim released afterwards belongs to the connection being
    // ended.
    auto port = call.handles.radio->serial_port();
    co_await session::disconnect_radio(call.handles.radio);
    if (port) call.handles.discovery->release_port(*port);
    co_return json(nullptr);
}

asio::awaitable<Answer> send_to_radio(Invocation& call) {
    auto message = meshtastic::to_radio_from_json(call.value(0));
    if (!message) co_return fail("Bad message: " + message.error().message());
    // Decoding and encoding come before the session lookup, so a bad message is reported as such
    // even with no radio connected.
    auto bytes = meshtastic::to_radio_encode(*message);
    auto session = call.handles.radio->session();
    if (!session) co_return fail(session.error());
    if (auto sent = (*session)->queue_to_radio(std::move(bytes)); !sent) co_return fail(sent.error());
    co_return json(nullptr);
}

asio::awaitable<Answer> radio_snapshot(Invocation& call) {
    auto target = call.handles.radio->target();
    auto state = co_await call.handles.radio->snapshot();
    // A failed snapshot is not an error here: the page gets the target with a default, empty
    // state.
    co_return page::radio_snapshot_to_json(target, state.value_or(radio::RadioState{}));
}

}  // namespace zorvi::app::dispatch
