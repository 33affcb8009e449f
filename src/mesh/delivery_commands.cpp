/*
 * Builds JSON answers about deliveries, packet statistics and telemetry. Most answers come from
 * the history store, but packet statistics are a snapshot held by the mesh and need no open
 * history. Without a history, the single-packet lookup answers null, while the two listings fail.
 * The delivery listing groups direct messages by recipient, adds daily counts and stored node
 * details to each group, and sorts the groups by their newest message.
 */
#include "mesh/delivery_commands.hpp"

#include <algorithm>
#include <map>

#include "mesh/explanation.hpp"
#include "store/store.hpp"

namespace zorvi::mesh::commands {
namespace {

constexpr std::int64_t day_ms = 86'400'000;

bool confirmed(const store::StoredDelivery& d) {
    // One confirmation anywhere in the row is enough, whatever was recorded before or after it;
    // explain_delivery ranks it the same way.
    return std::any_of(d.events.begin(), d.events.end(), [](const auto& e) { return e.kind == "confirmed"; });
}

}  // namespace

Result<nlohmann::json> delivery(Mesh& mesh, std::uint32_t packet_id) {
    // An unknown own node becomes 0, the value DeliveryContext uses for "not reported yet".
    const std::uint32_t me = mesh.history_node().value_or(0);
    auto store = mesh.history();
    if (!store) return nlohmann::json(nullptr);
    auto row = store->delivery(packet_id);
    if (!row) return fail(row.error());
    if (!*row) return nlohmann::json(nullptr);
    auto verdict = explain_delivery(**row, {store.get(), me});
    return nlohmann::json{{"delivery", store::serialize_stored_delivery(**row)}, {"verdict", explanation_json(verdict)}};
}

Result<std::string> delivery_history(Mesh& mesh, std::uint32_t days) {
    const auto now = mesh.now_ms();
    auto store = mesh.history();
    if (!store) return fail(store::history_not_open);
    // 0 becomes 1 and 400 becomes 90. The product below needs 64 bits: 90 days are 7,776,000,000
    // ms.
    const std::int64_t d = std::clamp<std::uint32_t>(days, 1, 90);
    auto records = store->delivery_history(std::nullopt, now - d * day_ms, 5000);
    if (!records) return fail(records.error());

    std::map<std::uint32_t, std::vector<store::StoredDelivery>> by_node;  // ascending node order
    // Broadcasts have no single recipient and are left out. A group exists only once a record is
    // added, so `mine.front()` below has an element to read.
    for (const auto& r : *records)
        if (r.to_node != store::broadcast_address) by_node[r.to_node].push_back(r);

    struct Entry {
        std::int64_t last_sent;
        nlohmann::ordered_json json;
    };
    std::vector<Entry> entries;
    for (const auto& [node, mine] : by_node) {
        const auto tally = store::tally_deliveries(mine);
        auto stored = store->node(node);
        if (!stored) return fail(stored.error());
        // Both stay JSON null when the node is unknown or its info lacks a usable value. The
        // optionals beside them carry the same values for the one-way test.
        nlohmann::ordered_json hops_away = nullptr, snr = nullptr;
        std::optional<std::int64_t> hops_value;
        std::optional<double> snr_value;
        if (*stored && (*stored)->info.is_object()) {
            const auto& info = (*stored)->info;
            // Accepts whole numbers from 0 up, stored signed or unsigned; -1 or 2.5 leaves the
            // field null.
            if (auto h = info.find("hopsAway"); h != info.end() && h->is_number_integer() &&
                                                  (h->is_number_unsigned() || h->get<std::int64_t>() >= 0)) {
                hops_away = h->get<std::uint64_t>();
                hops_value = h->get<std::int64_t>();
            }
            if (auto s = info.find("snr"); s != info.end() && s->is_number()) {
                snr = *s;
                snr_value = s->get<double>();
            }
        }
        nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
        std::optional<std::int64_t> last_day;
        // The records are taken as newest first, so walking backwards yields the days oldest
        // first.
        for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
            // Rounds down to the start of the UTC day: 90,000,000 has remainder 3,600,000 and
            // gives 86,400,000. The second modulo keeps the remainder from going negative before
            // 1970, so -1 falls in the day starting at -86,400,000.
            const std::int64_t day = it->time - (((it->time % day_ms) + day_ms) % day_ms);
            const int ok = confirmed(*it) ? 1 : 0;
            // A bucket is [day, sent, confirmed]. Only the last one is compared, so messages of
            // one day must stand next to each other.
            if (last_day && *last_day == day) {
                auto& b = buckets.back();
                b[1] = b[1].get<std::int64_t>() + 1;
                b[2] = b[2].get<std::int64_t>() + ok;
            } else {
                buckets.push_back({day, 1, ok});
                last_day = day;
            }
        }
        const std::uint32_t concluded = tally.confirmed + tally.unconfirmed + tally.failed;
        // Needs three concluded messages with fewer than half confirmed: 1 of 4 passes (2 < 4), 2
        // of 4 doesn't (4 < 4). An empty hops value isn't equal to 0, so an unknown distance never
        // counts as direct.
        const bool one_way = concluded >= 3 && 2 * tally.confirmed < concluded && hops_value == 0 && snr_value &&
                             *snr_value > -5.0;
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["node"] = node;
        j["tally"] = store::tally_json(tally);
        j["lastSent"] = mine.front().time;
        j["days"] = std::move(buckets);
        j["hopsAway"] = hops_away;
        j["snr"] = snr;
        j["oneWay"] = one_way;
        entries.push_back({mine.front().time, std::move(j)});
    }
    // Stable, so recipients with the same newest time stay in ascending node order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.last_sent > b.last_sent; });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& e : entries) out.push_back(std::move(e.json));
    return out.dump();
}

std::string packet_stats(Mesh& mesh) { return packet_stats_json(mesh.packet_stats().snapshot()); }

Result<std::string> telemetry_nodes(Mesh& mesh) {
    auto store = mesh.history();
    if (!store) return fail(store::history_not_open);
    auto rows = store->telemetry_nodes();
    if (!rows) return fail(rows.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : *rows) out.push_back({{"num", r.num}, {"count", r.count}, {"latest", r.latest}});
    return out.dump();
}

}  // namespace zorvi::mesh::commands
