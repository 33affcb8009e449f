/*
 * Summarises direct messages per recipient as typed records for callers that don't want JSON.
 * Store records are grouped by recipient, then each group gets its tally, daily counts, stored
 * node details and a one-way hint. One failing store lookup fails the whole result; no partial
 * list is returned.
 */
#include "mesh/delivery_history.hpp"

#include <algorithm>
#include <map>

#include "meshtastic/addresses.hpp"
#include "store/store.hpp"

namespace zorvi::mesh {
namespace {

constexpr std::int64_t day_ms = 86'400'000;

bool confirmed(const store::StoredDelivery& d) {
    return std::any_of(d.events.begin(), d.events.end(), [](const auto& e) { return e.kind == "confirmed"; });
}

}  // namespace

Result<std::vector<NodeDeliveries>> delivery_history(Mesh& mesh, std::uint32_t days) {
    const auto now = mesh.now_ms();
    auto store = mesh.history();
    if (!store) return fail(store::history_not_open);
    // Out-of-range periods are adjusted, not rejected: 0 becomes 1 day, 365 becomes 90.
    const std::int64_t d = std::clamp<std::uint32_t>(days, 1, 90);
    auto records = store->delivery_history(std::nullopt, now - d * day_ms, 5000);
    if (!records) return fail(records.error());

    std::map<std::uint32_t, std::vector<store::StoredDelivery>> by_node;  // ascending node order
    for (const auto& r : *records)
        if (r.to_node != meshtastic::broadcast_address) by_node[r.to_node].push_back(r);

    std::vector<NodeDeliveries> out;
    for (const auto& [node, mine] : by_node) {
        NodeDeliveries entry;
        entry.node = node;
        entry.tally = store::tally_deliveries(mine);
        // Relies on the store returning newest records first; grouping keeps that order within
        // each recipient.
        entry.last_sent = mine.front().time;
        auto stored = store->node(node);
        if (!stored) return fail(stored.error());
        if (*stored && (*stored)->info.is_object()) {
            const auto& info = (*stored)->info;
            // A negative or fractional hop count is ignored and leaves `hops_away` empty, which
            // also rules out the one-way hint.
            if (auto h = info.find("hopsAway"); h != info.end() && h->is_number_integer() &&
                                                  (h->is_number_unsigned() || h->get<std::int64_t>() >= 0))
                entry.hops_away = h->get<std::uint64_t>();
            if (auto s = info.find("snr"); s != info.end() && s->is_number()) entry.snr = s->get<double>();
        }
        for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
            // Start of the UTC day; adding a day before the second modulo keeps times before 1970
            // rounding down, not towards zero.
            const std::int64_t day = it->time - (((it->time % day_ms) + day_ms) % day_ms);
            const std::uint32_t ok = confirmed(*it) ? 1 : 0;
            // Walking oldest to newest, a message either extends the last day or opens a new one;
            // days without messages get no entry.
            if (!entry.days.empty() && entry.days.back().day == day) {
                entry.days.back().sent += 1;
                entry.days.back().confirmed += ok;
            } else {
                entry.days.push_back({day, 1, ok});
            }
        }
        const auto& t = entry.tally;
        const std::uint32_t concluded = t.confirmed + t.unconfirmed + t.failed;
        // With 3 concluded and 1 confirmed, 2 < 3 holds; with 2 confirmed, 4 < 3 fails. Messages
        // still waiting are not in `concluded`.
        entry.one_way = concluded >= 3 && 2 * t.confirmed < concluded && entry.hops_away == 0u && entry.snr &&
                        *entry.snr > -5.0;
        out.push_back(std::move(entry));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const NodeDeliveries& a, const NodeDeliveries& b) { return a.last_sent > b.last_sent; });
    return out;
}

}  // namespace zorvi::mesh
