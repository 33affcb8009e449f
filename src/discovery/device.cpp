/*
 * Names board families, guesses one from two free texts and gives access to the key that both
 * kinds of discovered device carry.
 */
#include "discovery/device.hpp"

#include <algorithm>
#include <cctype>

namespace zorvi::discovery {

std::string_view board_family_name(BoardFamily family) {
    switch (family) {
        case BoardFamily::esp32: return "esp32";
        case BoardFamily::nrf52: return "nrf52";
        case BoardFamily::rp2040: return "rp2040";
        case BoardFamily::unknown: break;
    }
    return "unknown";
}

BoardFamily guess_board_family(std::string_view first, std::string_view second) {
    std::string text;
    text.reserve(first.size() + second.size() + 1);
    // The space stops a word from forming across the join: "esp" and "32" do not read as esp32.
    text.append(first).append(" ").append(second);
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
    // The first match wins, so texts naming both an RP2040 and an ESP32 give rp2040.
    if (has("nrf52") || has("nrfx") || has("nrf5")) return BoardFamily::nrf52;
    if (has("rp2") || has("raspberry")) return BoardFamily::rp2040;
    if (has("esp32")) return BoardFamily::esp32;
    return BoardFamily::unknown;
}

// The reference points into the device and is valid only as long as it is.
const std::string& device_key(const DiscoveredDevice& device) {
    return std::visit([](const auto& d) -> const std::string& { return d.key; }, device);
}

}  // namespace zorvi::discovery
