/*
 * Builds a plain-text support summary by appending one labelled line after another to a string.
 * The system and processor names are fixed when the program is compiled, while most of the radio's
 * lines come from one snapshot of the connected session, fetched with a co_await. Small helpers
 * turn enum numbers and the connection target into words.
 */
#include "commands/support_info.hpp"

#include <fmt/format.h>

#include <variant>

#include "meshtastic/hardware_model.hpp"
#include "meshtastic/json.hpp"

namespace zorvi::commands {
namespace {

// name_of answers with a pointer, and a null one becomes "?" instead of being dereferenced.
std::string enum_name(const meshtastic::json::EnumTable& table, std::int32_t number) {
    const auto* name = table.name_of(number);
    return name ? std::string(*name) : std::string("?");
}

std::string board_name(std::int32_t model) {
    if (!meshtastic::hardware_model_from_i32(model)) return "?";
    return std::string(meshtastic::hardware_model_name(model));
}

std::string connection_text(const std::optional<radio::Target>& target) {
    if (!target) return {};
    return std::visit(
        [](const auto& t) -> std::string {
            using T = std::decay_t<decltype(t)>;
            // The alternatives are told apart at compile time, so each branch only has to compile
            // for its own type; whatever is neither serial nor TCP takes the last branch and needs
            // a name member.
            if constexpr (std::is_same_v<T, radio::SerialTarget>) return "USB " + t.port;
            else if constexpr (std::is_same_v<T, radio::TcpTarget>) return fmt::format("Network {}:{}", t.host, t.port);
            else return "Bluetooth " + t.name;
        },
        *target);
}

}  // namespace

std::string build_os() {
#if defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

std::string build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#elif defined(__i386__)
    return "x86";
#elif defined(__riscv) && __riscv_xlen == 64
    // __riscv alone is also defined for 32-bit targets, so the register width is tested too.
    return "riscv64";
#else
    return "unknown";
#endif
}

asio::awaitable<std::string> support_info(const radio::Radio& radio, std::size_t usb_devices) {
    std::string text = "Zorvi 0.1.0\n";
    text += fmt::format("OS: {} {}\n", build_os(), build_arch());
    auto session = radio.session();
    if (!session) {
        text += "No radio connected\n";
    } else {
        const auto state = co_await (*session)->snapshot();
        if (state.metadata)
            text += fmt::format("Radio: {}, firmware {}, role {}\n", board_name(state.metadata->hw_model),
                                state.metadata->firmware_version, state.metadata->role);
        if (state.my_info) text += fmt::format("Build: {}\n", state.my_info->pio_env);
        // Only a section whose variant is LoRa gives a line; for the others lora() is null and
        // they are skipped.
        for (const auto& section : state.config) {
            const auto* lora = section.payload_variant.lora();
            if (!lora) continue;
            text += fmt::format("LoRa: {}, {}, hop limit {}\n",
                                enum_name(meshtastic::json_tables::kmeshtastic_Config_LoRaConfig_RegionCode, lora->region),
                                enum_name(meshtastic::json_tables::kmeshtastic_Config_LoRaConfig_ModemPreset,
                                          lora->modem_preset),
                                lora->hop_limit);
        }
        text += "Connected via: " + connection_text(radio.target()) + "\n";
        text += fmt::format("Nodes heard: {}\n", state.nodes.size());
    }
    text += fmt::format("USB devices: {}\n", usb_devices);
    co_return text;
}

}  // namespace zorvi::commands
