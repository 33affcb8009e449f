/*
 * Carries out the options that act on nodes: changing the node list, adding a contact, sending
 * text, and asking for routes, telemetry or a position. run_node_steps calls the helpers one after
 * another and stops at the first error; what earlier steps sent is not undone. Node-list and
 * contact changes go out as admin payloads through send_admin, the rest through the mesh object
 * together with the session. The helpers check their input before they look at dry_run, so a dry
 * run reports bad input too. At the end the radio's state is chosen, used for the metadata output
 * and returned to the caller.
 */
#include "script/exec/node_options.hpp"

#include <fmt/format.h>

#include <chrono>

#include "mesh/requests.hpp"
#include "mesh/send.hpp"
#include "mesh/traceroute.hpp"
#include "mesh_commands/contact_commands.hpp"
#include "meshtastic/json.hpp"
#include "meshtastic/json/text.hpp"
#include "radio/radio.hpp"
#include "script/exec/extras.hpp"
#include "script/exec/node_id.hpp"

namespace zorvi::script {

namespace {

using Payload = meshtastic::AdminMessage::PayloadVariant;
using radio::node_id_text;

// This and the functions below share one signature, so the action table can hold them as plain
// function pointers; each fills a single variant of the payload.
Payload remove_payload(std::uint32_t n) {
    Payload p;
    p.set_remove_by_nodenum(n);
    return p;
}
Payload favorite_payload(std::uint32_t n) {
    Payload p;
    p.set_set_favorite_node(n);
    return p;
}
Payload unfavorite_payload(std::uint32_t n) {
    Payload p;
    p.set_remove_favorite_node(n);
    return p;
}
Payload ignore_payload(std::uint32_t n) {
    Payload p;
    p.set_set_ignored_node(n);
    return p;
}
Payload unignore_payload(std::uint32_t n) {
    Payload p;
    p.set_remove_ignored_node(n);
    return p;
}
// The node number is ignored; the parameter is there to fit the table, and run_node_list passes 0.
Payload reset_payload(std::uint32_t) {
    Payload p;
    p.set_nodedb_reset(true);
    return p;
}

// The row order is the order of execution, whatever order the options were typed in: a removal is
// sent before a favourite is set. Each row holds the option key, the start of the printed text and
// the payload builder. run_node_list compares the key "reset_nodedb" literally, so that name has
// to change in both places.
const std::array<NodeListAction, 6> actions = {{
    {"remove_node", "Removed", remove_payload},
    {"set_favorite_node", "Favourited", favorite_payload},
    {"remove_favorite_node", "Unfavourited", unfavorite_payload},
    {"set_ignored_node", "Ignoring", ignore_payload},
    {"remove_ignored_node", "Stopped ignoring", unignore_payload},
    {"reset_nodedb", "Cleared the node list", reset_payload},
}};

// The list may be missing, shorter than the route or hold something other than numbers; each case
// gives "(?dB)". A value of 6.5 gives "(6.5dB)".
std::string snr_text(const nlohmann::json& list, std::size_t i) {
    if (!list.is_array() || i >= list.size() || !list[i].is_number()) return "(?dB)";
    return fmt::format("({}dB)", list[i].get<double>());
}

// A node number of the record; 0 for anything else.
std::uint32_t number_of(const nlohmann::json& value) {
    // The JSON library keeps signed and unsigned integers apart, so both forms are tested.
    // Anything outside 0 to 0xFFFFFFFF falls through to 0, so the casts lose nothing.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFF)
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 0xFFFFFFFF)
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    return 0;
}

std::string hop_text(const nlohmann::json& hop) { return node_id_text(number_of(hop)); }

// Returns a reference to a shared null when the record is not an object or lacks the name, so
// callers can test the type without checking for presence. Otherwise the reference leads into the
// record, which has to outlive it.
const nlohmann::json& member(const nlohmann::json& record, std::string_view name) {
    static const nlohmann::json none;
    auto it = record.is_object() ? record.find(name) : record.end();
    return it == record.end() ? none : *it;
}

// Sends one admin payload without waiting for an answer; a remote node's acknowledgement is
// awaited by the session itself.
asio::awaitable<Status> send_admin(const ExecContext& context, const Frame& frame, Payload payload) {
    auto sending = context.session->admin_request(frame.remote, std::move(payload), false);
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(sent.error());
    co_return Status{};
}

// The raw destination as a node, for the requests that need one.
Result<std::uint32_t> node_destination(const Frame& frame) {
    if (frame.raw_destination == 0xFFFFFFFF) return fail("Must use a destination node ID.");
    return frame.raw_destination;
}

// Several actions can run from one line. A failure ends the loop, and the rows before it stay
// applied.
asio::awaitable<Status> run_node_list(const ExecContext& context, const ParsedArgs& args, const Frame& frame) {
    for (const auto& row : actions) {
        if (!args.contains(row.key)) continue;
        std::uint32_t node = 0;
        std::string text(row.word);
        // The reset is the one row without a node, so its value is not parsed and its text is the
        // bare word.
        if (row.key != "reset_nodedb") {
            auto parsed = parse_node_id(args.value(row.key).value_or(""));
            if (!parsed) co_return fail(parsed.error());
            node = *parsed;
            text = fmt::format("{} {}", row.word, node_id_text(node));
        }
        if (context.dry_run) {
            did_line(context.output, fmt::format("Would do: {}", text));
            continue;
        }
        auto sending = send_admin(context, frame, row.payload(node));
        if (auto sent = co_await std::move(sending); !sent) co_return sent;
        // Reached only after the send succeeded, so the past tense of the text holds.
        did_line(context.output, text);
    }
    co_return Status{};
}

asio::awaitable<Status> run_add_contact(const ExecContext& context, const ParsedArgs& args, const Frame& frame) {
    auto contact = mesh_commands::parse_contact_link(args.value("add_contact").value_or(""));
    if (!contact) co_return fail(contact.error());
    // Worked out before the contact is moved into the payload, because it is printed again after
    // the send.
    const auto who = node_id_text(contact->node_num);
    if (context.dry_run) {
        did_line(context.output, fmt::format("Would add contact {}", who));
        co_return Status{};
    }
    Payload payload;
    payload.set_add_contact(std::move(*contact));
    auto sending = send_admin(context, frame, std::move(payload));
    if (auto sent = co_await std::move(sending); !sent) co_return sent;
    did_line(context.output, fmt::format("Added contact {}", who));
    co_return Status{};
}

asio::awaitable<Status> run_sendtext(const ExecContext& context, const ParsedArgs& args, const Frame& frame,
                                     std::uint32_t channel) {
    // Checked before the dry-run branch, so a dry run also refuses a disabled or unknown channel.
    if (auto checked = check_channel_index(frame.first_snapshot.channels, channel); !checked) co_return checked;
    const auto text = args.value("sendtext").value_or("");
    const bool broadcast = frame.raw_destination == 0xFFFFFFFF;
    const auto to = broadcast ? std::string("everyone") : node_id_text(frame.raw_destination);
    const bool is_private = args.contains("private");
    const std::int32_t port = is_private ? meshtastic::PortNum::PRIVATE_APP : meshtastic::PortNum::TEXT_MESSAGE_APP;
    if (context.dry_run) {
        did_line(context.output, fmt::format("Would send \"{}\" to {} on channel {}", text, to, channel));
        co_return Status{};
    }
    // The wait comes before the "Sending" line, so that line appears when the send is about to
    // start.
    co_await wait_for_send_slot(context);
    did_line(context.output, fmt::format("Sending \"{}\" to {} on channel {}{}", text, to, channel,
                                         is_private ? " on the private port" : ""));
    // Tested after the dry-run branch, so a dry run works without a mesh object; the dereference
    // below depends on this test.
    if (!context.mesh) co_return fail("No radio connected");
    // Left empty without --ack, so no waiting time is passed on. With --ack it is the frame's
    // timeout in milliseconds, and a successful return is what allows the "Received an ACK." line.
    std::optional<std::chrono::milliseconds> ack;
    if (args.contains("ack")) ack = std::chrono::duration_cast<std::chrono::milliseconds>(frame.timeout);
    auto sending = mesh::send_text(*context.mesh, *context.session, frame.raw_destination, channel, text, 0, false, port, ack);
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(sent.error());
    if (ack) did_line(context.output, "Received an ACK.");
    co_return Status{};
}

asio::awaitable<Status> run_traceroute(const ExecContext& context, const ParsedArgs& args, const Frame& frame,
                                       std::uint32_t channel) {
    if (auto checked = check_channel_index(frame.first_snapshot.channels, channel); !checked) co_return checked;
    // The node comes from the option's own value, not from the frame's destination as in the
    // telemetry and position requests.
    auto node = parse_node_id(args.value("traceroute").value_or(""));
    if (!node) co_return fail(node.error());
    const auto who = node_id_text(*node);
    if (context.dry_run) {
        did_line(context.output, fmt::format("Would trace the route to {}", who));
        co_return Status{};
    }
    co_await wait_for_send_slot(context);
    did_line(context.output,
             fmt::format("Tracing the route to {} on channel {} (this could take a while)", who, channel));
    if (!context.mesh) co_return fail("No radio connected");
    auto tracing = mesh::traceroute_node(*context.mesh, *context.session, *node);
    auto record = co_await std::move(tracing);
    if (!record) co_return fail(record.error());
    did_line(context.output, format_traceroute(*record));
    co_return Status{};
}

asio::awaitable<Status> run_telemetry(const ExecContext& context, const ParsedArgs& args, const Frame& frame,
                                      std::uint32_t channel) {
    // The question goes to a single node, so the broadcast destination is refused before anything
    // else is checked.
    auto node = node_destination(frame);
    if (!node) co_return fail(node.error());
    if (auto checked = check_channel_index(frame.first_snapshot.channels, channel); !checked) co_return checked;
    // Without a value the request is for "device" telemetry.
    const auto kind = args.value("request_telemetry").value_or("device");
    const auto who = node_id_text(*node);
    if (context.dry_run) {
        did_line(context.output, fmt::format("Would ask {} for {} telemetry", who, kind));
        co_return Status{};
    }
    co_await wait_for_send_slot(context);
    did_line(context.output,
             fmt::format("Asking {} for {} telemetry on channel {} (this could take a while)", who, kind, channel));
    if (!context.mesh) co_return fail("No radio connected");
    auto asking = mesh::request_telemetry(*context.mesh, *context.session, kind, *node, channel);
    auto answer = co_await std::move(asking);
    if (!answer) co_return fail(answer.error());
    // The answer has arrived by now, but a failed conversion to JSON still fails the step.
    auto text = meshtastic::telemetry_to_json_text(*answer);
    if (!text) co_return fail(text.error());
    did_line(context.output, fmt::format("Telemetry received: {}", *text));
    co_return Status{};
}

asio::awaitable<Status> run_position(const ExecContext& context, const Frame& frame, std::uint32_t channel) {
    auto node = node_destination(frame);
    if (!node) co_return fail(node.error());
    if (auto checked = check_channel_index(frame.first_snapshot.channels, channel); !checked) co_return checked;
    const auto who = node_id_text(*node);
    if (context.dry_run) {
        did_line(context.output, fmt::format("Would ask {} for its position", who));
        co_return Status{};
    }
    co_await wait_for_send_slot(context);
    did_line(context.output,
             fmt::format("Asking {} for its position on channel {} (this could take a while)", who, channel));
    if (!context.mesh) co_return fail("No radio connected");
    auto asking = mesh::request_position(*context.mesh, *context.session, *node);
    // The request hands back a status here, not coordinates, so the line below reports the arrival
    // alone.
    if (auto done = co_await std::move(asking); !done) co_return done;
    did_line(context.output, "Position received");
    co_return Status{};
}

}  // namespace

const std::array<NodeListAction, 6>& node_list_actions() { return actions; }

// Looks for the channel's own index, not its position in the list. The index is signed, so
// negative ones are ruled out before the cast; otherwise -1 would become 4294967295 and could
// match. An absent index and a disabled channel give the same error.
Status check_channel_index(const std::vector<meshtastic::Channel>& channels, std::uint32_t index) {
    for (const auto& channel : channels)
        if (channel.index >= 0 && static_cast<std::uint32_t>(channel.index) == index &&
            channel.role != meshtastic::Channel_Role::DISABLED)
            return {};
    return fail(fmt::format("{} is not a valid channel. Channel must not be DISABLED.", index));
}

// Builds one line for the way out and, when there is one, another for the way back. Missing
// members do not fail: nodes fall back to number 0 and signal values to "(?dB)".
std::string format_traceroute(const nlohmann::json& record) {
    const auto& towards = member(record, "towards");
    const auto& snr_towards = member(record, "snrTowards");
    const auto& back = member(record, "back");
    const auto& snr_back = member(record, "snrBack");
    const auto from = hop_text(member(record, "from"));
    const auto to = hop_text(member(record, "to"));

    std::string out = "Route traced towards destination:\n" + from;
    const std::size_t out_hops = towards.is_array() ? towards.size() : 0;
    for (std::size_t i = 0; i < out_hops; ++i)
        out += fmt::format(" --> {} {}", hop_text(towards[i]), snr_text(snr_towards, i));
    // The hop list leaves out both ends, so a route with n hops uses n + 1 signal values, the last
    // for the destination. From A through B to C with values 6.5 and 3 this gives "A --> B (6.5dB)
    // --> C (3dB)".
    out += fmt::format(" --> {} {}", to, snr_text(snr_towards, out_hops));

    // A direct way back has no hops but can still have a signal value, so an empty hop list counts
    // as a route when snrBack is not empty. With both empty the second part is left out.
    const bool has_back = back.is_array() && (!back.empty() || (snr_back.is_array() && !snr_back.empty()));
    if (!has_back) return out;
    out += "\nRoute traced back to us:\n" + to;
    // The way back runs from the destination to the start, so the two ends are swapped against the
    // first part.
    for (std::size_t i = 0; i < back.size(); ++i)
        out += fmt::format(" --> {} {}", hop_text(back[i]), snr_text(snr_back, i));
    out += fmt::format(" --> {} {}", from, snr_text(snr_back, back.size()));
    return out;
}

// Both numbers are checked before anything is written, as they index the name tables directly.
// Entry 0 is an empty string that is not printed, because a zero member is left out below. Panel
// class 5 gives "HUB75"; 6 and -1 are errors.
Result<std::string> display_caps_json(const meshtastic::DisplayInfo& display) {
    static constexpr std::array<std::string_view, 3> formats = {"", "MONO_VLSB", "RGB565"};
    static constexpr std::array<std::string_view, 6> panels = {"", "OLED", "LCD", "TFT", "EINK", "HUB75"};
    if (display.format < 0 || static_cast<std::size_t>(display.format) >= formats.size())
        return fail(meshtastic::json::invalid_variant_error(display.format));
    if (display.panel_class < 0 || static_cast<std::size_t>(display.panel_class) >= panels.size())
        return fail(meshtastic::json::invalid_variant_error(display.panel_class));
    meshtastic::json::TextWriter w;
    w.begin_object();
    // Zero and false mean "not written". A width of 128, a height of 64 and format 1 with the rest
    // zero give just width, height and "MONO_VLSB"; an all-zero display gives an empty object.
    if (display.width) {
        w.key("width");
        w.uint(display.width);
    }
    if (display.height) {
        w.key("height");
        w.uint(display.height);
    }
    if (display.format) {
        w.key("format");
        w.plain_string(formats[static_cast<std::size_t>(display.format)]);
    }
    if (display.panel_class) {
        w.key("panelClass");
        w.plain_string(panels[static_cast<std::size_t>(display.panel_class)]);
    }
    if (display.has_touch) {
        w.key("hasTouch");
        w.boolean(true);
    }
    w.end_object();
    return w.take();
}

// The display text is built for its error alone and then discarded; the printed JSON comes from
// the library call below. Absent metadata, or metadata without a display, goes straight to that
// call.
Result<std::string> device_metadata_text(const std::optional<meshtastic::DeviceMetadata>& metadata) {
    if (metadata && metadata->display) {
        // The screen's member follows its own rules: refuse what it cannot name before printing.
        if (auto caps = display_caps_json(*metadata->display); !caps) return fail(caps.error());
    }
    return meshtastic::device_metadata_to_pretty_json(metadata);
}

// The frame, arguments and context are held by reference across the awaits and must outlive them.
asio::awaitable<Result<radio::RadioState>> run_node_steps(const ExecContext& context, const ParsedArgs& args,
                                                          const Frame& frame, bool committed) {
    // Without a chosen channel the requests use index 0, which still has to pass
    // check_channel_index.
    const std::uint32_t channel = frame.channel_index.value_or(0);
    // Errors are wrapped again because the helpers return a Status while this function returns a
    // Result with the radio's state.
    if (auto done = co_await run_node_list(context, args, frame); !done) co_return fail(done.error());
    if (args.contains("add_contact"))
        if (auto done = co_await run_add_contact(context, args, frame); !done) co_return fail(done.error());
    if (args.contains("sendtext"))
        if (auto done = co_await run_sendtext(context, args, frame, channel); !done) co_return fail(done.error());
    if (args.contains("traceroute"))
        if (auto done = co_await run_traceroute(context, args, frame, channel); !done) co_return fail(done.error());
    if (args.contains("request_telemetry"))
        if (auto done = co_await run_telemetry(context, args, frame, channel); !done) co_return fail(done.error());
    if (args.contains("request_position"))
        if (auto done = co_await run_position(context, frame, channel); !done) co_return fail(done.error());

    radio::RadioState snapshot = frame.first_snapshot;
    // The frame's first snapshot is reused unless the caller reports a commit; then it may be out
    // of date and a new one is taken from the session.
    if (committed) snapshot = co_await context.session->snapshot();

    if (args.contains("device_metadata")) {
        // Without metadata the version prints as "?", and the JSON step below still runs.
        did_line(context.output, fmt::format("firmware_version: {}",
                                             snapshot.metadata ? snapshot.metadata->firmware_version : "?"));
        auto text = device_metadata_text(snapshot.metadata);
        if (!text) co_return fail(text.error());
        did_line(context.output, *text);
    }
    const bool canned = args.contains("get_canned_message"), ringtone = args.contains("get_ringtone");
    if (canned || ringtone) {
        // One read serves both options, so giving both does not ask twice. The values come from
        // the remote node when the frame has one.
        auto reading = read_extras(*context.session, frame.remote);
        auto extras = co_await std::move(reading);
        // A text that could not be read or was skipped prints as nothing after the colon, the same
        // as an empty one.
        if (canned) did_line(context.output, fmt::format("canned_plugin_message:{}", extras.canned.value_or("")));
        if (ringtone) did_line(context.output, fmt::format("ringtone:{}", extras.ringtone.value_or("")));
    }
    co_return snapshot;
}

}  // namespace zorvi::script
