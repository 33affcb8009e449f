/*
 * Turns a radio's reports about sent packets into stored history, message statuses and
 * notifications. An event is appended first, the whole row is then explained afresh, and the
 * status follows mainly from that verdict. A store error ends the work before anything later is
 * published.
 */
#include "mesh/delivery.hpp"

#include "mesh/explanation.hpp"
#include "radio/routing.hpp"

namespace zorvi::mesh {
namespace {

void publish(const NotificationSink& sink, std::string_view type, const nlohmann::ordered_json& data) {
    // The sink may be empty: the store is still updated, only nobody is told.
    if (sink) sink(type, data);
}

}  // namespace

Status record_delivery_event(const NotificationSink& sink, store::Store& store, std::uint32_t me,
                             std::uint32_t packet_id, const store::Event& event) {
    auto appended = store.append_delivery_event(packet_id, event);
    if (!appended) return fail(appended.error());
    if (!*appended) return {};
    const auto& delivery = (*appended)->delivery;

    // Built without the store's lock: naming nodes takes it again.
    const auto verdict = explain_delivery(delivery, {&store, me});

    std::optional<std::string> status;
    std::optional<std::string> error;
    // Tested first, so a repeat heard after the confirmation leaves the message "delivered"
    // instead of taking it back to "sent".
    if (verdict.outcome == "confirmed") {
        status = "delivered";
    } else if (event.kind == "repeated") {
        status = "sent";
    } else if (verdict.outcome == "unconfirmed") {
        status = "unconfirmed";
        error = verdict.title;
    } else if (verdict.outcome == "failed" && store::is_outcome_name(event.kind)) {
        status = "failed";
        error = verdict.title;
    }
    if (status) {
        auto moved = store.update_message_status(packet_id, *status, error);
        if (!moved) return fail(moved.error());
        if (*moved) publish(sink, "status", store::serialize_stored_message_value(**moved));
    }
    publish(sink, "delivery",
            nlohmann::json{{"delivery", store::serialize_stored_delivery(delivery)},
                           {"verdict", explanation_json(verdict)}});
    return {};
}

Status fail_untracked_message(const NotificationSink& sink, store::Store& store, std::uint32_t packet_id,
                              std::uint32_t code) {
    if (code == 0) return {};
    auto moved = store.update_message_status(packet_id, "failed", radio::routing_error_text(code));
    if (!moved) return fail(moved.error());
    if (*moved) publish(sink, "status", store::serialize_stored_message_value(**moved));
    return {};
}

std::optional<std::string> log_field_value(std::string_view line, std::string_view key) {
    auto at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + key.size());
    // Without a blank or ")", `end` is npos and the whole rest is taken. For the key "id=", "id=12
    // x" gives "12" and "id= x" gives an empty string, not nullopt.
    auto end = rest.find_first_of(" )");
    return std::string(rest.substr(0, end));
}

}  // namespace zorvi::mesh
