/*
 * Runs a connection test against one mesh node and turns the outcome into findings. The coroutine
 * checks the comparison channel, fetches the last stored traceroute, optionally traces again, then
 * sends messages one at a time: it polls the delivery history until an outcome, the deadline or a
 * cancel, and classifies the last record read. Packets collect in one result object, from which
 * the findings are built at the end. The channel check must stay ahead of any sending, and the old
 * traceroute must be read before the new one runs.
 */
#include "conntest/conn_test.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "mesh/send.hpp"
#include "mesh/traceroute.hpp"
#include "meshtastic/addresses.hpp"
#include "meshtastic/codec.hpp"
#include "store/delivery.hpp"
#include "store/store.hpp"

namespace zorvi::conntest {
namespace {

using diagnostics::Finding;
using diagnostics::FindingLevel;
using nlohmann::json;

constexpr std::string_view different_paths =
    " The two directions take different paths, which is normal on a mesh but means one direction can work while "
    "the other doesn't.";
constexpr std::string_view intermittent =
    " The traceroute got through, so the radios can reach each other: the failures are intermittent (a weak hop, "
    "collisions on a busy mesh) rather than a missing route.";

// The pointer leads into d.events, so it is valid only while that record stays alive and
// unchanged.
const store::Event* first_of(const store::StoredDelivery& d, std::string_view kind) {
    for (const auto& e : d.events)
        if (e.kind == kind) return &e;
    return nullptr;
}

// Refused and failed hand-overs fail a message just as a routing error does.
bool is_failure(std::string_view kind) { return kind == "error" || kind == "refused" || kind == "sendFailed"; }

// No history store, a failed read and a packet without a record all come back as nothing, so the
// polling loop treats them alike and tries again.
std::optional<store::StoredDelivery> read_delivery(const mesh::Mesh& mesh, std::uint32_t packet_id) {
    auto store = mesh.history();
    if (!store) return std::nullopt;
    auto row = store->delivery(packet_id);
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
}

std::vector<std::uint32_t> u32_list(const json& trace, std::string_view key) {
    std::vector<std::uint32_t> out;
    if (!trace.is_object()) return out;
    auto it = trace.find(std::string(key));
    if (it == trace.end() || !it->is_array()) return out;
    // nlohmann::json keeps parsed non-negative integers as unsigned but ints put in by code as
    // signed, so both forms are accepted. 4294967295 passes; 4294967296, -1 and 1.5 are skipped
    // without ending the loop.
    for (const auto& v : *it)
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu)
            out.push_back(v.get<std::uint32_t>());
        else if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFll)
            out.push_back(static_cast<std::uint32_t>(v.get<std::int64_t>()));
    return out;
}

// The last entry of an SNR list, when there is one and it is a number.
std::optional<double> last_snr(const json& trace, std::string_view key) {
    if (!trace.is_object()) return std::nullopt;
    auto it = trace.find(std::string(key));
    if (it == trace.end() || !it->is_array() || it->empty() || !it->back().is_number()) return std::nullopt;
    return it->back().get<double>();
}

// An empty relay list stands for a direct path and needs a word of its own, because route_names
// would give an empty string.
std::string path_words(const mesh::Mesh& mesh, const std::vector<std::uint32_t>& relays) {
    return relays.empty() ? std::string("directly") : "through " + route_names(mesh, relays);
}

Finding trace_finding(const mesh::Mesh& mesh, const json& trace, const std::string& name) {
    const auto towards = u32_list(trace, "towards");
    const auto back = u32_list(trace, "back");
    std::string detail = "There: " + path_words(mesh, towards) + ". Back: " + path_words(mesh, back) + ".";
    // The return list is compared from its end, since the same path is travelled in reverse: there
    // {A, B} and back {B, A} match, there {A, B} and back {A, B} don't.
    if (!std::equal(towards.begin(), towards.end(), back.rbegin(), back.rend())) detail += different_paths;
    auto level = FindingLevel::ok;
    const auto there = last_snr(trace, "snrTowards");
    const auto here = last_snr(trace, "snrBack");
    // Both readings are needed for a comparison. With -12 dB at the node and -3 dB here the gap is
    // 9, at least signal_gap_db (8), so the level becomes warn, and since the node hears worse,
    // the outgoing direction is named.
    if (there && here) {
        detail += fmt::format(" Signal at {}: {:.1f} dB; at your radio: {:.1f} dB.", name, *there, *here);
        if (std::fabs(*there - *here) >= signal_gap_db) {
            level = FindingLevel::warn;
            detail += fmt::format(
                " That's a big difference: the {} direction is much weaker, so messages that way are lost first.",
                *here > *there ? "outgoing" : "return");
        }
    }
    return diagnostics::new_finding_owned("trace", level, "Traceroute answered", std::move(detail));
}

Finding packets_finding(const std::vector<TestPacket>& packets, const std::string& name, bool traced) {
    std::size_t confirmed = 0, repeated = 0, failed = 0;
    std::int64_t total_ms = 0;
    std::vector<std::string> codes;
    for (const auto& p : packets) {
        if (p.outcome == "confirmed") {
            ++confirmed;
            if (p.ms) total_ms += *p.ms;
        }
        if (p.outcome == "repeated") ++repeated;
        if (p.outcome == "failed") ++failed;
        if (p.code) codes.push_back(*p.code);
    }
    std::string detail;
    if (repeated > 0) detail += fmt::format("{} were passed on by a relay but {} never answered. ", repeated, name);
    // A failure without a code (the message never left) has nothing to put in brackets.
    if (failed > 0)
        detail += codes.empty() ? fmt::format("{} failed. ", failed)
                                : fmt::format("{} failed ({}). ", failed, fmt::join(codes, ", "));
    if (confirmed > 0) {
        // Integer milliseconds, divided by a count known to be above zero: 1200, 1900 and 2000
        // give 1700, printed as 1.7 s.
        const auto average = total_ms / static_cast<std::int64_t>(confirmed);
        detail += fmt::format("Confirmed ones took {:.1f} s on average.", static_cast<double>(average) / 1000.0);
    }
    // One code starting with "PKI" is enough to blame the keys: the finding then offers the key
    // exchange, and the text about intermittent failures is left out because it would point
    // elsewhere.
    const bool pki = std::any_of(codes.begin(), codes.end(), [](const std::string& c) { return c.starts_with("PKI"); });
    if (!pki && traced && confirmed < packets.size()) detail += intermittent;
    const auto level = confirmed == packets.size() ? FindingLevel::ok
                       : confirmed == 0            ? FindingLevel::problem
                                                   : FindingLevel::warn;
    auto f = diagnostics::new_finding_owned(
        "packets", level, fmt::format("{} of {} test packets confirmed", confirmed, packets.size()), std::move(detail));
    if (pki) {
        f.fix = "exchangeKeys";
        f.fix_label = "Exchange keys";
    }
    return f;
}

Finding channel_finding(const ConnTestResult& r, const std::string& name) {
    const auto passed = static_cast<std::size_t>(std::count_if(
        r.channel_packets.begin(), r.channel_packets.end(),
        [](const TestPacket& p) { return p.outcome == "repeated" || p.outcome == "confirmed"; }));
    const auto direct = static_cast<std::size_t>(std::count_if(
        r.packets.begin(), r.packets.end(), [](const TestPacket& p) { return p.outcome == "confirmed"; }));
    std::string detail =
        "A channel message counts as sent as soon as one neighbour repeats it; nobody confirms reading it. ";
    // Only a higher channel count needs the warning. With 5 passed on and 2 of 5 confirmed, the
    // reader is told not to take the channel as the better way to reach the node.
    if (passed > direct)
        detail += fmt::format(
            "So the channel looking more reliable ({} vs {} of {}) doesn't mean it reached {}: only the direct "
            "packets prove that.",
            passed, direct, r.packets.size(), name);
    else
        detail += "Here both did about as well.";
    return diagnostics::new_finding_owned(
        "channelCompare", FindingLevel::info,
        fmt::format("{} of {} channel packets passed on", passed, r.channel_packets.size()), std::move(detail));
}

std::vector<Finding> build_findings(const mesh::Mesh& mesh, const ConnTestResult& r) {
    std::vector<Finding> out;
    const auto name = node_display_name(mesh, r.node);
    if (!r.trace && r.trace_error)
        out.push_back(diagnostics::new_finding_owned(
            "trace", FindingLevel::warn, "Traceroute got no answer",
            fmt::format("{}. A traceroute needs an answer from {}; with none, it may be out of reach, or only "
                        "reachable one way.",
                        *r.trace_error, name)));
    if (r.trace) {
        out.push_back(trace_finding(mesh, *r.trace, name));
        // previous_route is set only when this traceroute answered and differs from the stored
        // one, so its presence alone means a change; an empty route is a direct path.
        if (r.previous_route) {
            const auto now = trace_towards(*r.trace).value_or(std::vector<std::uint32_t>{});
            auto words = [&](const std::vector<std::uint32_t>& route) {
                return route.empty() ? std::string("directly") : route_names(mesh, route);
            };
            out.push_back(diagnostics::new_finding_owned(
                "routeChanged", FindingLevel::info, "The route changed",
                fmt::format("Last time it went {}; now {}. Radios remember the relay that worked last time (next-hop "
                            "routing) and only relearn after a failure, so a changing route can cost the first "
                            "message after each change.",
                            words(*r.previous_route), words(now))));
        }
    }
    if (!r.packets.empty()) out.push_back(packets_finding(r.packets, name, r.trace.has_value()));
    if (!r.channel_packets.empty()) out.push_back(channel_finding(r, name));
    if (r.cancelled)
        out.push_back(diagnostics::new_finding("cancelled", FindingLevel::info, "Stopped early",
                                               "The test was stopped before it finished."));
    return out;
}

// Looks the channel up by its own index, not by its place in the list. Negative indexes are
// excluded first, since -1 cast to unsigned would match 4294967295.
Status check_channel(const radio::RadioState& state, std::uint32_t index) {
    const auto it = std::find_if(state.channels.begin(), state.channels.end(), [&](const meshtastic::Channel& c) {
        return c.index >= 0 && static_cast<std::uint32_t>(c.index) == index;
    });
    if (it == state.channels.end()) return fail(fmt::format("No channel {}", index));
    // Refuses a channel without settings, a disabled one and one whose key is shorter than 16
    // bytes, so an empty or one-byte key keeps test messages off it.
    if (!it->settings || it->role == meshtastic::Channel::Role::DISABLED || it->settings->psk.size() < min_channel_key)
        return fail(std::string(refused_channel));
    return {};
}

struct Phase {
    std::string_view step;
    std::uint32_t to;
    std::uint32_t channel;
    std::uint32_t count;
    std::vector<TestPacket>* out;
};

}  // namespace

bool delivery_settled(const store::StoredDelivery& d) {
    for (const auto& e : d.events) {
        if (store::is_outcome_name(e.kind)) return true;
        // For a direct message a repeat only shows that a relay passed it on, so the wait goes on
        // for a real outcome.
        if (d.to_node == meshtastic::broadcast_address && e.kind == "repeated") return true;
    }
    return false;
}

TestPacket classify_delivery(std::uint32_t packet_id, std::uint32_t to, std::int64_t sent_at,
                             const std::optional<store::StoredDelivery>& last, bool settled) {
    TestPacket p;
    p.packet_id = packet_id;
    p.to = to;
    if (!last) {
        p.outcome = "waiting";
        return p;
    }
    const auto* confirmed = first_of(*last, "confirmed");
    const auto* repeated = first_of(*last, "repeated");
    const store::Event* failure = nullptr;
    // No break here: the last failure in the list wins, so its code is the one reported.
    for (const auto& e : last->events)
        if (is_failure(e.kind)) failure = &e;
    // Confirmation outranks failure and failure outranks a repeat, whatever order the events came
    // in: an error and a confirmation together give "confirmed". With none of the three, a
    // broadcast is "unconfirmed" even if the wait ended without an outcome, while a direct message
    // is "waiting" unless it settled.
    if (confirmed)
        p.outcome = "confirmed";
    else if (failure)
        p.outcome = "failed";
    else if (repeated)
        p.outcome = "repeated";
    else if (settled || to == meshtastic::broadcast_address)
        p.outcome = "unconfirmed";
    else
        p.outcome = "waiting";
    // The time is counted from sent_at: confirmed at 5000 with sent_at 3200 gives 1800 ms. A
    // failed packet that was also repeated gets the time of the repeat, and hops stay unset
    // without a confirmation.
    if (confirmed) {
        p.ms = confirmed->t - sent_at;
        p.hops = confirmed->hops;
    } else if (repeated) {
        p.ms = repeated->t - sent_at;
    }
    if (failure) p.code = failure->code;
    return p;
}

std::chrono::milliseconds message_wait(std::uint32_t hop_limit) {
    // Seconds convert to milliseconds without loss: 3 hops give 20 + 8 * 3 = 44 s, returned as
    // 44000 ms.
    return base_wait + wait_per_hop * static_cast<std::int64_t>(hop_limit);
}

// mesh, session, cancel and clock are references held across suspensions, so the caller must keep
// them alive until the coroutine finishes; plan and sink are its own.
asio::awaitable<Result<ConnTestResult>> run_connection_test(mesh::Mesh& mesh, radio::Session& session,
                                                            mesh::NotificationSink sink, Plan plan,
                                                            const std::atomic<bool>& cancel, TestClock& clock) {
    auto emit = [&](nlohmann::ordered_json data) {
        if (sink) sink("connTest", data);
    };
    if (plan.channel) {
        const auto state = co_await session.snapshot();
        if (auto usable = check_channel(state, *plan.channel); !usable) co_return fail(usable.error());
    }

    ConnTestResult r;
    r.node = plan.node;
    r.started = mesh.now_ms();

    // Taken before tracing so that this run's answer can't be compared with itself. Missing
    // history or a failed read just means there is no route to compare.
    std::optional<json> previous;
    if (auto store = mesh.history()) {
        auto stored = store->traceroutes(plan.node, 1);
        if (stored && !stored->empty()) previous = stored->front().data;
    }

    if (plan.traceroute) {
        emit({{"step", "trace"}});
        auto answer = co_await mesh::traceroute_node(mesh, session, plan.node);
        if (answer) {
            r.trace = *answer;
            if (previous) {
                // Only a stored trace with a "towards" array can be compared. A new answer without
                // one counts as changed.
                const auto before = trace_towards(*previous);
                const auto now = trace_towards(*answer);
                if (before && (!now || *now != *before)) r.previous_route = *before;
            }
        } else {
            r.trace_error = answer.error().message();
        }
        emit({{"step", "traceDone"},
              {"trace", r.trace ? *r.trace : nlohmann::ordered_json(nullptr)},
              {"error", r.trace_error ? nlohmann::ordered_json(*r.trace_error) : nlohmann::ordered_json(nullptr)}});
    }

    const auto limit = message_wait(co_await session.hop_limit());
    // The phases point at vectors inside r, which stays in place until the loops end. Without a
    // comparison channel the second count is 0 and its loop body never runs.
    const Phase phases[] = {
        {"packet", plan.node, 0, plan.packets, &r.packets},
        {"channel", meshtastic::broadcast_address, plan.channel.value_or(0), plan.channel ? plan.packets : 0u,
         &r.channel_packets},
    };
    for (const auto& phase : phases) {
        for (std::uint32_t i = 1; i <= phase.count; ++i) {
            if (cancel.load()) {
                r.cancelled = true;
                break;
            }
            emit({{"step", phase.step}, {"i", i}, {"of", phase.count}});
            auto text = fmt::format("Zorvi connection test {}/{}", i, phase.count);
            auto sending = mesh::send_text(mesh, session, phase.to, phase.channel, std::move(text), 0, false,
                                           meshtastic::PortNum::TEXT_MESSAGE_APP, std::nullopt);
            auto sent = co_await std::move(sending);
            TestPacket packet;
            // A message that couldn't be sent has no packet id to follow, so it is recorded as
            // failed with the error text as its title and without a code.
            if (!sent) {
                packet.to = phase.to;
                packet.outcome = "failed";
                packet.title = sent.error().message();
            } else {
                const auto id = sent->packet_id;
                const auto sent_at = mesh.now_ms();
                const auto deadline = clock.now() + limit;
                std::optional<store::StoredDelivery> last;
                bool settled = false;
                for (;;) {
                    // The record is read before the deadline and cancel checks, so an outcome that
                    // arrived during the last sleep still counts, and a stopped test keeps what is
                    // known so far.
                    last = read_delivery(mesh, id);
                    if (last && delivery_settled(*last)) {
                        settled = true;
                        break;
                    }
                    if (clock.now() >= deadline) break;
                    if (cancel.load()) {
                        r.cancelled = true;
                        break;
                    }
                    co_await clock.sleep(poll_interval);
                }
                packet = classify_delivery(id, phase.to, sent_at, last, settled);
            }
            emit({{"step", fmt::format("{}Done", phase.step)}, {"i", i}, {"packet", test_packet_value(packet)}});
            phase.out->push_back(std::move(packet));
            co_await clock.sleep(pause_after_message);
        }
    }

    r.findings = build_findings(mesh, r);
    co_return r;
}

std::optional<std::vector<std::uint32_t>> trace_towards(const json& trace) {
    if (!trace.is_object()) return std::nullopt;
    auto it = trace.find("towards");
    // An absent list and an empty one must stay apart: absent gives nothing, [] gives an empty
    // vector, meaning a direct path.
    if (it == trace.end() || !it->is_array()) return std::nullopt;
    return u32_list(trace, "towards");
}

std::string node_display_name(const mesh::Mesh& mesh, std::uint32_t node) {
    if (auto store = mesh.history()) {
        auto row = store->node(node);
        if (row && *row) {
            static const json::json_pointer long_name("/user/longName");
            const auto& info = (*row)->info;
            // at() throws when the path is missing, so contains() has to come first.
            if (info.is_object() && info.contains(long_name) && info.at(long_name).is_string())
                return info.at(long_name).get<std::string>();
        }
    }
    return fmt::format("!{:08x}", node);
}

std::string route_names(const mesh::Mesh& mesh, const std::vector<std::uint32_t>& nodes) {
    std::string out;
    for (const auto n : nodes) {
        if (!out.empty()) out += " \u2192 ";
        out += node_display_name(mesh, n);
    }
    return out;
}

}  // namespace zorvi::conntest
