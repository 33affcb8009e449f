#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/mesh.hpp"
#include "store/delivery.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {

// Appends `event` to the packet's delivery row (a repeat of a once-only event is not stored
// again), moves the sent message's status from the rebuilt verdict, and publishes "status" when
// it moved and "delivery" for every event that found a row. A packet without a row: nothing.
Status record_delivery_event(const NotificationSink& sink, store::Store& store, std::uint32_t me,
                             std::uint32_t packet_id, const store::Event& event);

// A routing error for a packet that has no delivery row: marks the sent message "failed" with
// the error's sentence and publishes "status". Code 0 does nothing.
Status fail_untracked_message(const NotificationSink& sink, store::Store& store, std::uint32_t packet_id,
                              std::uint32_t code);

// The text after the first `key` in `line`, up to a blank, ")" or the end; none without the key.
std::optional<std::string> log_field_value(std::string_view line, std::string_view key);

}  // namespace zorvi::mesh
