#pragma once

#include <string>
#include <string_view>

#include "simulated_radio.hpp"

namespace zorvi::sim {

// Lays a radio set-up over the model, so that a test can start from, say, MQTT on and a public
// primary channel. The set-up is a JSON object in libprotobuf's JSON form of the schema:
//   {"config": [{"bluetooth": {"mode": "FIXED_PIN", "fixedPin": 640279}}, ...],
//    "moduleConfig": [{"mqtt": {"enabled": true}}, ...],
//    "channels": [{"index": 0, "settings": {"moduleSettings": {"positionPrecision": 32}}}, ...],
//    "owner": {"longName": "..."}, "metadata": {"firmwareVersion": "..."}}
// Each piece is merged over what the model has (a JSON merge patch: members given replace, others
// stay). Returns the sentence saying what is wrong with the set-up, or an empty text.
std::string apply_setup(RadioModel& model, std::string_view setup);

// The model's owner, config, module config and channels on one line, in the same JSON form.
std::string describe_settings(const RadioModel& model);

}  // namespace zorvi::sim
