#pragma once

// The commands the dispatcher answers itself, over the handles' own operations.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

Result<nlohmann::json> qr_svg(Invocation& call);
Result<nlohmann::json> list_devices(Invocation& call);
Result<nlohmann::json> reprobe_device(Invocation& call);
Result<nlohmann::json> waypoints(Invocation& call);
Result<nlohmann::json> store_forward_routers(Invocation& call);
Result<nlohmann::json> radio_set_no_nodes(Invocation& call);

// The history commands of the mesh side.
Result<nlohmann::json> conversations(Invocation& call);
Result<nlohmann::json> messages(Invocation& call);
Result<nlohmann::json> search_messages(Invocation& call);
Result<nlohmann::json> mark_read(Invocation& call);
Result<nlohmann::json> accept_key(Invocation& call);
Result<nlohmann::json> storage_status(Invocation& call);
Result<nlohmann::json> delivery(Invocation& call);
Result<nlohmann::json> delivery_history(Invocation& call);
Result<nlohmann::json> packet_stats(Invocation& call);
Result<nlohmann::json> telemetry_nodes(Invocation& call);
Result<nlohmann::json> storage_set_retention(Invocation& call);

}  // namespace zorvi::app::dispatch
