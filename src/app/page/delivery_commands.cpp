/*
 * Answers the page's questions about sent packets and node statistics by reading the mesh object
 * and its history store and turning the rows into JSON. Each function works on its own and keeps
 * no state between calls. A store error is passed on as the reply's failure, while a missing
 * history is treated differently from one command to the next: `delivery` replies null and
 * `telemetry_nodes` fails.
 */
#include "app/page/delivery_commands.hpp"

#include "mesh/delivery_history.hpp"
#include "mesh/explanation.hpp"
#include "mesh/packet_stats.hpp"
#include "store/store.hpp"

namespace zorvi::page {

Result<nlohmann::json> delivery(mesh::Mesh& mesh, std::uint32_t packet_id) {
    const std::uint32_t me = mesh.history_node().value_or(0);
    auto store = mesh.history();
    if (!store) return nlohmann::json(nullptr);
    auto row = store->delivery(packet_id);
    if (!row) return fail(row.error());
    // The result has two layers: the outer one tells a failed read, handled above, from a good
    // one, and the inner one is empty when the packet has no record.
    if (!*row) return nlohmann::json(nullptr);
    auto verdict = mesh::explain_delivery(**row, {store.get(), me});
    return nlohmann::json{{"delivery", store::serialize_stored_delivery(**row)}, {"verdict", mesh::explanation_json(verdict)}};
}

Result<std::string> delivery_history(mesh::Mesh& mesh, std::uint32_t days) {
    auto records = mesh::delivery_history(mesh, days);
    if (!records) return fail(records.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : *records) {
        nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
        // Each day becomes a three-element array, so 5 sent and 4 confirmed give [day,5,4]; the
        // page must read it by position.
        for (const auto& d : r.days) buckets.push_back({d.day, d.sent, d.confirmed});
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["node"] = r.node;
        j["tally"] = store::tally_json(r.tally);
        j["lastSent"] = r.last_sent;
        j["days"] = std::move(buckets);
        // Null keeps an unknown distance apart from a real 0.
        j["hopsAway"] = r.hops_away ? nlohmann::ordered_json(*r.hops_away) : nlohmann::ordered_json(nullptr);
        j["snr"] = r.snr ? nlohmann::ordered_json(*r.snr) : nlohmann::ordered_json(nullptr);
        j["oneWay"] = r.one_way;
        out.push_back(std::move(j));
    }
    return out.dump();
}

std::string packet_stats(mesh::Mesh& mesh) { return mesh::packet_stats_json(mesh.packet_stats().snapshot()); }

Result<std::string> telemetry_nodes(mesh::Mesh& mesh) {
    auto store = mesh.history();
    if (!store) return fail(store::history_not_open);
    auto rows = store->telemetry_nodes();
    if (!rows) return fail(rows.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : *rows) out.push_back({{"num", r.num}, {"count", r.count}, {"latest", r.latest}});
    return out.dump();
}

}  // namespace zorvi::page
