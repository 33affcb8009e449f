#pragma once

#include "changes/admin_messages.hpp"
#include "util/error.hpp"

namespace zorvi::changes {

// Refuses a settings message with a text, key or list longer than the radio's fixed field size:
// past it the radio drops the whole message while the sender counts it as written.
Status check_field_sizes(const Payload& payload);

}  // namespace zorvi::changes
