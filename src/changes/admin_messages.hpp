#pragma once

#include <string_view>
#include <vector>

#include "changes/change.hpp"
#include "meshtastic/codec.hpp"
#include "radio/node_settings.hpp"
#include "util/error.hpp"

namespace zorvi::changes {

using Payload = meshtastic::AdminMessage::PayloadVariant;

// Sets member `name` of `target` as its lower camel case form, after removing a member spelt
// exactly `name`. A target that is not an object is left alone.
void json_object_set_field(Json& target, std::string_view name, Json value);

// The admin payloads that carry `changes` to a node whose settings are `settings`: field changes
// merged over the node's own sections and owner, so that only the changed fields differ; one
// message per owner, channel index and section, in that order and then the remaining changes in
// their order. An enum number without a name in the node's own settings reaches it unchanged.
// Fails, with nothing to send, on the first value that does not read.
Result<std::vector<Payload>> admin_messages_for_changes(const std::vector<Change>& changes,
                                                        const radio::NodeSettings& settings);

}  // namespace zorvi::changes
