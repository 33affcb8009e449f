/*
 * Collects what is known about one node and judges it, giving a list of findings with a level, an
 * explanation and, for some, a suggested fix. gather_node_facts does the part that can wait or
 * fail: it combines a snapshot of the live session with the stored history into one NodeFacts, and
 * stops at the first failure. check_node then works from those facts alone, with no clock or store
 * access, so equal facts give equal findings. Its findings come in a fixed order, from reception
 * through keys, channels and deliveries to the node list and the node's role.
 */
#include "checks/node_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "meshtastic/json.hpp"
#include "radio/routing.hpp"
#include "store/stored_node.hpp"

namespace zorvi::checks {
namespace {

using diagnostics::Finding;
using diagnostics::FindingLevel;
using nlohmann::json;

// How far back deliveries are read: 7 × 86,400,000 ms.
constexpr std::int64_t week_ms = 604'800'000;
constexpr std::uint32_t deliveries_read = 200;
// The destination number that addresses every node; it separates channel messages from direct ones
// when received messages are counted.
constexpr std::uint32_t broadcast = 0xFFFFFFFF;
constexpr std::int64_t minute_ms = 60'000;
constexpr std::int64_t hour_ms = 3'600'000;
constexpr std::int64_t day_ms = 86'400'000;

// A member one or two levels down, or null when any step is missing.
const json* member(const json& j, const char* name, const char* inner = nullptr) {
    // Tested at each level, so a text or number where an object was expected gives null instead of
    // an exception. A member that holds a JSON null still gives a non-null pointer, which is why
    // callers also test the type.
    if (!j.is_object()) return nullptr;
    auto it = j.find(name);
    if (it == j.end()) return nullptr;
    if (!inner) return &*it;
    // Recurses with a single name, so the walk ends after the second level.
    return member(*it, inner);
}

// Strict on purpose of type: the number 1 or the text "true" does not count as true, and neither
// does an absent member.
bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

std::optional<std::int64_t> hops_away(const json& node) {
    const auto* v = member(node, "hopsAway");
    if (!v) return std::nullopt;
    // The library keeps unsigned and signed integers apart, so both forms are handled; the signed
    // one must also be at least zero.
    if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::int64_t>();
    return std::nullopt;  // a float, even 2.0, or a negative count says nothing
}

std::optional<double> snr_of(const json& node) {
    const auto* v = member(node, "snr");
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// Pads to eight hex digits, so 0xabc becomes "!00000abc".
std::string node_id(std::uint32_t num) { return fmt::format("!{:08x}", num); }

std::string display_name(const NodeFacts& f) {
    const auto* name = member(f.node, "user", "longName");
    // An empty long name is treated like a missing one, so sentences built from this always have
    // something to call the node.
    if (name && name->is_string() && !name->get_ref<const std::string&>().empty()) return name->get<std::string>();
    return node_id(f.num);
}

std::string age_text(std::int64_t age) {
    // An age slightly below zero, with last_heard ahead of the clock reading, still reads as "just
    // now".
    if (age >= -59'999 && age <= 59'999) return "just now";
    if (age >= minute_ms && age < hour_ms) return fmt::format("{} min ago", age / minute_ms);
    // Hours run up to two days: 47 hours reads "47 h ago" and 48 hours "2 days ago", so a past age
    // never reads "1 days ago". Divisions round down.
    if (age >= hour_ms && age < 2 * day_ms) return fmt::format("{} h ago", age / hour_ms);
    return fmt::format("{} days ago", age / day_ms);
}

// A delivery's failure reason (a Routing error name, the radio's refusal number, or the event's
// kind) in words a user reads.
std::string failure_words(const std::string& reason) {
    // Routing errors are looked up first; the tests below see only the reasons which that lookup
    // did not recognise.
    if (auto code = radio::routing_error_code(reason)) return radio::routing_error_words(*code);
    if (reason == "sendFailed") return "never reached your radio";
    // The empty test is needed because all_of is true for an empty range. The characters are taken
    // as unsigned char because isdigit is undefined for negative values.
    if (reason == "refused" || (!reason.empty() && std::all_of(reason.begin(), reason.end(), [](unsigned char c) {
                                    return std::isdigit(c) != 0;
                                })))
        return "refused by your radio";
    if (reason == "error") return "failed on the way";
    // An unrecognised reason is shown as it stands, so it still appears in the tally.
    return reason;
}

// Takes and returns the finding by value, so it can wrap a fresh finding inside the push_back
// call.
Finding with_fix(Finding f, std::string fix, std::string label) {
    f.fix = std::move(fix);
    f.fix_label = std::move(label);
    return f;
}

Finding finding(std::string_view id, FindingLevel level, std::string title, std::string detail) {
    return diagnostics::new_finding_owned(id, level, title, std::move(detail));
}

}  // namespace

asio::awaitable<Result<NodeFacts>> gather_node_facts(radio::Session& session, std::shared_ptr<store::Store> history,
                                                     std::uint32_t num, std::function<std::int64_t()> now_ms) {
    NodeFacts f;
    f.num = num;
    // One snapshot serves the whole function, so the node, the own entry, the channels and the
    // node count belong to the same moment.
    const auto state = co_await session.snapshot();
    // Zero stands for an own number that is not known yet; the lookup of the own entry below is
    // then skipped.
    f.my_num = state.my_info ? state.my_info->my_node_num : 0;

    // Two levels to test: the outer result fails when the store could not be read, the inner value
    // is empty when the store does not know the node. The second is no error, and the live entry
    // may still supply the facts.
    auto stored = history->node(num);
    if (!stored) co_return fail(stored.error());
    if (*stored && (*stored)->info.is_object()) f.node = (*stored)->info;
    if (auto it = state.nodes.find(num); it != state.nodes.end()) {
        auto live = meshtastic::node_info_to_json(it->second);
        if (!live) co_return fail(live.error());
        // The stored info goes in first and the live entry is merged into it, so this order must
        // be kept for the live data to be applied last.
        store::merge_json(f.node, *live);
    }
    if (f.my_num != 0) {
        if (auto it = state.nodes.find(f.my_num); it != state.nodes.end()) {
            auto me = meshtastic::node_info_to_json(it->second);
            if (!me) co_return fail(me.error());
            f.me = std::move(*me);
        }
    }
    // A clock reading before the epoch is raised to zero, so `now` is never negative.
    f.now = std::max<std::int64_t>(now_ms(), 0);
    // These two come from the store alone; the live node list does not supply them. A node that is
    // in the list but not in the store therefore keeps the defaults of NodeFacts.
    if (*stored) {
        f.last_heard = (*stored)->last_heard;
        f.key_changed = (*stored)->key_changed;
    }

    auto same = history->nodes_sharing_key(num);
    if (!same) co_return fail(same.error());
    f.same_key = std::move(*same);

    auto counts = history->received_counts(num);
    if (!counts) co_return fail(counts.error());
    // Broadcast rows are added up per channel, in order of first appearance: rows of 3 and 2 for
    // channel 0 become one entry of 5. Rows to other destinations count as direct messages, with
    // those using public-key encryption also counted apart.
    for (const auto& row : *counts) {
        if (row.to_node == broadcast) {
            auto entry = std::find_if(f.channel_counts.begin(), f.channel_counts.end(),
                                      [&](const auto& e) { return e.first == row.channel; });
            if (entry == f.channel_counts.end()) f.channel_counts.emplace_back(row.channel, row.count);
            else entry->second += row.count;
        } else {
            f.direct_received += row.count;
            if (row.pki) f.direct_received_pki += row.count;
        }
    }

    // Starts a week before `now`, the same reading that check_node later uses for ages.
    auto deliveries = history->delivery_history(num, f.now - week_ms, deliveries_read);
    if (!deliveries) co_return fail(deliveries.error());
    f.deliveries = std::move(*deliveries);

    for (const auto& c : state.channels) {
        // Channels without settings have no name to offer; check_node falls back to the number for
        // them.
        if (!c.settings) continue;
        const auto index = static_cast<std::uint32_t>(c.index);
        f.channel_names.emplace_back(index,
                                     c.settings->name.empty() ? fmt::format("channel {}", index) : c.settings->name);
    }
    f.node_count = state.nodes.size();
    co_return f;
}

std::vector<Finding> check_node(const NodeFacts& f) {
    std::vector<Finding> out;
    const auto name = display_name(f);
    const auto hops = hops_away(f.node);
    const auto snr = snr_of(f.node);
    const bool mqtt = is_true(member(f.node, "viaMqtt"));
    // Means something only if the node was heard at all; with last_heard at zero it is simply the
    // whole of `now`, so the branch below deals with that case first.
    const std::int64_t age = f.now - f.last_heard;

    if (f.last_heard == 0) {
        out.push_back(finding("heard", FindingLevel::warn, "Never heard over the radio",
                              fmt::format("Your radio knows {} from its node list, but Zorvi hasn't heard anything "
                                          "from it since it started keeping history.",
                                          name)));
    } else {
        // MQTT takes precedence over the hop count. Otherwise 1 gives ", 1 hop away", 3 gives ", 3
        // hops away", and 0 gives " directly" with the signal if known. With an unknown hop count
        // this stays empty and the sentence is just "Heard."
        std::string path;
        if (mqtt) path = " through the internet (MQTT), not over the radio";
        else if (hops && *hops >= 1) path = fmt::format(", {} hop{} away", *hops, *hops == 1 ? "" : "s");
        else if (hops) path = snr ? fmt::format(" directly, signal {:.1f} dB", *snr) : std::string(" directly");
        auto detail = fmt::format("Heard{}.", path);
        auto level = FindingLevel::ok;
        // 21,600,000 ms is six hours; exactly six hours is still ok.
        if (age > 21'600'000) {
            detail += " It may be off, out of range, or moved. Messages to it will wait in relays' memory only briefly.";
            level = FindingLevel::warn;
        }
        // Comes after the age test so that its level wins: a node last heard seven hours ago
        // through MQTT ends as info, not warn, but its detail keeps both explanations.
        if (mqtt) {
            detail += " Direct messages may not reach it over the radio, and the internet path only carries messages "
                      "if both ends and the channel allow MQTT.";
            level = FindingLevel::info;
        }
        out.push_back(finding("heard", level, fmt::format("Last heard {}", age_text(age)), std::move(detail)));
        // Comparing the optional with 0 is false when the hop count is unknown, so a signal is
        // judged only for a node known to be heard directly. -12.5 dB warns, -12 does not.
        if (hops == 0 && snr && *snr < -12)
            out.push_back(finding("signal", FindingLevel::warn, "Weak signal",
                                  fmt::format("You hear {} at {:.1f} dB, close to the limit. Its answers "
                                              "(acknowledgements) may be lost even when your messages arrive.",
                                              name, *snr)));
    }

    // Either radio being licensed is enough. It replaces the finding about their key here and
    // later skips the one about ours, while the changed-key and shared-key checks still run.
    const bool licensed = is_true(member(f.node, "user", "isLicensed")) || is_true(member(f.me, "user", "isLicensed"));
    const auto* key = member(f.node, "user", "publicKey");
    // Only presence is tested: a non-empty text counts as a key, and its content is not examined.
    const bool their_key = key && key->is_string() && !key->get_ref<const std::string&>().empty();
    if (licensed)
        out.push_back(finding("licensed", FindingLevel::info, "Licensed (ham) mode: no encryption",
                              "One of the two radios is set as licensed, which turns encryption off. Direct messages "
                              "travel unencrypted on the channel, and keys don't matter."));
    else if (!their_key)
        out.push_back(with_fix(
            finding("theirKey", FindingLevel::warn, "Your radio doesn't have their key",
                    fmt::format("Direct messages to {} can't be end-to-end encrypted, so they go out with the "
                                "channel's key instead. They only arrive if {} has the same primary channel, and newer "
                                "firmware may refuse them. Keys travel in node info, which radios send every few hours.",
                                name, name)),
            "exchangeKeys", "Exchange keys now"));
    else
        out.push_back(finding("theirKey", FindingLevel::ok, "Your radio has their key",
                              "Direct messages to them are end-to-end encrypted."));

    if (f.key_changed)
        out.push_back(with_fix(
            finding("keyChanged", FindingLevel::warn, "Their key changed",
                    fmt::format("{} now uses a different key than before. That's what a re-flashed or factory-reset "
                                "radio looks like (or, rarely, someone else using its ID). Until both radios have each "
                                "other's current key, direct messages fail.",
                                name)),
            "acceptKey", "It's expected: accept the new key"));

    if (!f.same_key.empty()) {
        std::vector<std::string> ids;
        // The ids also steer the grammar below: one node "uses" the key, several "use" it.
        for (auto n : f.same_key) ids.push_back(node_id(n));
        out.push_back(finding("sameKey", FindingLevel::problem, "Another node has the same key",
                              fmt::format("{} use{} the same public key as {}. Keys must be unique: two radios restored "
                                          "from the same backup can't tell their direct messages apart. Give one of "
                                          "them a new key (Radio settings \u2192 Security).",
                                          fmt::join(ids, ", "), ids.size() == 1 ? "s" : "", name)));
    }

    if (!licensed) {
        // Evidence about our key comes from past deliveries: key errors they sent back, or a
        // confirmed message that had been encrypted to them.
        std::vector<std::string> failures;
        bool confirmed_pki = false;
        for (const auto& d : f.deliveries)
            for (const auto& e : d.events) {
                // Only the two key errors matter here; other failures are left to the tally
                // further down. An error event may have no code, so that is tested before the
                // comparison.
                if (e.kind == "error" && e.code && (*e.code == "PKI_FAILED" || *e.code == "PKI_UNKNOWN_PUBKEY"))
                    failures.push_back(*e.code);
                // A confirmation of an encrypted message shows that the other side could read it.
                if (d.pki && e.kind == "confirmed") confirmed_pki = true;
            }
        // Key errors come before good signs, so one failure is reported even if other encrypted
        // messages were confirmed. The first code found chooses between the two explanations.
        if (!failures.empty()) {
            const bool mismatch = failures.front() == "PKI_FAILED";
            out.push_back(with_fix(
                finding("ourKey", FindingLevel::problem,
                        mismatch ? "They can't decrypt your messages" : "They don't have your key",
                        fmt::format("{} answered {} of your recent messages with {}. {}", name, failures.size(),
                                    failures.front(),
                                    mismatch ? "The key it has for you doesn't match your radio's: one of you was "
                                               "re-flashed or reset."
                                             : "It may never have received your node info, or dropped you from a full "
                                               "node list.")),
                "exchangeKeys", "Exchange keys now"));
        } else if (f.direct_received_pki > 0 || confirmed_pki) {
            // Receiving an encrypted direct message from them counts as well, since they need our
            // key to encrypt one.
            out.push_back(finding("ourKey", FindingLevel::ok, "They have your key",
                                  fmt::format("{} has sent or confirmed end-to-end encrypted direct messages with you.",
                                              name)));
        } else {
            auto unknown = finding("ourKey", FindingLevel::info, "Not known whether they have your key",
                                   "Nothing yet shows whether their radio has your key. A connection test or a key "
                                   "exchange settles it.");
            // Without their key, the theirKey finding above already offers the exchange, so it is
            // not offered a second time.
            out.push_back(their_key ? with_fix(std::move(unknown), "exchangeKeys", "Exchange keys now")
                                    : std::move(unknown));
        }
    }

    if (!f.channel_counts.empty()) {
        std::vector<std::string> parts;
        for (const auto& [channel, count] : f.channel_counts) {
            // The counts come from history and the names from the radio's present channels, so a
            // channel may have no name here; it is then shown by its number.
            auto named = std::find_if(f.channel_names.begin(), f.channel_names.end(),
                                      [&](const auto& c) { return c.first == channel; });
            parts.push_back(fmt::format("{} ({})",
                                        named != f.channel_names.end() ? named->second
                                                                       : fmt::format("channel {}", channel),
                                        count));
        }
        out.push_back(finding("channels", FindingLevel::ok, "Channels you share",
                              fmt::format("You've received their messages on {}.", fmt::join(parts, ", "))));
    }

    const auto tally = store::tally_deliveries(f.deliveries);
    if (tally.sent > 0) {
        // Messages that are still waiting for an outcome are left out, so they do not pull the
        // success rate down.
        const auto finished = tally.confirmed + tally.unconfirmed + tally.failed;
        auto level = FindingLevel::ok;
        // Needs three finished messages before it warns, which also keeps the division away from
        // zero. 1 of 3 gives 33 and warns; 2 of 4 gives 50 and is only info, as is 1 of 2. With
        // nothing finished yet both sides are 0 and the level stays ok.
        if (finished >= 3 && tally.confirmed * 100 / finished < 50) level = FindingLevel::warn;
        else if (tally.confirmed != finished) level = FindingLevel::info;
        auto detail = fmt::format("{} of {} direct messages confirmed", tally.confirmed, tally.sent);
        if (tally.unconfirmed > 0) detail += fmt::format(", {} passed on but never confirmed", tally.unconfirmed);
        if (tally.failed > 0) {
            // Told in words: reasons that read alike (two refusal codes) count together.
            std::vector<std::pair<std::string, std::uint32_t>> said;
            // Grouping is by the final words, not by the reason. If two reasons with counts 1 and
            // 2 translate to the same words, the text shows them once with ×3.
            for (const auto& [reason, count] : tally.errors) {
                auto words = failure_words(reason);
                auto same = std::find_if(said.begin(), said.end(), [&](const auto& p) { return p.first == words; });
                if (same != said.end()) same->second += count;
                else said.emplace_back(std::move(words), count);
            }
            std::vector<std::string> reasons;
            for (const auto& [words, count] : said) reasons.push_back(fmt::format("{} \u00d7{}", words, count));
            detail += fmt::format(", {} failed ({})", tally.failed, fmt::join(reasons, ", "));
        }
        detail += ".";
        auto f8 = finding("tally", level, "Your recent messages to them", std::move(detail));
        // The one-way hint needs all the signs together: a poor success rate, direct reception, a
        // signal above -5 dB and news within the last hour. An unknown hop count or signal
        // withholds it.
        if (level == FindingLevel::warn && hops == 0 && snr && *snr > -5 && age < hour_ms) {
            f8.detail += " You hear them well and directly, yet they don't answer: the link probably works one way only "
                         "(their radio transmits stronger or from higher up than yours, or something near them drowns "
                         "your signal). A connection test shows each direction.";
            f8 = with_fix(std::move(f8), "testConnection", "Test the connection");
        }
        out.push_back(std::move(f8));
    }

    // A favourite gets the reassuring line whatever the list size. For others the warning starts
    // at 60 known nodes, and below that nothing is said.
    if (is_true(member(f.node, "isFavorite")))
        out.push_back(finding("favourite", FindingLevel::ok, "Favourite",
                              "Your radio keeps it in its node list however busy the mesh gets."));
    else if (f.node_count >= 60)
        out.push_back(with_fix(
            finding("favourite", FindingLevel::warn, "Your node list is filling up",
                    fmt::format("Your radio knows {} nodes. When the list is full, radios drop the least recently heard "
                                "nodes that aren't favourites, and their keys go with them. Favourite {} here, and ask "
                                "them to favourite you.",
                                f.node_count, name)),
            "favourite", "Favourite it"));

    if (is_true(member(f.node, "user", "isUnmessagable")))
        out.push_back(finding("unmessagable", FindingLevel::warn, "Set as not taking messages",
                              fmt::format("{} says it's unattended (an infrastructure radio), so nobody may read "
                                          "messages sent to it.",
                                          name)));

    const auto* role = member(f.node, "user", "role");
    // A missing role becomes an empty text, which matches none of the roles below and adds no
    // finding.
    const std::string role_text = role && role->is_string() ? role->get<std::string>() : std::string();
    if (role_text == "CLIENT_MUTE") {
        out.push_back(finding("role", FindingLevel::info, "It doesn't relay",
                              "Its role is Client mute: it receives, but never passes other radios' messages on."));
    } else if (role_text == "SENSOR" || role_text == "TRACKER" || role_text == "TAK_TRACKER" ||
               role_text == "LOST_AND_FOUND") {
        // Makes the role readable for the title: "LOST_AND_FOUND" becomes "lost and found".
        // tolower gets an unsigned char for the same reason as isdigit above.
        auto words = role_text;
        for (auto& c : words) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(finding("role", FindingLevel::info, fmt::format("It's a {} radio", words),
                              "Radios like this sleep between reports to save power and can miss messages sent while "
                              "they sleep."));
    }
    return out;
}

}  // namespace zorvi::checks
