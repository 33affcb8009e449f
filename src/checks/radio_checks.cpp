/*
 * Judges a radio's health in two stages: collecting facts, then turning them into findings for a
 * person to read. gather_radio_facts awaits a copy of the session's state, adds telemetry and
 * deliveries from the history when there is one, and returns the state together with the distilled
 * facts. check_radio does no input or output: it takes configuration sections and facts and
 * appends findings one after another, so gathering has to come first. An optional fact left empty
 * yields no finding.
 */
#include "checks/radio_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "meshtastic/config.json.hpp"
#include "meshtastic/json/rules.hpp"

namespace zorvi::checks {
namespace {

using diagnostics::Finding;
using diagnostics::FindingLevel;
namespace tables = meshtastic::json_tables;

constexpr std::int64_t two_hours_ms = 7'200'000;
constexpr std::int64_t one_day_ms = 86'400'000;
constexpr std::size_t deliveries_read = 500;

// A number the table doesn't know gives an empty string, so the comparisons with role and mode
// names below simply don't match.
std::string schema_name(const meshtastic::json::EnumTable& table, std::int32_t n) {
    const auto* name = table.name_of(n);
    return name ? std::string(*name) : std::string();
}

// The first section for which `pick` gives a non-null pointer wins. With the pickers used here the
// pointer leads into `sections`, so it holds only while that vector lives unchanged. front()
// stands inside decltype and is never evaluated, so an empty vector is fine and gives nullptr.
template <class Pick>
auto first_section(const std::vector<meshtastic::Config>& sections, Pick pick) -> decltype(pick(sections.front())) {
    for (const auto& c : sections)
        if (auto* s = pick(c)) return s;
    return nullptr;
}

Finding finding(std::string_view id, FindingLevel level, std::string title, std::string detail) {
    return diagnostics::new_finding_owned(id, level, title, std::move(detail));
}

// The preset's name is used only while use_preset is set; otherwise the three modem values are
// spelled out, since they are what has to match then.
std::string air_settings(const meshtastic::Config::LoRaConfig& lora) {
    const auto region = schema_name(tables::kmeshtastic_Config_LoRaConfig_RegionCode, lora.region);
    const auto preset = lora.use_preset
                            ? schema_name(tables::kmeshtastic_Config_LoRaConfig_ModemPreset, lora.modem_preset)
                            : fmt::format("custom (bandwidth {}, spreading factor {}, coding rate {})", lora.bandwidth,
                                          lora.spread_factor, lora.coding_rate);
    // Slot 0 reads "default" and slot 20 reads "20"; a zero offset is left out of the text
    // altogether.
    const auto slot = lora.channel_num == 0 ? std::string("default") : std::to_string(lora.channel_num);
    const auto offset = lora.frequency_offset == 0.0f ? std::string() : fmt::format(", offset {} Hz", lora.frequency_offset);
    return fmt::format(
        "Region {}, preset {}, frequency slot {}{}. Radios that differ in any of these can't hear each other at all; "
        "exchange diagnostic files to compare.",
        region, preset, slot, offset);
}

// The bands are 0 problem, 1 to 2 info, 3 to 4 ok, and 5 or more warn. The tests run upwards and
// each returns, so reordering them would change the bands.
Finding hops_finding(std::uint32_t hops) {
    if (hops == 0)
        return finding("hops", FindingLevel::problem, "Hop limit is 0",
                       "Messages can't be relayed at all: only radios in direct range hear them.");
    const auto title = fmt::format("Hop limit {}", hops);
    if (hops <= 2)
        return finding("hops", FindingLevel::info, title,
                       "Messages travel at most that many relays; with relays in between, a recipient further away "
                       "never gets them.");
    if (hops <= 4) return finding("hops", FindingLevel::ok, title, "Up to that many relays may pass your messages on.");
    return finding("hops", FindingLevel::warn, title,
                   "A high hop limit makes every message take up more of a busy mesh's air time, for you and everyone "
                   "else. 3 is usual.");
}

// A missing member and one of another type, such as a string or null, both count as not measured;
// get<double>() is reached only for a number.
std::optional<double> number_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

}  // namespace

// Stops at the first piece that isn't wholly a number: "2.5.13.abc" gives 2, 5, 13, while "2.x.7"
// gives just 2. An empty version gives an empty list, so callers must check the size before
// indexing.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    // `start` can equal the size after a trailing separator, as in "2."; substr then gives an
    // empty piece, which ends the loop.
    for (int piece = 0; piece < 3 && start <= version.size(); ++piece) {
        const auto end = version.find_first_of(".-", start);
        const auto text = version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::uint64_t n = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The pointer test rejects a piece with trailing letters such as "5a", which from_chars
        // would otherwise accept as 5; `ec` catches numbers too large for 64 bits.
        if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) break;
        out.push_back(n);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

asio::awaitable<Result<GatheredRadio>> gather_radio_facts(radio::Session& session, std::shared_ptr<store::Store> history,
                                                          std::function<std::int64_t()> now_ms) {
    GatheredRadio g;
    g.state = co_await session.snapshot();
    // 0 stands for an own number that isn't known yet. The history is still queried with it, but
    // the node list lookup further down is skipped.
    const std::uint32_t me = g.state.my_info ? g.state.my_info->my_node_num : 0;
    const auto now = now_ms();
    auto& f = g.facts;
    f.firmware = g.state.metadata ? g.state.metadata->firmware_version : std::string();
    f.node_count = g.state.nodes.size();

    if (history) {
        auto rows = history->telemetry_history(me, now - two_hours_ms);
        // A failed query ends the gathering with its error, so the caller never gets half-filled
        // facts.
        if (!rows) co_return fail(rows.error());
        // Walks from the back and stops at the first row that has deviceMetrics, even if that
        // entry is empty or not an object. Both readings therefore come from one row, and older
        // rows are not used to fill gaps.
        for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
            const auto& data = it->data;
            if (!data.is_object() || data.empty() || !data.contains("deviceMetrics")) continue;
            const auto& metrics = data["deviceMetrics"];
            if (metrics.is_object() && !metrics.empty()) {
                f.channel_utilization = number_member(metrics, "channelUtilization");
                f.air_util_tx = number_member(metrics, "airUtilTx");
            }
            break;
        }
        auto deliveries = history->delivery_history(std::nullopt, now - one_day_ms, deliveries_read);
        if (!deliveries) co_return fail(deliveries.error());
        f.deliveries = std::move(*deliveries);
        for (const auto& d : f.deliveries) {
            // Takes the latest listed event that carries both numbers, from the first delivery
            // that has such an event, so free and max belong to the same report.
            for (auto e = d.events.rbegin(); e != d.events.rend() && !f.queue; ++e)
                if (e->free && e->max) f.queue = std::pair{*e->free, *e->max};
            if (f.queue) break;
        }
    }

    // Falls back to the node list only when the history gave no channel utilization; a missing
    // air_util_tx alone doesn't trigger it.
    if (!f.channel_utilization && me != 0) {
        auto it = g.state.nodes.find(me);
        if (it != g.state.nodes.end() && it->second.device_metrics) {
            const auto& m = *it->second.device_metrics;
            // Clears both first, so that an air_util_tx read from the history isn't paired with a
            // channel utilization from the node list.
            f.channel_utilization.reset();
            f.air_util_tx.reset();
            if (m.channel_utilization) f.channel_utilization = static_cast<double>(*m.channel_utilization);
            if (m.air_util_tx) f.air_util_tx = static_cast<double>(*m.air_util_tx);
        }
    }
    co_return g;
}

// The order of the blocks is the order of the findings. The lora, device and security pointers may
// each be null, and their blocks are then skipped.
std::vector<Finding> check_radio(const std::vector<meshtastic::Config>& sections, const RadioFacts& facts) {
    std::vector<Finding> out;
    const auto* lora = first_section(sections, [](const meshtastic::Config& c) { return c.payload_variant.lora(); });
    const auto* device = first_section(sections, [](const meshtastic::Config& c) { return c.payload_variant.device(); });
    const auto* security =
        first_section(sections, [](const meshtastic::Config& c) { return c.payload_variant.security(); });

    if (lora) {
        if (lora->region == 0)
            out.push_back(finding("region", FindingLevel::problem, "No LoRa region set",
                                  "The radio won't transmit until its region is set (Radio settings \u2192 LoRa)."));
        if (!lora->tx_enabled)
            out.push_back(finding("tx", FindingLevel::problem, "Transmitting is turned off",
                                  "LoRa transmit is disabled: the radio listens but nothing you send leaves it."));
        out.push_back(finding("airSettings", FindingLevel::info, "What other radios must match to hear this one",
                              air_settings(*lora)));
        out.push_back(hops_finding(lora->hop_limit));
    }
    if (device) {
        if (schema_name(tables::kmeshtastic_Config_DeviceConfig_Role, device->role) == "CLIENT_MUTE")
            out.push_back(finding("role", FindingLevel::info, "This radio doesn't relay",
                                  "Its role is Client mute: it never passes other radios' messages on, so it can't help "
                                  "messages between others."));
        auto mode = schema_name(tables::kmeshtastic_Config_DeviceConfig_RebroadcastMode, device->rebroadcast_mode);
        if (mode == "LOCAL_ONLY" || mode == "KNOWN_ONLY" || mode == "NONE" || mode == "CORE_PORTNUMS_ONLY") {
            // Makes the enum name readable: "CORE_PORTNUMS_ONLY" becomes "core portnums only". The
            // cast to unsigned char is needed because tolower is undefined for negative values.
            for (auto& c : mode) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.push_back(finding("rebroadcast", FindingLevel::warn, fmt::format("Relays only some messages ({})", mode),
                                  "This radio ignores some messages it hears instead of passing them on. Others in "
                                  "your group relying on it as a relay may lose messages."));
        }
    }
    if (!facts.firmware.empty()) {
        const auto v = version_numbers(facts.firmware);
        // "2.5.1" and "3.0" count as recent, "2.4.9" doesn't. Fewer than two leading numbers also
        // counts as old, and the size test must come first to keep v[0] and v[1] in range.
        const bool recent = v.size() >= 2 && (v[0] > 2 || (v[0] == 2 && v[1] >= 5));
        out.push_back(recent ? finding("firmware", FindingLevel::info, fmt::format("Firmware {}", facts.firmware),
                                       "Radios on very different versions (2.5 vs 2.7) disagree on routing details; if "
                                       "direct messages fail between two radios, compare versions.")
                             : finding("firmware", FindingLevel::warn, fmt::format("Firmware {}", facts.firmware),
                                       "Firmware before 2.5 doesn't encrypt direct messages end to end and doesn't "
                                       "report key problems. Mixed with newer radios, direct messages between them "
                                       "can fail silently."));
    }
    // Only a security section that is present with an empty key counts; a missing section says
    // nothing about the key.
    if (security && security->public_key.empty())
        out.push_back(finding("ownKey", FindingLevel::problem, "This radio has no key",
                              "Without a key, nobody can send it end-to-end encrypted direct messages. Generate one "
                              "under Radio settings \u2192 Security."));
    const auto nodes_title = fmt::format("{} nodes in the node list", facts.node_count);
    // 79 nodes still gives ok, 80 gives the warning.
    out.push_back(facts.node_count >= 80
                      ? finding("nodeList", FindingLevel::warn, nodes_title,
                                "The list is about full. New nodes push out the least recently heard non-favourites, "
                                "keys and all; that's a common reason direct messages to someone you talked to last "
                                "week fail. Favourite the people you message.")
                      : finding("nodeList", FindingLevel::ok, nodes_title, "Room to spare."));
    if (facts.channel_utilization) {
        const double u = *facts.channel_utilization;
        auto level = FindingLevel::ok;
        std::string_view word = "fine";
        // Both limits are exclusive: 25 is fine, 40 is a warning, and 40.3 is a problem although
        // its title rounds to "Air 40% in use".
        if (u > 40) {
            level = FindingLevel::problem;
            word = "very busy: many messages will collide and be lost";
        } else if (u > 25) {
            level = FindingLevel::warn;
            word = "busy: radios start holding back, and some messages collide";
        }
        out.push_back(finding("channelUtil", level, fmt::format("Air {:.0f}% in use", u),
                              fmt::format("How much of the time your radio hears something being transmitted: {}.",
                                          word)));
    }
    if (facts.air_util_tx && *facts.air_util_tx > 7)
        out.push_back(finding("airTx", FindingLevel::warn, fmt::format("Transmitting {:.1f}% of the time", *facts.air_util_tx),
                              "Close to the limits many regions set (10% an hour in Europe). Past them, the radio "
                              "refuses to send."));
    // Warns when less than a quarter is free: with 16 places, 3 free gives 12 < 16 and warns, 4
    // free gives 16 and doesn't.
    if (facts.queue && static_cast<std::uint32_t>(4u * facts.queue->first) < facts.queue->second)
        out.push_back(finding("queue", FindingLevel::warn, "Send queue nearly full",
                              fmt::format("Only {} of {} places free in the radio's send queue: it can't transmit as "
                                          "fast as things are queued (busy air or duty-cycle limit).",
                                          facts.queue->first, facts.queue->second)));
    const auto tally = store::tally_deliveries(facts.deliveries);
    if (tally.sent > 0) {
        const auto finished = tally.confirmed + tally.unconfirmed + tally.failed;
        // Needs at least five finished messages, so one or two losses don't raise a warning, and
        // fewer than half confirmed: 2 of 5 gives 4 < 5 and warns, 3 of 5 gives 6 and stays info.
        const auto level = finished >= 5 && 2 * tally.confirmed < finished ? FindingLevel::warn : FindingLevel::info;
        out.push_back(finding("recent", level, "Direct messages in the last day",
                              fmt::format("{} sent, {} confirmed, {} never confirmed, {} failed.", tally.sent,
                                          tally.confirmed, tally.unconfirmed, tally.failed)));
    }
    return out;
}

}  // namespace zorvi::checks
