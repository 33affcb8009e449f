/*
 * Short command bodies that pass decoded arguments to a handle's operation and shape the result
 * for the page. Operations that yield JSON text go through from_text, those that only succeed or
 * fail go through from_status, and a few already return an Answer. Handles are dereferenced
 * unchecked, so each command's table entry must list the handle its body uses; decode_call then
 * refuses the call when that handle is missing.
 */
#include "app/dispatch/glue.hpp"

#include "app/page/delivery_commands.hpp"
#include "app/page/devices_json.hpp"
#include "app/page/history_commands.hpp"
#include "backup/qr_code.hpp"
#include "mesh/store_forward.hpp"
#include "store/store.hpp"

namespace zorvi::app::dispatch {

using nlohmann::json;

Answer qr_svg(Invocation& call) {
    auto svg = backup::qr_to_svg(call.text(0));
    if (!svg) return fail(svg.error());
    return json(std::move(*svg));
}

Answer list_devices(Invocation& call) {
    // This parse throws on malformed text, unlike the one in from_text; the dispatcher would turn
    // that into an error answer.
    return PageJson::parse(page::devices_to_json(call.handles.discovery->devices()));
}

Answer reprobe_device(Invocation& call) {
    call.handles.discovery->reprobe(call.text(0));
    // Null says only that the request was passed on; nothing about the probe's outcome reaches the
    // page.
    return json(nullptr);
}

Answer store_forward_routers(Invocation& call) { return mesh::store_forward_routers(*call.handles.mesh); }

Answer radio_set_no_nodes(Invocation& call) {
    call.handles.radio->set_no_nodes(call.flag(0));
    return json(nullptr);
}

namespace {

Answer from_text(Result<std::string> text) {
    if (!text) return fail(text.error());
    // The false turns parse exceptions off: bad text gives a discarded value, which the next line
    // turns into a readable error.
    auto value = PageJson::parse(*text, nullptr, false);
    if (value.is_discarded()) return fail("The history gave an answer that isn't JSON");
    return value;
}

// Success has nothing to report, so the page gets null.
Answer from_status(Status status) {
    if (!status) return fail(status.error());
    return json(nullptr);
}

// T must be exactly the type the argument was decoded to: std::get doesn't convert, so asking for
// uint32_t where an int64_t is held throws.
template <class T>
std::optional<T> optional_arg(const Invocation& call, std::size_t i) {
    if (!call.given(i)) return std::nullopt;
    return std::get<T>(call.args.at(i));
}

}  // namespace

Answer conversations(Invocation& call) { return from_text(page::conversations(*call.handles.mesh)); }

// Arguments 1 and 2 may be left out. With only the second given, the call passes text(0), nullopt
// and the number, so the history code can tell an omitted value from a zero.
Answer messages(Invocation& call) {
    return from_text(page::messages(*call.handles.mesh, call.text(0), optional_arg<std::int64_t>(call, 1),
                                              optional_arg<std::uint32_t>(call, 2)));
}

Answer search_messages(Invocation& call) {
    return from_text(page::search_messages(*call.handles.mesh, call.text(0)));
}

Answer mark_read(Invocation& call) { return from_status(page::mark_read(*call.handles.mesh, call.text(0))); }

Answer accept_key(Invocation& call) { return from_status(page::accept_key(*call.handles.mesh, call.u32(0))); }

Answer delivery(Invocation& call) { return page::delivery(*call.handles.mesh, call.u32(0)); }

Answer delivery_history(Invocation& call) {
    return from_text(page::delivery_history(*call.handles.mesh, call.u32(0)));
}

Answer packet_stats(Invocation& call) { return from_text(page::packet_stats(*call.handles.mesh)); }

Answer telemetry_nodes(Invocation& call) { return from_text(page::telemetry_nodes(*call.handles.mesh)); }

Answer waypoints(Invocation& call) { return from_text(page::waypoints(*call.handles.mesh)); }

Answer storage_status(Invocation& call) { return from_text(page::storage_status(*call.handles.mesh)); }

// An omitted argument is passed on as nullopt, which stays distinct from a retention of 0.
Answer storage_set_retention(Invocation& call) {
    return from_status(page::storage_set_retention(*call.handles.mesh, optional_arg<std::uint32_t>(call, 0)));
}

}  // namespace zorvi::app::dispatch
