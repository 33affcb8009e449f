#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "meshtastic/codec.hpp"

namespace zorvi::radio {

// What the program knows about a connected radio from the FromRadio messages it has sent.
struct RadioState {
    std::optional<meshtastic::MyNodeInfo> my_info;
    std::optional<meshtastic::DeviceMetadata> metadata;
    std::map<std::uint32_t, meshtastic::NodeInfo> nodes;
    // One per channel index, by index ascending.
    std::vector<meshtastic::Channel> channels;
    // One per section, in the order the sections last arrived.
    std::vector<meshtastic::Config> config;
    std::vector<meshtastic::ModuleConfig> module_config;
    bool config_complete = false;

    friend bool operator==(const RadioState&, const RadioState&) = default;
};

// The short identity the device list shows for a radio.
struct ProbeIdentity {
    std::uint32_t node_num = 0;
    std::string node_id;
    std::string long_name;
    std::string short_name;
    std::string hw_model;
    std::string pio_env;
    std::string firmware;

    friend bool operator==(const ProbeIdentity&, const ProbeIdentity&) = default;
};

// Folds one message into the state. Never fails; payloads that describe no state change nothing.
void apply_from_radio(RadioState& state, const meshtastic::FromRadio& message);

// Takes one settings message that the connected radio has committed into the state, as the radio
// itself takes it, so what was written reads back at once. Messages that hold no reported state
// (canned messages, the ringtone, actions) change nothing.
void apply_committed_setting(RadioState& state, const meshtastic::AdminMessage::PayloadVariant& setting);

// None until the radio has sent its MyNodeInfo.
std::optional<ProbeIdentity> identity_from_state(const RadioState& state);

// "!" and the number in eight lower-case hexadecimal digits.
std::string node_id_text(std::uint32_t node_num);

// The schema name of a board model, or "HW_" and the number where the schema names none.
std::string hardware_model_text(std::int32_t model);

}  // namespace zorvi::radio
