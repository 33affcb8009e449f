#include "mesh_commands/admin_command.hpp"

#include "meshtastic/admin.json.hpp"

namespace zorvi::mesh_commands {

asio::awaitable<Status> send_admin(const radio::Radio& radio, const nlohmann::json& value) {
    auto message = meshtastic::admin_message_from_json(value);
    if (!message) co_return fail("Bad admin message: " + message.error().message());
    if (message->payload_variant.which() == meshtastic::AdminMessage::PayloadVariant::Case::none)
        co_return fail("Empty admin message");
    co_return co_await radio.admin(std::move(message->payload_variant));
}

}  // namespace zorvi::mesh_commands
