/*
 * Takes a one-shot action from its JSON name to the admin message that asks a radio for it, or to
 * the matching command line. One table ties each enum value to its name and option and serves the
 * parser, its error text and action_cli; the message itself comes from a separate switch.
 * device_action finds the session and the target, builds the payload and sends it.
 */
#include "commands/device_action.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "commands/shell_words.hpp"
#include "meshtastic/json/rules.hpp"

namespace zorvi::commands {
namespace {

struct ActionRow {
    DeviceAction action;
    std::string_view name;
    std::string_view option;
};

// row_of uses the enum value as the index, so the rows must keep the enum's order: set_time is 5
// and finds the sixth row. A new action needs a row at its enum position, a larger array size and
// a case in device_action_payload.
constexpr std::array<ActionRow, 7> actions = {{
    {DeviceAction::reboot, "reboot", "--reboot"},
    {DeviceAction::shutdown, "shutdown", "--shutdown"},
    {DeviceAction::factory_reset_config, "factoryResetConfig", "--factory-reset"},
    {DeviceAction::factory_reset_device, "factoryResetDevice", "--factory-reset-device"},
    {DeviceAction::reset_node_db, "resetNodeDb", "--reset-nodedb"},
    {DeviceAction::set_time, "setTime", "--set-time"},
    {DeviceAction::enter_dfu, "enterDfu", "--enter-dfu"},
}};

const ActionRow& row_of(DeviceAction action) { return actions[static_cast<std::size_t>(action)]; }

// Built from the table, so a new row shows up in both error sentences without further edits.
std::string expected_names() {
    std::string list;
    for (const auto& row : actions) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", row.name);
    }
    return "one of " + list;
}

}  // namespace

// Names match exactly, case included: "setTime" is accepted and "settime" is an unknown variant. A
// value that is not text gets a different sentence naming its type, with null called "unit value".
Result<DeviceAction> device_action_from_json(const nlohmann::json& value) {
    if (!value.is_string())
        return fail(fmt::format("invalid type: {}, expected {}",
                                value.is_null() ? std::string("unit value") : meshtastic::json::describe(value),
                                expected_names()));
    const auto& name = value.get_ref<const std::string&>();
    for (const auto& row : actions)
        if (row.name == name) return row.action;
    return fail(fmt::format("unknown variant `{}`, expected {}", name, expected_names()));
}

meshtastic::AdminMessage::PayloadVariant device_action_payload(DeviceAction action,
                                                              std::chrono::system_clock::time_point now) {
    meshtastic::AdminMessage::PayloadVariant payload;
    switch (action) {
    // The argument is a delay in seconds, so the radio goes down shortly after the request rather
    // than at once.
    case DeviceAction::reboot: payload.set_reboot_seconds(5); break;
    case DeviceAction::shutdown: payload.set_shutdown_seconds(5); break;
    case DeviceAction::factory_reset_config: payload.set_factory_reset_config(1); break;
    case DeviceAction::factory_reset_device: payload.set_factory_reset_device(1); break;
    case DeviceAction::reset_node_db: payload.set_nodedb_reset(true); break;
    case DeviceAction::set_time: {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // A time before 1970 is caught before the cast, where -1 would become 4294967295. Beyond
        // 32 bits the count wraps, so 4294967296 is sent as 0.
        payload.set_set_time_only(seconds < 0 ? 0u : static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds)));
        break;
    }
    case DeviceAction::enter_dfu: payload.set_enter_dfu_mode_request(true); break;
    }
    return payload;
}

// Names any `dest` it is given, even the connected radio's own number, since there is no session
// here to compare it with.
std::string action_cli(std::optional<std::uint32_t> dest, DeviceAction action) {
    return "meshtastic" + dest_suffix(dest) + " " + std::string(row_of(action).option);
}

asio::awaitable<Status> device_action(const radio::Radio& radio, std::optional<std::uint32_t> dest, DeviceAction action,
                                      DeviceActionOptions options) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    const auto own = co_await (*session)->my_node_num();
    // A dest naming the connected radio itself acts locally, without an admin session key.
    const bool remote = dest && (!own || *dest != *own);
    // Read after the awaited node number, so that wait does not make the time of "setTime" older.
    const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
    auto payload = device_action_payload(action, now);
    // The last argument is false here and true in read_remote, which needs the answers. Success
    // therefore does not say that the radio has carried out the action.
    auto sent = co_await (*session)->admin_request(remote ? dest : std::nullopt, std::move(payload), false);
    if (!sent) co_return fail(sent.error());
    co_return Status{};
}

}  // namespace zorvi::commands
