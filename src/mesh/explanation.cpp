/*
 * Puts the fate of a sent message into plain words, working only from its recorded events and the
 * node names in the history. explain_delivery looks for event kinds in a fixed order of weight and
 * returns at the first one found; a routing error is passed on to a helper that chooses the text
 * by error code and by which radio reported it. Naming helpers supply recipients and relays,
 * falling back to numbers when no name is stored. No verdict is kept between calls, so a row
 * explained again after a new event may read differently.
 */
#include "mesh/explanation.hpp"

#include <fmt/format.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>

#include "meshtastic/mesh_payloads.codec.hpp"
#include "radio/routing.hpp"
#include "store/store.hpp"

namespace zorvi::mesh {
namespace {

using meshtastic::Routing_Error;
using store::Event;
using store::StoredDelivery;

// Searches from the back, so the last recorded event of a kind wins when there are several. The
// pointer leads into `d.events` and holds only while that vector is left unchanged; it is null
// when the kind is absent.
const Event* latest(const StoredDelivery& d, std::string_view kind) {
    for (auto it = d.events.rbegin(); it != d.events.rend(); ++it)
        if (it->kind == kind) return &*it;
    return nullptr;
}

bool has(const StoredDelivery& d, std::string_view kind) { return latest(d, kind) != nullptr; }

std::string relay_hex(std::uint32_t relay) { return fmt::format("{:02x}", relay); }

std::string lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower has undefined behaviour for
    // negative values other than EOF, which bytes above 127 can be where char is signed.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Joins as in a sentence: one item stays alone, two give "A and B", three give "A, B and C".
std::string join_descriptions(const std::vector<std::string>& items) {
    if (items.empty()) return {};
    std::string out = items.front();
    for (std::size_t i = 1; i < items.size(); ++i) out += (i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

// Events hold the error as a name, so this finds the number again by comparing the names of codes
// 1 to 39. A missing or unmatched name gives 0. An error code of 40 or more is found only if the
// loop's limit is raised.
std::uint32_t code_of(const std::optional<std::string>& name) {
    if (!name) return 0;
    for (std::uint32_t code = 1; code < 40; ++code)
        if (radio::is_routing_failure(code) && radio::routing_error_name(code) == *name) return code;
    return 0;
}

Explanation make(std::string outcome, std::string title, std::string detail, std::vector<std::string> causes = {},
                 std::vector<Step> steps = {}) {
    return {std::move(outcome), std::move(title), std::move(detail), std::move(causes), std::move(steps)};
}

// Steps shared by several verdicts. The second string is the action key listed at Step; where only
// the wording differs, a verdict writes its own label with the same key, as the "resend" steps do.
const Step test_connection{"Test the connection", "testConnection"};
const Step check_node{"Check this node", "nodeChecks"};
const Step check_radio{"Check this radio", "radioCheck"};
const Step send_again{"Send it again", "resend"};
const Step share_contact{"Exchange keys again (share your contact)", "shareContact"};

// `n` is the recipient's name as explain_delivery prepared it. `attempts` is either empty or a
// sentence with a leading blank, so it can be appended directly after a full stop.
Explanation routing_error(const StoredDelivery& d, const DeliveryContext& ctx, const Event& e, const std::string& n,
                          const std::string& attempts) {
    const std::uint32_t code = code_of(e.code);
    std::string r;
    // Decides who is said to have reported the error. The own radio is recognised only by
    // `ctx.me`, so that number has to be known for "your radio" to appear; a reporter that is
    // neither end is described as a radio on the way.
    if (!e.by) {
        r = "a radio";
    } else if (*e.by == ctx.me) {
        r = "your radio";
    } else if (*e.by == d.to_node) {
        r = n;
    } else {
        r = "a radio on the way (" + node_display_name(ctx, *e.by) + ")";
    }
    // The reporter opens sentences and titles below, hence the capital. This also changes a node
    // name that begins with a small letter.
    const std::string cap = upper_first(r);
    const bool own = e.by && *e.by == ctx.me;
    const std::string name = code == Routing_Error::NONE ? "NONE" : radio::routing_error_name(code);
    const std::string text = radio::routing_error_text(code);

    switch (code) {
        case Routing_Error::TIMEOUT:
        case Routing_Error::MAX_RETRANSMIT:
            // When the own radio gives up, not even a first relay was heard, so the causes are
            // about range, settings and a busy channel. The same codes from another radio mean the
            // message did travel, and drop through to the relay explanation below.
            if (own)
                return make("failed", "Nobody heard it",
                            "Your radio kept retrying, but never heard any radio repeat it or " + n +
                                " answer, then gave up." + attempts,
                            {"No other radio in range of yours right now (antenna, location, or the others are off)",
                             "The other radios use different radio settings (region, preset, frequency slot), so "
                             "they can't hear yours",
                             "The channel is too busy and every try collided"},
                            {test_connection, check_node});
            [[fallthrough]];
        case Routing_Error::NO_ROUTE:
        case Routing_Error::GOT_NAK:
            // The error's sentence is put in the middle of another one and is therefore lowered;
            // the name in brackets keeps its capitals so it can be looked up.
            return make("failed", cap + " gave up on it",
                        cap + " reported " + lower(text) + " (" + name + "). The message got that far and no further.",
                        {"The recipient is out of reach of that relay",
                         "The route your radio learned (next-hop routing) points at a relay that's gone; sending "
                         "again usually falls back to flooding"},
                        {test_connection, send_again});
        case Routing_Error::NO_INTERFACE:
            return make("failed", "Your radio can't transmit", "The radio has no working LoRa interface.",
                        {"The LoRa region isn't set", "Transmit is turned off in LoRa settings", "Hardware fault"},
                        {check_radio});
        // For a message sent with `d.pki` the clause about the missing key is left out, and the
        // sentence ends right after "the one this was sent on".
        case Routing_Error::NO_CHANNEL:
            return make("failed", cap + " couldn't read it",
                        cap + " has no channel matching the one this was sent on" +
                            (d.pki ? std::string()
                                   : std::string(", and the message wasn't end-to-end encrypted because your radio "
                                                 "didn't have their key")) +
                            ".",
                        {"Your radios don't share the channel (different name or key)",
                         "Without each other's keys, a direct message travels on the channel and needs it on both "
                         "radios"},
                        {{"Check shared channels", "nodeChecks"}});
        case Routing_Error::TOO_LARGE:
            return make("failed", "Too large", "The message is longer than one packet can carry.");
        case Routing_Error::DUTY_CYCLE_LIMIT:
            return make("failed", "Transmit-time limit reached",
                        "Your region limits how much a radio may transmit per hour, and your radio has used it up. "
                        "It refuses to send until the hour rolls on.",
                        {"Many messages, positions or telemetry sent in a short time",
                         "A slow preset (Long Slow) uses much more time per message"});
        // Here a key exists but doesn't match; the next case covers a key that is absent. Both
        // offer the key exchange, but only the absent key leads to the advice to favourite the
        // node, since a full node list can push it out.
        case Routing_Error::PKI_FAILED:
            return make("failed", cap + " couldn't decrypt it",
                        "Direct messages are encrypted with each radio's key. " + cap +
                            " has a key for you that doesn't match your radio's, or yours for them is out of date.",
                        {"One of the two radios was re-flashed or factory reset and got a new key; the other still "
                         "has the old one",
                         "Two radios share a key (cloned from a backup)"},
                        {share_contact, {"Check this node's keys", "nodeChecks"}});
        case Routing_Error::PKI_UNKNOWN_PUBKEY:
            return make("failed", cap + " doesn't have your key",
                        cap + " got an encrypted message from you but has no key for your radio, so it can't read it.",
                        {"It never received your radio's node info (where your key travels)",
                         "Its node list filled up on a busy mesh and you were pushed out, key and all",
                         "Your radio was reset and its new key hasn't reached them"},
                        {share_contact,
                         {"Favourite the node on both radios, so it stays in the node list", "favourite"}});
        case Routing_Error::RATE_LIMIT_EXCEEDED:
            return make("failed", "Sent too fast", "The radio drops messages that come too quickly after the last one.",
                        {}, {{"Send it again in a moment", "resend"}});
        // Takes the codes without a text of their own, including the 0 that code_of returns for an
        // unmatched name. The verdict is still "failed", with no causes or steps.
        default:
            return make("failed", upper_first(text), cap + " reported " + name + ".");
    }
}

}  // namespace

std::string upper_first(std::string_view text) {
    // Must come before U8_NEXT, which reads a byte without checking that there is one.
    if (text.empty()) return {};
    // ICU counts in 32-bit signed integers, so the length is capped. Only the first character is
    // read, so the cap doesn't change the result.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t first_len = 0;
    UChar32 c = 0;
    U8_NEXT(text.data(), first_len, length, c);
    // U8_NEXT gives a negative value for a malformed sequence; the text is then returned as it
    // came, since there is no character to map.
    if (c < 0) return std::string(text);
    // The full mapping of the root locale, so that "ß" becomes "SS".
    UErrorCode status = U_ZERO_ERROR;
    // The unique_ptr closes the case map on each way out, including the early returns below.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status)) return std::string(text);
    // Room for one mapped character, which may grow to several. A result that doesn't fit sets a
    // failure status, and the text is returned unchanged.
    char upper[32];
    const auto upper_len = ucasemap_utf8ToUpper(map.get(), upper, sizeof upper, text.data(), first_len, &status);
    if (U_FAILURE(status)) return std::string(text);
    // Built from the returned length, so no terminating zero is needed. `first_len` is the byte
    // length of the original character: "über" gives "Ü" plus the text from byte 2, "ber".
    std::string out(upper, static_cast<std::size_t>(upper_len));
    out.append(text.substr(static_cast<std::size_t>(first_len)));
    return out;
}

std::string node_display_name(const DeliveryContext& ctx, std::uint32_t num) {
    if (ctx.store) {
        // A failed lookup and an unknown node are treated alike: both end at the number below.
        if (auto found = ctx.store->node(num); found && *found) {
            const auto& info = (*found)->info;
            // The info is free-form JSON, so the type is checked at each level before going
            // deeper. An empty long name counts as no name.
            if (info.is_object()) {
                auto user = info.find("user");
                if (user != info.end() && user->is_object()) {
                    auto name = user->find("longName");
                    if (name != user->end() && name->is_string() && !name->get_ref<const std::string&>().empty())
                        return name->get<std::string>();
                }
            }
        }
    }
    // Padded to eight digits: 0x1a2b becomes "!00001a2b".
    return fmt::format("!{:08x}", num);
}

std::vector<std::string> relay_descriptions(const std::vector<Event>& events, const DeliveryContext& ctx) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        // Only "relayHeard" events that carry a relay byte are described. A message can thus count
        // as repeated while this list is empty, and callers need wording for that case.
        if (e.kind != "relayHeard" || !e.relay) continue;
        // `via` names the full node when it is set. Otherwise only the end of the ID is given:
        // relay 10 reads "a radio whose ID ends in 0a", and an SNR of 6.5 adds " (6.5 dB)".
        std::string d = e.via ? node_display_name(ctx, *e.via) : "a radio whose ID ends in " + relay_hex(*e.relay);
        if (e.snr) d += fmt::format(" ({:.1f} dB)", *e.snr);
        out.push_back(std::move(d));
    }
    return out;
}

// The order of the tests is the rule here. A row with both an error and a confirmation reads as
// confirmed, whichever came last, and "repeated" decides only when no stronger event exists.
// Moving a test changes the verdicts of rows already stored, and with them the message status that
// record_delivery_event derives.
Explanation explain_delivery(const StoredDelivery& d, const DeliveryContext& ctx) {
    const bool broadcast = d.to_node == meshtastic::broadcast_address;
    const std::string n = broadcast ? std::string("the channel") : node_display_name(ctx, d.to_node);
    // Both kinds stand for one sending each, so one "transmitted" and two "retry" events give
    // "sent it 3 times". With none the sentence stays empty, so no number is claimed.
    const auto attempts_count = std::count_if(d.events.begin(), d.events.end(), [](const Event& e) {
        return e.kind == "retry" || e.kind == "transmitted";
    });
    std::string attempts;
    if (attempts_count == 1) attempts = " It was sent once.";
    if (attempts_count > 1) attempts = fmt::format(" Your radio sent it {} times.", attempts_count);
    const bool repeated = has(d, "repeated");
    const auto relays_list = relay_descriptions(d.events, ctx);
    const std::string relays = join_descriptions(relays_list);
    // Stands in when a repeat was recorded but no relay could be described.
    const std::string relay_or = relays_list.empty() ? std::string("a relay") : relays;

    if (const Event* e = latest(d, "confirmed")) {
        std::string how;
        // Without a hop count nothing is said about the path; 0 reads "directly", 1 "over 1 hop"
        // and 2 "over 2 hops".
        if (e->hops) {
            if (*e->hops == 0) {
                how = " directly (no relays)";
            } else {
                how = fmt::format(" over {} hop{}", *e->hops, *e->hops == 1 ? "" : "s");
            }
        }
        std::string back;
        // A relay is named only if it isn't 0 and the answer isn't known to have come directly.
        // With an unknown hop count the relay is still mentioned.
        if (e->relay && *e->relay != 0 && (!e->hops || *e->hops != 0))
            back = " The answer came back through " +
                   (e->via ? node_display_name(ctx, *e->via) : "a radio whose ID ends in " + relay_hex(*e->relay)) + ".";
        // Both times are in milliseconds: a confirmation 2500 ms after sending reads "2.5 s".
        const std::string seconds = fmt::format("{:.1f}", static_cast<double>(e->t - d.time) / 1000.0);
        return make("confirmed", n + " confirmed it",
                    n + "'s radio acknowledged it" + how + ", " + seconds + " s after you sent it." + back + attempts);
    }
    if (const Event* e = latest(d, "error")) return routing_error(d, ctx, *e, n, attempts);
    if (const Event* e = latest(d, "refused")) {
        std::string queue;
        // The queue is mentioned only when the radio reported both figures and nothing was free; a
        // limit of 16 then reads "(16 of 16)".
        if (e->free && e->max && *e->free == 0) queue = fmt::format("Its send queue was full ({} of {}).", *e->max, *e->max);
        return make("failed", "Your radio wouldn't take it",
                    "Your radio refused to queue it (code " + e->code.value_or("?") + "). " + queue,
                    {"The send queue is full: too many messages at once, or the radio can't transmit (busy channel, "
                     "duty-cycle limit)",
                     "LoRa isn't set up on the radio (region unset, or transmit turned off)"},
                    {{"Wait a minute and send it again", "resend"}, check_radio});
    }
    if (const Event* e = latest(d, "sendFailed")) {
        return make("failed", "It never reached your radio", e->detail.value_or("Zorvi couldn't hand it to the radio."),
                    {"The connection to the radio dropped"}, {{"Send it again once connected", "resend"}});
    }
    // The wait ended without an answer. Broadcasts, direct messages nobody repeated and direct
    // messages lost after a relay each get their own causes, since each points to a different
    // place to look.
    if (has(d, "noConfirmation")) {
        if (broadcast)
            return make("unconfirmed", "No radio repeated it",
                        "Your radio sent it, but never heard any other radio pass it on." + attempts +
                            " It may still have been heard by radios that don't relay (clients set to not rebroadcast, "
                            "or out of hops).",
                        {"No other radio in range of yours right now",
                         "The others use different radio settings (region, preset, frequency slot)",
                         "Nearby radios don't rebroadcast (role CLIENT_MUTE, or rebroadcast turned off)"},
                        {check_radio});
        // Neither a repeat nor an error was recorded, so suspicion falls on the own radio or its
        // connection. The "queued" event only changes the wording, not the verdict.
        if (!repeated)
            return make("unconfirmed", "No report back at all",
                        "Your radio " + std::string(has(d, "queued") ? "queued it" : "was given it") +
                            " but nothing came back: no relay was heard and " + n +
                            " didn't answer. Normally the radio reports \"gave up\" after its retries; this time it "
                            "said nothing.",
                        {"The connection to your radio dropped or the radio restarted while sending",
                         "Your radio's send queue is stuck behind other messages"},
                        {check_radio, send_again});
        // Only direct messages with a recorded repeat get here. The outcome is "unconfirmed" and
        // not "failed" because the message may have arrived with only its acknowledgement lost.
        return make("unconfirmed", "Passed on, but " + n + " never confirmed it",
                    "Your radio heard " + relay_or + " pass it on, so your radio stopped retrying. After that, " + n +
                        " never sent its acknowledgement back. Meshtastic doesn't report a direct message lost after "
                        "the first relay, so this is as far as anyone can see from here. It may have arrived and only "
                        "the answer was lost." +
                        attempts,
                    {"The relays can't reach the recipient (out of range, switched off, or moved)",
                     "Your radio is using a route it learned earlier (next-hop routing) through a relay that's gone; "
                     "it relearns only after a failure",
                     "The recipient got it but couldn't decrypt it: older firmware sends no error back when the keys "
                     "don't match (common after a re-flash or reset)",
                     "The acknowledgement was lost on a busy mesh on its way back (the message may have arrived)"},
                    {{"Test the connection (traceroute both ways, a few test messages)", "testConnection"},
                     {"Check this node (keys, channels, last heard)", "nodeChecks"},
                     send_again});
    }
    // From here on no concluding event exists, so the outcome is "waiting" until a repeat is heard
    // and "repeated" after that, for direct and channel messages alike.
    if (!broadcast && !repeated)
        return make("waiting", "Sending",
                    "Your radio has " + std::string(has(d, "queued") ? "queued" : "been given") + " it." + attempts);
    if (!broadcast)
        return make("repeated", "Passed on, waiting for the answer",
                    "Your radio heard " + relay_or + " pass it on. Waiting for " + n + " to confirm it arrived.");
    if (!repeated) return make("waiting", "Waiting to hear it repeated", "Your radio has queued it." + attempts);
    // For a channel message this is the best result short of a "confirmed" event. Title and detail
    // each have their own wording for a repeat without a described relay.
    return make("repeated",
                relays_list.empty() ? std::string("Sent: a nearby radio passed it on") : "Sent: " + relays + " passed it on",
                "Your radio heard " + (relays_list.empty() ? std::string("another radio") : relays) +
                    " repeat it. That's all a channel message ever reports: nobody who reads it sends anything back, "
                    "so \"sent\" only means at least one neighbour passed it on. This is why channel messages look "
                    "more reliable than direct messages, which need the recipient's own answer.");
}

nlohmann::json explanation_json(const Explanation& x) {
    // Starts as an array so that a verdict without steps gives [] and not null, and so that each
    // braced pair list is appended as an object of its own.
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& s : x.steps) steps.push_back({{"action", s.action}, {"label", s.label}});
    return {{"causes", x.causes}, {"detail", x.detail}, {"outcome", x.outcome}, {"steps", std::move(steps)},
            {"title", x.title}};
}

}  // namespace zorvi::mesh
