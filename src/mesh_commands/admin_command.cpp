#include "mesh_commands/admin_command.hpp"

#include <array>
#include <string_view>

#include "meshtastic/admin.json.hpp"

namespace zorvi::mesh_commands {
namespace {

// The float members an admin message can hold, each under both its spellings. Their readers take
// null as NaN (the form a node's own NaN comes back in); sent by the page, null is no number.
struct FloatPath {
    std::string_view payload[2], section[2], field[2];
};
constexpr std::array<FloatPath, 4> float_paths{{
    {{"setHamMode", "set_ham_mode"}, {"", ""}, {"frequency", "frequency"}},
    {{"setConfig", "set_config"}, {"lora", "lora"}, {"frequencyOffset", "frequency_offset"}},
    {{"setConfig", "set_config"}, {"lora", "lora"}, {"overrideFrequency", "override_frequency"}},
    {{"setConfig", "set_config"}, {"power", "power"}, {"adcMultiplierOverride", "adc_multiplier_override"}},
}};

const nlohmann::json* member(const nlohmann::json* object, const std::string_view (&names)[2]) {
    if (!object || !object->is_object()) return nullptr;
    for (auto name : names)
        if (auto it = object->find(std::string(name)); it != object->end()) return &*it;
    return nullptr;
}

Status refuse_null_floats(const nlohmann::json& value) {
    for (const auto& path : float_paths) {
        const auto* holder = member(&value, path.payload);
        if (!path.section[0].empty()) holder = member(holder, path.section);
        if (const auto* f = member(holder, path.field); f && f->is_null())
            return fail("Bad admin message: " + std::string(path.field[0]) + " needs a number, not null");
    }
    return {};
}

}  // namespace

asio::awaitable<Status> send_admin(const radio::Radio& radio, const nlohmann::json& value) {
    if (auto refused = refuse_null_floats(value); !refused) co_return refused;
    auto message = meshtastic::admin_message_from_json(value);
    if (!message) co_return fail("Bad admin message: " + message.error().message());
    if (message->payload_variant.which() == meshtastic::AdminMessage::PayloadVariant::Case::none)
        co_return fail("Empty admin message");
    co_return co_await radio.admin(std::move(message->payload_variant));
}

}  // namespace zorvi::mesh_commands
