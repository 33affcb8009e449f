/*
 * Runs one parsed command line against the radio in a fixed order of option groups. prepare_frame
 * first refuses what the line may not do, answers help and version, then fills a Frame with node
 * numbers, a state snapshot and the settings later steps work from. For another node those
 * settings are fetched over the mesh, limited to what remote_reads_for finds the options need.
 * exec_command_line then walks group_order, gathering setting and channel changes into one list
 * that is committed before the node steps, the printed information and the restarts. An error from
 * a group ends the run without undoing earlier groups.
 */
#include "script/exec/exec.hpp"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "radio/radio.hpp"
#include "script/args/option_table.hpp"
#include "script/exec/channel_options.hpp"
#include "script/exec/device_actions.hpp"
#include "script/exec/info_options.hpp"
#include "script/exec/long_running.hpp"
#include "script/exec/node_id.hpp"
#include "script/exec/node_options.hpp"
#include "script/exec/settings_options.hpp"
#include "script/schema/setting_path.hpp"

namespace zorvi::script {

namespace {

using namespace std::string_view_literals;
using Keys = std::span<const std::string_view>;

// Refused ahead of every other check, since a line runs on the session its context already holds
// and cannot pick a connection of its own.
constexpr std::array connection_keys = {"port"sv, "host"sv, "ble"sv, "ble_scan"sv};

// The key is looked up in the parsed line; the text is the finished wording for the refusal, with
// a pointer to the alternative where there is one.
struct Unsupported {
    std::string_view key;
    std::string_view text;
};
constexpr std::array unsupported = {
    Unsupported{"noproto", "--noproto (use Logs \u203a Serial monitor)"},
    Unsupported{"seriallog", "--seriallog (use Logs \u203a Save)"},
    Unsupported{"test", "--test"},
};

constexpr std::array equipment_keys = {"slog"sv,      "power_riden"sv, "power_ppk2_meter"sv, "power_ppk2_supply"sv,
                                       "power_sim"sv, "power_voltage"sv, "power_stress"sv,   "power_wait"sv};

// A permission list, not a running order: it spans options of the settings, channel and node
// groups, and each needs may_change_settings. pos_fields is left out because it counts only when
// it names fields, which line_settings_keys checks. A new option that changes settings must be
// added here as well as to its group, or it skips both the permission check and the session key
// that a remote change fetches first.
constexpr std::array settings_keys = {
    "set"sv,          "set_owner"sv,    "set_owner_short"sv, "set_is_unmessageable"sv, "set_ham"sv,
    "setlat"sv,       "setlon"sv,       "setalt"sv,          "remove_position"sv,      "set_canned_message"sv,
    "set_ringtone"sv, "configure"sv,    "ch_set_url"sv,      "ch_add_url"sv,           "ch_add"sv,
    "ch_del"sv,       "ch_set"sv,       "ch_enable"sv,       "ch_disable"sv,           "ch_vlongslow"sv,
    "ch_longslow"sv,  "ch_longmod"sv,   "ch_longfast"sv,     "ch_longturbo"sv,         "ch_medslow"sv,
    "ch_medfast"sv,   "ch_shortslow"sv, "ch_shortfast"sv,    "ch_shortturbo"sv,        "set_favorite_node"sv,
    "remove_favorite_node"sv, "set_ignored_node"sv, "remove_ignored_node"sv, "add_contact"sv,
};

// These need may_restart. remove_node and reset_nodedb run in the node group, yet are guarded here
// because the permission covers removing as well as restarting.
constexpr std::array restart_keys = {"reboot"sv,     "shutdown"sv,      "enter_dfu"sv,
                                     "reboot_ota"sv, "ota_update"sv,    "remove_node"sv,
                                     "reset_nodedb"sv, "factory_reset"sv, "factory_reset_device"sv};

constexpr std::array warned_keys = {"debug"sv,       "debuglib"sv,          "no_time"sv,
                                    "begin_edit"sv,  "commit_edit"sv,       "wait_to_disconnect"sv,
                                    "channel_fetch_attempts"sv};

// The option groups in the order they run, whatever the order of the words.
enum class Step { group, warnings };
struct GroupStep {
    Step step;
    // Only a view: the array behind it must outlive the row, which holds for the group arrays
    // because they are constants with static storage.
    Keys keys;
};

constexpr std::array set_time_group = {"set_time"sv};
constexpr std::array settings_group = {"remove_position"sv, "setlat"sv,  "setlon"sv,       "setalt"sv,
                                       "set_owner"sv,       "set_owner_short"sv, "set_is_unmessageable"sv,
                                       "set_canned_message"sv, "set_ringtone"sv, "pos_fields"sv, "set_ham"sv,
                                       "set"sv,             "configure"sv};
// Also consulted by remote_reads_for, where one of these options, presets included, makes a remote
// read fetch the channels.
constexpr std::array channel_group = {"ch_set_url"sv,   "ch_add_url"sv,   "ch_add"sv,       "ch_del"sv,
                                      "ch_vlongslow"sv, "ch_longslow"sv,  "ch_longmod"sv,   "ch_longfast"sv,
                                      "ch_longturbo"sv, "ch_medslow"sv,   "ch_medfast"sv,   "ch_shortslow"sv,
                                      "ch_shortfast"sv, "ch_shortturbo"sv, "ch_set"sv,      "ch_enable"sv,
                                      "ch_disable"sv};
constexpr std::array node_group = {"remove_node"sv,        "set_favorite_node"sv, "remove_favorite_node"sv,
                                   "set_ignored_node"sv,   "remove_ignored_node"sv, "reset_nodedb"sv,
                                   "add_contact"sv,        "sendtext"sv,          "traceroute"sv,
                                   "request_telemetry"sv,  "request_position"sv,  "device_metadata"sv,
                                   "get_canned_message"sv, "get_ringtone"sv};
constexpr std::array information_group = {"info"sv, "get"sv,         "nodes"sv,         "qr"sv,
                                          "qr_all"sv, "contact_qr"sv, "export_config"sv, "support"sv};
constexpr std::array action_group = {"reboot_ota"sv,   "ota_update"sv, "factory_reset"sv, "factory_reset_device"sv,
                                     "enter_dfu"sv,    "shutdown"sv,   "reboot"sv};
constexpr std::array gpio_group = {"gpio_wrb"sv, "gpio_rd"sv, "gpio_watch"sv};
constexpr std::array tunnel_group = {"tunnel"sv};
constexpr std::array listen_group = {"listen"sv, "reply"sv};

// exec_command_line tells the groups apart by the address of their array, not by its contents, and
// the warnings row by its step. A new group therefore needs an array of its own, a row here and a
// branch in that loop; a row without a branch is passed over silently. Moving a row changes
// behaviour: the channel row commits what the settings row collected, so it has to come later.
constexpr std::array<GroupStep, 10> group_order = {{
    {Step::group, set_time_group},
    {Step::group, settings_group},
    {Step::group, channel_group},
    {Step::group, node_group},
    {Step::group, information_group},
    {Step::group, action_group},
    {Step::warnings, warned_keys},
    {Step::group, gpio_group},
    {Step::group, tunnel_group},
    {Step::group, listen_group},
}};

bool holds(Keys keys, std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

// The first of `keys`, in the keys' own order, that the line gives.
std::optional<std::string_view> first_given(const ParsedArgs& args, Keys keys) {
    // The order of the list decides which option a refusal names: with --host before --port on the
    // line, the message still names port.
    for (auto key : keys)
        if (args.contains(key)) return key;
    return std::nullopt;
}

// The keys of the line that are among `keys`, in word order, each once.
std::vector<std::string> given_in_order(const ParsedArgs& args, Keys keys) {
    std::vector<std::string> out;
    // The order can hold a key once per use, so repeats are dropped here: reboot, shutdown, reboot
    // gives reboot, shutdown.
    for (const auto& key : args.order)
        if (holds(keys, key) && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    return out;
}

// --pos-fields changes settings only when it names fields.
bool pos_fields_names_some(const ParsedArgs& args) {
    // The last use decides, so a --pos-fields with names followed by a bare one counts as naming
    // none.
    const auto& all = args.all("pos_fields");
    return !all.empty() && !all.back().empty();
}

// Works like given_in_order over settings_keys, with pos_fields let in only when it names fields.
// The result drives both the permission check and the decision to fetch a session key, so the two
// cannot disagree about what counts as a change.
std::vector<std::string> line_settings_keys(const ParsedArgs& args) {
    std::vector<std::string> out;
    bool pos_fields = pos_fields_names_some(args);
    for (const auto& key : args.order) {
        bool counts = holds(settings_keys, key) || (key == "pos_fields" && pos_fields);
        if (counts && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    }
    return out;
}

// A --get that prints a secret: the security section, the WiFi or MQTT password or the Bluetooth
// pairing PIN (alone or with its whole section).
bool get_reads_keys(std::string_view path) {
    const auto parts = split_setting_path(path);
    if (parts.empty()) return false;
    // A path of one part asks for the whole section, secrets included. Testing this first also
    // protects the parts[1] lookups below, which are reached only when a second part exists. So
    // network alone gives true, network with wifi_psk gives true, and network with another field
    // gives false.
    const bool whole = parts.size() == 1;
    if (parts[0] == "security") return true;
    if (parts[0] == "network") return whole || parts[1] == "wifi_psk";
    if (parts[0] == "mqtt") return whole || parts[1] == "password";
    if (parts[0] == "bluetooth") return whole || parts[1] == "fixed_pin";
    return false;
}

// Options that print the radio's keys whatever their values: the channel links carry every
// channel key.
constexpr std::array key_printing_keys = {"info"sv, "export_config"sv, "qr"sv, "qr_all"sv};

// The first option of the line, in word order, that hands out the radio's keys.
std::optional<std::string> first_key_reader(const ParsedArgs& args) {
    // Pairs each get in the word order with its own values: the first get met belongs to gets[0],
    // the second to gets[1]. For a get of a lora field followed by a get of the security section,
    // the first passes and the second returns the key.
    std::size_t get_seen = 0;
    const auto& gets = args.all("get");
    for (const auto& key : args.order) {
        if (holds(key_printing_keys, key)) return key;
        if (key != "get") continue;
        const auto n = get_seen++;
        // A get without a recorded value or with an empty one is passed over, so front() is never
        // called on an empty list.
        if (n < gets.size() && !gets[n].empty() && get_reads_keys(gets[n].front())) return key;
    }
    return std::nullopt;
}

// Checks the line before the session is touched, so a refused line sends nothing. The first
// failing check supplies the message: connection, unsupported and equipment options come before
// the permissions. Besides refusing, it fills the frame's settings_keys and restart_keys, which
// later steps read.
Status check_frame_refusals(const ExecContext& context, const ParsedArgs& args, Frame& frame) {
    if (auto key = first_given(args, connection_keys))
        return fail(fmt::format("{} isn't used here: commands go to the radio Zorvi is connected to", option_label(*key)));
    for (const auto& u : unsupported)
        if (args.contains(u.key)) return fail(fmt::format("Zorvi doesn't support {} yet", u.text));
    if (auto key = first_given(args, equipment_keys))
        return fail(fmt::format(
            "{} works from the zorvi command in a terminal (it uses equipment plugged into this computer)",
            option_label(*key)));
    // Stored even when the permission is granted, because prepare_frame uses the list to decide
    // whether a remote node's settings must be read.
    frame.settings_keys = line_settings_keys(args);
    if (!frame.settings_keys.empty() && !context.may_change_settings)
        return fail(fmt::format(
            "Not allowed to change settings ({}). Tick \"May change settings\" in this script's options.",
            option_label(frame.settings_keys.front())));
    // Reading secrets needs the same permission as changing settings, so a --get of the MQTT
    // password is refused where a --get of another MQTT field passes.
    if (auto key = first_key_reader(args); key && !context.may_change_settings)
        return fail(fmt::format(
            "Not allowed to read the radio's keys ({}). Tick \"May change settings\" in this script's options.",
            option_label(*key)));
    // Pins of another node are its settings too.
    if (args.contains("gpio_wrb") && !context.may_change_settings)
        return fail("Not allowed to change settings (--gpio-wrb). Tick \"May change settings\" in this script's options.");
    frame.restart_keys = given_in_order(args, restart_keys);
    if (!frame.restart_keys.empty() && !context.may_restart)
        return fail(fmt::format(
            "Not allowed to restart, reset or remove ({}). Tick \"May restart or reset\" in this script's options.",
            option_label(frame.restart_keys.front())));
    return {};
}

SettingsLists settings_from_snapshot(const radio::RadioState& state, std::uint32_t own) {
    SettingsLists lists;
    // The owner comes from the radio's own entry in the node list and stays empty when there is no
    // such entry yet.
    if (auto it = state.nodes.find(own); it != state.nodes.end()) lists.owner = it->second.user;
    lists.metadata = state.metadata;
    lists.config = state.config;
    lists.module_config = state.module_config;
    lists.channels = state.channels;
    return lists;
}

using Payload = meshtastic::AdminMessage::PayloadVariant;

}  // namespace

asio::awaitable<Result<std::optional<meshtastic::AdminMessage>>> bounded_admin_request(
    radio::Session& session, std::optional<std::uint32_t> destination, Payload payload,
    std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // The timer starts counting here, just before the request begins, so the limit covers sending
    // as well as waiting for the reply.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The operator runs both and cancels the loser once one finishes. A request that returns an
    // error has finished too, so its error is passed on at once instead of waiting for the limit.
    auto first = co_await (session.admin_request(destination, std::move(payload), true) ||
                           timer.async_wait(asio::use_awaitable));
    // Index 1 is the right-hand operand, the timer; index 0 holds the request's result.
    if (first.index() == 1) co_return fail("elapsed");
    co_return std::get<0>(std::move(first));
}

namespace {

using ct = meshtastic::AdminMessage_ConfigType;
using mt = meshtastic::AdminMessage_ModuleConfigType;

struct SectionType {
    std::string_view name;
    // Chooses the list the type goes into. Config and module types are numbered separately, so the
    // same number in each means a different section and they cannot share a list.
    bool module;
    std::int32_t type;
};

// The sections a remote read can ask for, by their snake_case names in setting paths.
constexpr std::array<SectionType, 21> section_types = {{
    {"device", false, ct::DEVICE_CONFIG},
    {"position", false, ct::POSITION_CONFIG},
    {"power", false, ct::POWER_CONFIG},
    {"network", false, ct::NETWORK_CONFIG},
    {"display", false, ct::DISPLAY_CONFIG},
    {"lora", false, ct::LORA_CONFIG},
    {"bluetooth", false, ct::BLUETOOTH_CONFIG},
    {"security", false, ct::SECURITY_CONFIG},
    {"mqtt", true, mt::MQTT_CONFIG},
    {"serial", true, mt::SERIAL_CONFIG},
    {"external_notification", true, mt::EXTNOTIF_CONFIG},
    {"store_forward", true, mt::STOREFORWARD_CONFIG},
    {"range_test", true, mt::RANGETEST_CONFIG},
    {"telemetry", true, mt::TELEMETRY_CONFIG},
    {"canned_message", true, mt::CANNEDMSG_CONFIG},
    {"audio", true, mt::AUDIO_CONFIG},
    {"remote_hardware", true, mt::REMOTEHARDWARE_CONFIG},
    {"neighbor_info", true, mt::NEIGHBORINFO_CONFIG},
    {"ambient_lighting", true, mt::AMBIENTLIGHTING_CONFIG},
    {"detection_sensor", true, mt::DETECTIONSENSOR_CONFIG},
    {"paxcounter", true, mt::PAXCOUNTER_CONFIG},
}};

void add_type(std::vector<std::int32_t>& types, std::int32_t type) {
    // Keeps the list sorted and free of repeats, so options sharing a section cost one request:
    // adding 3 to 0, 5 gives 0, 3, 5, and adding 5 again changes nothing.
    auto at = std::lower_bound(types.begin(), types.end(), type);
    if (at == types.end() || *at != type) types.insert(at, type);
}

// Adds the section named `name`; a name that is no section adds nothing (the option's own check
// reports it).
void add_section(RemoteReads& reads, std::string_view name) {
    for (const auto& s : section_types)
        if (s.name == name) add_type(s.module ? reads.module_types : reads.config_types, s.type);
}

// Options that make a remote read fetch the node's owner record first.
constexpr std::array owner_keys = {"set_owner"sv, "set_owner_short"sv, "set_is_unmessageable"sv, "set_ham"sv};
// The modem presets are channel options by name but also need the lora section, so
// remote_reads_for adds that on top of the channels.
constexpr std::array preset_keys = {"ch_vlongslow"sv, "ch_longslow"sv,  "ch_longmod"sv,   "ch_longfast"sv,
                                    "ch_longturbo"sv, "ch_medslow"sv,   "ch_medfast"sv,   "ch_shortslow"sv,
                                    "ch_shortfast"sv, "ch_shortturbo"sv};

}  // namespace

RemoteReads RemoteReads::everything() {
    RemoteReads all;
    // session_key stays false: it is no part of the settings, and remote_reads_for decides on it
    // separately.
    all.owner = true;
    all.metadata = true;
    for (const auto& s : section_types) add_type(s.module ? all.module_types : all.config_types, s.type);
    all.channels = true;
    return all;
}

bool RemoteReads::empty() const {
    // The session key counts because it costs a request of its own, even though it fills none of
    // the lists.
    return !session_key && !owner && !metadata && config_types.empty() && module_types.empty() && !channels;
}

// Collects the needs of all options into one set. A lone --ch-longfast gives the session key, the
// lora section and eight channels, 10 requests; a lone --info gives owner, metadata, 8 config
// sections, 13 module sections and 8 channels, 31 requests.
RemoteReads remote_reads_for(const ParsedArgs& args) {
    RemoteReads reads;
    // The whole picture, or a file whose sections are known only once it is read.
    if (args.contains("info") || args.contains("configure")) reads = RemoteReads::everything();
    // Has to follow the assignment of everything(), which would reset it. The lines below only add
    // to the set, so they are harmless after a full read.
    reads.session_key = !line_settings_keys(args).empty();
    if (first_given(args, owner_keys)) reads.owner = true;
    if (args.contains("pos_fields")) add_section(reads, "position");
    if (first_given(args, channel_group)) reads.channels = true;
    if (first_given(args, preset_keys)) add_section(reads, "lora");
    auto add_path = [&reads](const std::string& path) {
        // A path that resolves to a field gives that field's section; otherwise its first part is
        // tried as a section name, which covers a path naming just a section.
        if (auto field = resolve_setting_path(path)) return add_section(reads, field->section);
        if (auto parts = split_setting_path(path); !parts.empty()) add_section(reads, parts.front());
    };
    for (const auto& pair : args.all("set"))
        if (!pair.empty()) add_path(pair.front());
    for (const auto& occurrence : args.all("get"))
        if (!occurrence.empty()) add_path(occurrence.front());
    return reads;
}

asio::awaitable<Result<SettingsLists>> read_remote_settings(radio::Session& session, std::uint32_t node,
                                                            const RemoteReads& reads) {
    SettingsLists lists;
    // Not a coroutine itself: it returns the session's awaitable, and each call below is awaited
    // before the next request is made, so only one is in flight.
    auto ask = [&session, node](Payload payload) { return session.admin_request(node, std::move(payload), true); };
    Result<std::optional<meshtastic::AdminMessage>> answer;

    if (reads.session_key) {
        // The session keeps the reply's key for the changes that follow; without one, the first
        // change asks again and reports it.
        Payload key;
        key.set_get_config_request(ct::SESSIONKEY_CONFIG);
        answer = co_await ask(std::move(key));
        if (!answer) co_return fail(answer.error());
    }
    if (reads.owner) {
        Payload owner;
        owner.set_get_owner_request(true);
        answer = co_await ask(std::move(owner));
        if (!answer) co_return fail(answer.error());
        // Two levels: the result says whether the request failed, the optional inside whether a
        // reply came. No reply, or a reply of another kind, leaves the owner empty and the read
        // goes on.
        if (*answer)
            if (const auto* user = (*answer)->payload_variant.get_owner_response()) lists.owner = *user;
    }
    if (reads.metadata) {
        Payload metadata;
        metadata.set_get_device_metadata_request(true);
        answer = co_await ask(std::move(metadata));
        if (!answer) co_return fail(answer.error());
        if (*answer)
            if (const auto* m = (*answer)->payload_variant.get_device_metadata_response()) lists.metadata = *m;
    }
    for (auto type : reads.config_types) {
        Payload request;
        request.set_get_config_request(type);
        answer = co_await ask(std::move(request));
        if (!answer) co_return fail(answer.error());
        if (*answer)
            if (const auto* c = (*answer)->payload_variant.get_config_response()) lists.config.push_back(*c);
    }
    for (auto type : reads.module_types) {
        Payload request;
        request.set_get_module_config_request(type);
        // A node may refuse or ignore a module it lacks; the other sections still count.
        answer = co_await ask(std::move(request));
        if (answer && *answer)
            if (const auto* m = (*answer)->payload_variant.get_module_config_response())
                lists.module_config.push_back(*m);
    }
    if (reads.channels) {
        // The request carries the channel index plus one, since zero would read as unset: slot 1
        // asks for channel 0 and slot 8 for channel 7.
        for (std::uint32_t slot = 1; slot <= 8; ++slot) {
            Payload request;
            request.set_get_channel_request(slot);
            answer = co_await ask(std::move(request));
            if (!answer) co_return fail(answer.error());
            if (*answer)
                if (const auto* c = (*answer)->payload_variant.get_channel_response()) lists.channels.push_back(*c);
        }
    }
    co_return lists;
}

// Holds the context and the line by reference, so the caller must keep both alive until it
// finishes. The order matters: the refusals come first, so --help beside a forbidden option is
// still refused, and help and version come before the session check, so they work with no radio
// connected.
asio::awaitable<Result<std::optional<Frame>>> prepare_frame(const ExecContext& context, const ParsedArgs& args) {
    Frame frame;
    if (auto refused = check_frame_refusals(context, args, frame); !refused) co_return fail(refused.error());

    if (args.contains("help")) {
        did_line(context.output, "See docs/CLI-PARITY.md for every option Zorvi supports.");
        co_return std::optional<Frame>{};
    }
    if (args.contains("version")) {
        did_line(context.output, "Zorvi 0.1.0 (meshtastic CLI 2.7.11 compatible)");
        co_return std::optional<Frame>{};
    }

    if (!context.session) co_return fail("No radio connected");
    auto& session = *context.session;
    auto own = co_await session.my_node_num();
    if (!own) co_return fail("The radio hasn't finished connecting");
    frame.own_node = *own;

    if (auto dest = args.value("dest")) {
        auto node = parse_node_id(*dest);
        if (!node) co_return fail(node.error());
        frame.raw_destination = *node;
    }
    // Broadcast and the connected radio's own number leave remote empty, so naming the own node
    // with --dest uses the local snapshot and costs no mesh traffic.
    if (frame.raw_destination != 0xFFFFFFFF && frame.raw_destination != frame.own_node)
        frame.remote = frame.raw_destination;

    if (auto index = args.value("ch_index")) {
        auto n = parse_unsigned(*index, 0xFFFFFFFF);
        if (!n) co_return fail("--ch-index must be a number");
        frame.channel_index = static_cast<std::uint32_t>(*n);
    }
    // The number is capped before the cast because seconds are signed: the largest unsigned 64-bit
    // value would otherwise turn negative. A value that does not parse keeps the frame's default
    // of 60 seconds.
    if (auto timeout = args.value("timeout"))
        if (auto n = parse_unsigned(*timeout, std::numeric_limits<std::uint64_t>::max()))
            frame.timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
                std::min<std::uint64_t>(*n, std::numeric_limits<std::chrono::seconds::rep>::max())));

    frame.first_snapshot = co_await session.snapshot();
    frame.settings = settings_from_snapshot(frame.first_snapshot, frame.own_node);

    // Other lines, such as a plain --sendtext to a remote node, skip the slow mesh read and keep
    // the connected radio's settings in the frame.
    bool reads_settings = !frame.settings_keys.empty() || args.contains("get") || args.contains("info");
    if (frame.remote && reads_settings) {
        did_line(context.output,
                 fmt::format("Reading settings from {} over the mesh\u2026", radio::node_id_text(*frame.remote)));
        auto reads = remote_reads_for(args);
        // A dry run changes nothing, so it needs no key.
        if (context.dry_run) reads.session_key = false;
        auto remote = co_await read_remote_settings(session, *frame.remote, reads);
        if (!remote) co_return fail(remote.error());
        // Replaces the lists as a whole, so the connected radio's values never mix with the remote
        // node's; whatever was not asked for or not answered is empty.
        frame.settings = std::move(*remote);
    }
    co_return std::optional<Frame>{std::move(frame)};
}

// Takes both arguments by value so that they live in the coroutine's own frame; the steps below
// receive references to them across every suspension.
asio::awaitable<Status> exec_command_line(ExecContext context, ParsedArgs args) {
    auto frame = co_await prepare_frame(context, args);
    if (!frame) co_return fail(frame.error());
    // The outer result carries the error, the inner optional the frame. An empty optional means
    // help or version has answered the line, which counts as success.
    if (!*frame) co_return Status{};

    std::vector<changes::Change> changes;
    bool committed = false;
    // Starts as the state from before the line; the node steps replace it, so the information
    // steps print the state after the changes.
    radio::RadioState snapshot = (*frame)->first_snapshot;
    for (const auto& step : group_order) {
        if (step.keys.data() == set_time_group.data()) {
            if (auto done = co_await run_set_time(context, args, **frame); !done) co_return done;
            continue;
        }
        if (step.keys.data() == settings_group.data()) {
            // Only collects. Nothing is sent until the channel row, so a bad value found here or
            // in the channel options stops the line before any of its collected changes go out.
            auto collected = co_await collect_settings_changes(context, args, **frame);
            if (!collected) co_return fail(collected.error());
            changes = std::move(*collected);
            continue;
        }
        if (step.keys.data() == channel_group.data()) {
            if (auto done = collect_channel_changes(context, args, **frame, changes); !done) co_return done;
            // Must be worked out before the list is moved into commit_changes. It stays false for
            // an empty list and for a dry run.
            committed = !changes.empty() && !context.dry_run;
            // Reached on lines without channel options too: with only --set-owner, the change
            // collected in the settings row is committed here.
            auto commit = commit_changes(context, **frame, std::move(changes));
            if (auto done = co_await std::move(commit); !done) co_return done;
            continue;
        }
        if (step.keys.data() == node_group.data()) {
            auto stepping = run_node_steps(context, args, **frame, committed);
            auto refreshed = co_await std::move(stepping);
            if (!refreshed) co_return fail(refreshed.error());
            snapshot = std::move(*refreshed);
            continue;
        }
        if (step.keys.data() == information_group.data()) {
            auto informing = run_information_steps(context, args, **frame, snapshot);
            if (auto done = co_await std::move(informing); !done) co_return done;
            continue;
        }
        if (step.step == Step::warnings) {
            // Goes through the words themselves, so an option given twice is warned about twice.
            for (const auto& key : args.order)
                if (holds(step.keys, key))
                    warn_line(context.output,
                              fmt::format("{} has no effect in Zorvi (changes are always applied together)",
                                          option_label(key)));
            continue;
        }
        if (step.keys.data() == action_group.data()) {
            // Awaited before the actions, so that the radio is asked about the line's changes
            // before a restart or shutdown is requested of it.
            co_await confirm_changes(context, **frame);
            if (auto done = co_await run_device_actions(context, args, **frame); !done) co_return done;
            continue;
        }
        if (step.keys.data() == gpio_group.data()) {
            if (auto done = co_await run_gpio_steps(context, args, **frame); !done) co_return done;
            continue;
        }
        if (step.keys.data() == tunnel_group.data()) {
            if (auto done = co_await run_tunnel_step(context, args, **frame); !done) co_return done;
            continue;
        }
        if (step.keys.data() == listen_group.data()) {
            if (auto done = co_await run_listen_step(context, args, **frame); !done) co_return done;
        }
    }
    co_return Status{};
}

}  // namespace zorvi::script
