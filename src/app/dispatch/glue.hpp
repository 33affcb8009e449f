#pragma once

// The commands the dispatcher answers itself, over the handles' own operations.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

Answer qr_svg(Invocation& call);
Answer list_devices(Invocation& call);
Answer reprobe_device(Invocation& call);
Answer waypoints(Invocation& call);
Answer store_forward_routers(Invocation& call);
Answer radio_set_no_nodes(Invocation& call);

// The history commands of the mesh side.
Answer conversations(Invocation& call);
Answer messages(Invocation& call);
Answer search_messages(Invocation& call);
Answer mark_read(Invocation& call);
Answer accept_key(Invocation& call);
Answer storage_status(Invocation& call);
Answer delivery(Invocation& call);
Answer delivery_history(Invocation& call);
Answer packet_stats(Invocation& call);
Answer telemetry_nodes(Invocation& call);
Answer storage_set_retention(Invocation& call);

}  // namespace zorvi::app::dispatch
