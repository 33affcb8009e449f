/*
 * Prints what is known about the radio, as text lines, JSON, links or YAML, for the information
 * options of one command line. run_information_steps is the way in: it tests the options in a
 * fixed order, hands each to a helper, and stops at the first failed status, leaving the lines
 * already printed on the output. Two sources feed the helpers: print_info takes settings and
 * channels from the frame, while the node table, the --qr links, the contact and the export read
 * the snapshot. export_config is the helper defined here that awaits the session and may write a
 * file.
 */
#include "script/exec/info_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <span>

#include "backup/backup_files.hpp"
#include "backup/channel_link.hpp"
#include "backup/profile.hpp"
#include "mesh_commands/contact_commands.hpp"
#include "meshtastic/json.hpp"
#include "meshtastic/json/settings.hpp"
#include "radio/radio.hpp"
#include "runtime/runtime.hpp"
#include "script/exec/extras.hpp"
#include "script/exec/node_id.hpp"
#include "script/exec/settings_options.hpp"
#include "util/base64.hpp"

namespace zorvi::script {

namespace {

using radio::node_id_text;

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "é" is 0xC3 0xA9; 0xA9 &
// 0xC0 is 0x80, so its second byte is not counted and the result is 1.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string pad(std::string_view text, std::size_t width, bool right) {
    const auto n = char_count(text);
    // Text longer than the column is kept whole, not cut. The comparison also protects the
    // unsigned subtraction, which would wrap to a huge width. "SNR" in a column of 6 gets 3
    // spaces.
    const std::string fill(n < width ? width - n : 0, ' ');
    return right ? fill + std::string(text) : std::string(text) + fill;
}

// Cells, widths and alignments are matched by position, so a new column has to be added to all
// three and to both callers. When every cell fits, a line is 57 characters of columns plus 5
// separators, 62 in all.
std::string table_line(const std::array<std::string, 6>& cells) {
    static constexpr std::array<std::size_t, 6> widths = {10, 22, 6, 6, 5, 8};
    static constexpr std::array<bool, 6> right = {false, false, false, true, true, true};
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ' ';
        out += pad(cells[i], widths[i], right[i]);
    }
    return out;
}

// The role arrives as a plain number, so a value outside the two named roles still has to give
// text.
std::string role_name(std::int32_t role) {
    if (role == meshtastic::Channel_Role::PRIMARY) return "PRIMARY";
    if (role == meshtastic::Channel_Role::SECONDARY) return "SECONDARY";
    return "?";
}

Status print_info(const ExecContext& context, const Frame& frame, const radio::RadioState& snapshot) {
    std::string long_name = "?", short_name = "?";
    // The names keep their "?" unless the radio has told its own number and that node is in the
    // list with a user.
    if (snapshot.my_info)
        if (const auto* self = find_node(snapshot.nodes, snapshot.my_info->my_node_num); self && self->user) {
            long_name = self->user->long_name;
            short_name = self->user->short_name;
        }
    did_line(context.output, fmt::format("Owner: {} ({})", long_name, short_name));

    // Each conversion is checked just before its own line is printed, so a failure here or below
    // ends the step with the earlier lines already shown.
    auto my_info = meshtastic::my_node_info_to_json_text(snapshot.my_info);
    if (!my_info) return fail(my_info.error());
    did_line(context.output, fmt::format("My info: {}", *my_info));
    auto metadata = meshtastic::device_metadata_to_json_text(snapshot.metadata);
    if (!metadata) return fail(metadata.error());
    did_line(context.output, fmt::format("Metadata: {}", *metadata));

    // From here on the values come from the frame's settings, not from the snapshot used above.
    const auto& lists = frame.settings;
    auto preferences = meshtastic::configs_to_json_text(lists.config);
    if (!preferences) return fail(preferences.error());
    did_line(context.output, fmt::format("Preferences: {}", *preferences));
    auto modules = meshtastic::module_configs_to_json_text(lists.module_config);
    if (!modules) return fail(modules.error());
    did_line(context.output, fmt::format("Module preferences: {}", *modules));

    did_line(context.output, "Channels:");
    for (const auto& channel : lists.channels) {
        // Disabled slots are left out, so the printed indexes can have gaps; they are the
        // channels' own indexes, not positions in the list.
        if (channel.role == meshtastic::Channel_Role::DISABLED) continue;
        std::string settings;
        if (channel.settings) meshtastic::channel_settings_to_json_text(*channel.settings, settings);
        else settings = "null";
        did_line(context.output, fmt::format("  Index {}: {} {}", channel.index, role_name(channel.role), settings));
    }
    did_line(context.output, fmt::format("Primary channel URL: {}",
                                         backup::channel_set_url(lists.channels, first_lora_config(lists.config), false)));
    return {};
}

// Works on a copy, because the snapshot's map is ordered by its key and cannot be sorted by time.
void print_nodes(const ExecContext& context, const radio::RadioState& snapshot) {
    did_line(context.output, nodes_header_line());
    auto entries = collect_node_entries(snapshot.nodes);
    sort_nodes_by_last_heard(entries);
    for (const auto& node : entries) did_line(context.output, nodes_row_line(node));
}

Status print_contact(const ExecContext& context, const ParsedArgs& args, const radio::RadioState& snapshot) {
    // An option without a value becomes empty text, which parse_node_id refuses as it has no
    // digits.
    auto num = parse_node_id(args.value("contact_qr").value_or(""));
    if (!num) return fail(num.error());
    const auto* node = find_node(snapshot.nodes, *num);
    // A node missing from the list and a listed node without a user both arrive here as an empty
    // optional and give the same error.
    auto user = contact_user_or_unknown(node ? node->user : std::nullopt, *num);
    if (!user) return fail(user.error());
    meshtastic::SharedContact contact;
    contact.node_num = *num;
    contact.user = std::move(*user);
    contact.should_ignore = args.contains("contact_ignore");
    contact.manually_verified = args.contains("contact_verified");
    const auto bytes = meshtastic::shared_contact_encode(contact);
    did_line(context.output,
             fmt::format("Contact URL: {}{}", mesh_commands::contact_link_prefix, base64url_encode(bytes)));
    return {};
}

// A dry run still reads the extras and builds the YAML, so it meets the same errors as a real one
// up to the write. The path "-", also the default, prints the YAML, in a dry run too.
asio::awaitable<Status> export_config(const ExecContext& context, const ParsedArgs& args, const Frame& frame,
                                      const radio::RadioState& snapshot) {
    if (frame.remote) co_return fail("Exporting another node's settings isn't supported (the CLI doesn't either)");
    const auto path = args.value("export_config").value_or("-");
    auto reading = read_extras(*context.session, std::nullopt);
    auto extras = co_await std::move(reading);
    const auto profile = backup::profile_from_snapshot(snapshot, extras.canned, extras.ringtone);
    auto yaml = backup::export_settings_yaml(profile);
    if (!yaml) co_return fail(yaml.error());
    if (path == "-") {
        did_line(context.output, *yaml);
        co_return Status{};
    }
    if (context.dry_run) {
        did_line(context.output, fmt::format("Would write the settings to {}", path));
        co_return Status{};
    }
    // Written whole through a sibling, so a failed write leaves an earlier file as it was.
    auto write = [path, text = std::move(*yaml)] {
        // The span points into the text held by the lambda itself, so it stays valid for the whole
        // call.
        return backup::replace_private_file(path, std::as_bytes(std::span(text.data(), text.size())));
    };
    // The lambda took over the YAML text, so yaml must not be read below; path was copied into it
    // because it is printed again after the write.
    auto written = co_await runtime::run_blocking(std::move(write));
    if (!written) co_return fail(written.error());
    did_line(context.output, fmt::format("Exported configuration to {}", path));
    co_return Status{};
}

}  // namespace

// The map's keys are dropped, so a row takes its ID from the node's own num.
std::vector<meshtastic::NodeInfo> collect_node_entries(const std::map<std::uint32_t, meshtastic::NodeInfo>& nodes) {
    std::vector<meshtastic::NodeInfo> out;
    out.reserve(nodes.size());
    for (const auto& [num, node] : nodes) out.push_back(node);
    return out;
}

// The strict comparison puts later times first and treats equal ones as ties. Times 50, 90, 50 for
// nodes 1, 2, 3 give the order 2, 1, 3.
void sort_nodes_by_last_heard(std::vector<meshtastic::NodeInfo>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const meshtastic::NodeInfo& a, const meshtastic::NodeInfo& b) { return a.last_heard > b.last_heard; });
}

// Returns a copy, so the result does not depend on the list staying alive.
std::optional<meshtastic::Config::LoRaConfig> first_lora_config(const std::vector<meshtastic::Config>& config) {
    for (const auto& section : config)
        if (const auto* lora = section.payload_variant.lora()) return *lora;
    return std::nullopt;
}

// The pointer leads into the map itself: it is null for an unknown number and must not outlive the
// map or the entry.
const meshtastic::NodeInfo* find_node(const std::map<std::uint32_t, meshtastic::NodeInfo>& nodes, std::uint32_t num) {
    auto it = nodes.find(num);
    return it == nodes.end() ? nullptr : &it->second;
}

Result<meshtastic::User> contact_user_or_unknown(const std::optional<meshtastic::User>& user, std::uint32_t num) {
    if (!user) return fail(fmt::format("Unknown node {}", node_id_text(num)));
    return *user;
}

std::string nodes_header_line() { return table_line({"ID", "User", "AKA", "SNR", "Hops", "Battery"}); }

// A value that is missing gives an empty cell, which table_line still pads, so later columns keep
// their place. An SNR of 0 is shown as blank, while 0 hops is printed, because hops_away is an
// optional.
std::string nodes_row_line(const meshtastic::NodeInfo& node) {
    std::string battery;
    if (node.device_metrics && node.device_metrics->battery_level) {
        const auto level = *node.device_metrics->battery_level;
        // 100 prints as "100%", 101 and above as "Powered".
        battery = level > 100 ? std::string("Powered") : fmt::format("{}%", level);
    }
    return table_line({node_id_text(node.num), node.user ? node.user->long_name : std::string(),
                       node.user ? node.user->short_name : std::string(),
                       node.snr != 0 ? fmt::format("{:.1f}", node.snr) : std::string(),
                       node.hops_away ? fmt::format("{}", *node.hops_away) : std::string(), battery});
}

std::string support_line() {
#if defined(__x86_64__)
    constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
    constexpr const char* arch = "aarch64";
#elif defined(__arm__)
    constexpr const char* arch = "arm";
#elif defined(__riscv)
    constexpr const char* arch = "riscv64";
#else
    constexpr const char* arch = "unknown";
#endif
    return fmt::format("Zorvi 0.1.0 on linux {}", arch);
}

// The arguments are references held across suspensions, so the caller's objects must live until
// the awaited result is back.
asio::awaitable<Status> run_information_steps(const ExecContext& context, const ParsedArgs& args, const Frame& frame,
                                              const radio::RadioState& snapshot) {
    if (args.contains("info"))
        if (auto done = print_info(context, frame, snapshot); !done) co_return done;
    if (auto done = print_settings(context, args, frame); !done) co_return done;
    if (args.contains("nodes")) print_nodes(context, snapshot);
    if (args.contains("qr") || args.contains("qr_all")) {
        // With both options given, one line is printed and --qr-all decides its kind.
        const bool all = args.contains("qr_all");
        did_line(context.output, fmt::format("{} channel URL: {}", all ? "All" : "Primary",
                                             backup::channel_set_url(snapshot.channels, first_lora_config(snapshot.config), all)));
    }
    if (args.contains("contact_qr"))
        if (auto done = print_contact(context, args, snapshot); !done) co_return done;
    if (args.contains("export_config")) {
        auto exporting = export_config(context, args, frame, snapshot);
        if (auto done = co_await std::move(exporting); !done) co_return done;
    }
    if (args.contains("support")) {
        did_line(context.output, support_line());
        if (snapshot.metadata) did_line(context.output, fmt::format("Firmware {}", snapshot.metadata->firmware_version));
    }
    co_return Status{};
}

}  // namespace zorvi::script
