/*
 * Checks how lists of settings changes and device actions become `meshtastic` command lines, and
 * how actions become admin payloads. Tables pair each input with the exact text expected, so a
 * change of order, quoting or option name shows up as a failure. The change cases compare against
 * the settings of a made-up radio, because the lines depend on what the node already has: which
 * slots are free, which members differ, what the owner is called. The last test hands finished
 * lines to real shells and reads the words back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "changes/change.hpp"
#include "commands/command_lines.hpp"
#include "commands/device_action.hpp"
#include "commands/shell_words.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::commands {
namespace {

using changes::Change;
using nlohmann::json;
namespace change = changes::change;
using Lines = std::vector<std::string>;

// Builds a channel as the radio would report it. Index 0 gets the one-byte key 1, which is `AQ==`
// in base64, so a case that passes `AQ==` for the primary channel leaves its key unchanged and
// expects no psk option. A precision of 0 leaves the module settings out altogether.
meshtastic::Channel channel(std::int32_t index, std::int32_t role, std::string name = {}, std::uint32_t precision = 0) {
    meshtastic::Channel c;
    c.index = index;
    c.role = role;
    meshtastic::ChannelSettings s;
    s.name = std::move(name);
    if (index == 0) s.psk = {1};
    if (precision) s.module_settings = meshtastic::ModuleSettings{precision, false};
    c.settings = s;
    return c;
}

// A radio with its primary channel, "Team" on 1 and "Spare" on 2, the rest off, an owner and
// its LoRa settings.
radio::NodeSettings radio_settings() {
    radio::NodeSettings s;
    auto& lora = s.config.emplace_back().payload_variant.set_lora();
    // These three are not zero or false, so the case that sends a LoRa section without them can
    // expect `hop_limit 0`, `tx_enabled false` and `use_preset false`.
    lora.use_preset = true;
    lora.hop_limit = 3;
    lora.tx_enabled = true;
    using R = meshtastic::Channel_Role;
    s.channels = {channel(0, R::PRIMARY, "", 13), channel(1, R::SECONDARY, "Team"), channel(2, R::SECONDARY, "Spare")};
    // Slots 3 to 7 are present but off, which makes 3 the first free slot. The channel cases below
    // depend on that number.
    for (std::int32_t i = 3; i < 8; ++i) s.channels.push_back(channel(i, R::DISABLED));
    meshtastic::User owner;
    owner.long_name = "Base";
    owner.short_name = "BS";
    s.owner = owner;
    return s;
}

json channel_json(std::int64_t index, const char* role, json settings = json::object()) {
    return {{"index", index}, {"role", role}, {"settings", std::move(settings)}};
}

constexpr std::uint32_t node = 0xa3f2c19e;

// Words made only of letters, digits and the punctuation in the first cases stay bare. Everything
// else goes in single quotes, where a shell expands nothing. A quote inside closes the string,
// adds an escaped quote and opens it again, so `it's` becomes `'it'\''s'`. An empty word needs
// quotes too, or it would vanish from the line.
TEST(ShellQuote, PlainWordsStayAndEverythingElseIsQuoted) {
    const std::pair<const char*, const char*> cases[] = {
        {"lora.region", "lora.region"},
        {"EU_868", "EU_868"},
        {"base64:AQ==", "base64:AQ=="},
        {"a,b:c/d+e=f@g-h", "a,b:c/d+e=f@g-h"},
        {"", "''"},
        {"a b", "'a b'"},
        {"Base camp", "'Base camp'"},
        {"it's", "'it'\\''s'"},
        {"é", "'é'"},
        {"!a3f2c19e", "'!a3f2c19e'"},
        {"$HOME", "'$HOME'"},
        {"a\nb", "'a\nb'"},
        {"*", "'*'"},
    };
    for (const auto& [word, quoted] : cases) EXPECT_EQ(shell_quote(word), quoted) << word;
    EXPECT_EQ(dest_suffix(std::nullopt), "");
    // The node number is padded to eight hex digits, and its `!` makes it a word that needs
    // quotes.
    EXPECT_EQ(dest_suffix(0xabcd), " --dest '!0000abcd'");
}

// The option is not always the action's name in another spelling: factoryResetConfig is plain
// `--factory-reset`, and only the device variant carries its target in the option.
TEST(ActionCli, OptionsAndDestination) {
    struct Case {
        std::optional<std::uint32_t> dest;
        const char* action;
        const char* line;
    };
    const Case cases[] = {
        {{}, "reboot", "meshtastic --reboot"},
        {node, "factoryResetConfig", "meshtastic --dest '!a3f2c19e' --factory-reset"},
        {{}, "setTime", "meshtastic --set-time"},
        {node, "enterDfu", "meshtastic --dest '!a3f2c19e' --enter-dfu"},
        {0xabcd, "shutdown", "meshtastic --dest '!0000abcd' --shutdown"},
        {{}, "factoryResetDevice", "meshtastic --factory-reset-device"},
        {{}, "resetNodeDb", "meshtastic --reset-nodedb"},
    };
    for (const auto& c : cases) {
        auto action = device_action_from_json(c.action);
        ASSERT_TRUE(action) << c.action;
        EXPECT_EQ(action_cli(c.dest, *action), c.line);
    }
    // Names are matched with their case, so `Reboot` is refused. Input that isn't a string is
    // named by its JSON type, and the accepted names follow in the order given here.
    const std::string variants =
        "one of `reboot`, `shutdown`, `factoryResetConfig`, `factoryResetDevice`, `resetNodeDb`, `setTime`, `enterDfu`";
    EXPECT_EQ(device_action_from_json("Reboot").error().message(), "unknown variant `Reboot`, expected " + variants);
    EXPECT_EQ(device_action_from_json(5).error().message(), "invalid type: integer `5`, expected " + variants);
    EXPECT_EQ(device_action_from_json(nullptr).error().message(), "invalid type: unit value, expected " + variants);
}

// Reboot and shutdown carry a delay of 5 seconds and the resets a plain 1 or true. The clock
// matters to setTime alone, so the other calls leave it at the epoch.
TEST(DeviceActionPayload, EachActionSetsItsOneMember) {
    using Clock = std::chrono::system_clock;
    auto payload = [](const char* name, Clock::time_point now = {}) {
        return device_action_payload(*device_action_from_json(name), now);
    };
    EXPECT_EQ(*payload("reboot").reboot_seconds(), 5);
    EXPECT_EQ(*payload("shutdown").shutdown_seconds(), 5);
    EXPECT_EQ(*payload("factoryResetConfig").factory_reset_config(), 1);
    EXPECT_EQ(*payload("factoryResetDevice").factory_reset_device(), 1);
    EXPECT_EQ(*payload("resetNodeDb").nodedb_reset(), true);
    EXPECT_EQ(*payload("enterDfu").enter_dfu_mode_request(), true);
    EXPECT_EQ(*payload("setTime", Clock::time_point(std::chrono::seconds(1767225600))).set_time_only(), 1767225600u);
    // A time before 1970 is held at 0 and does not wrap to a huge unsigned number.
    EXPECT_EQ(*payload("setTime", Clock::time_point(std::chrono::seconds(-5))).set_time_only(), 0u);
    // After 2106 the low 32 bits.
    EXPECT_EQ(*payload("setTime", Clock::time_point(std::chrono::seconds(0x100000005LL))).set_time_only(), 5u);
}

// Plain settings are gathered into one `--set` line at the front, even when an owner change stands
// between them. Channel removals follow the other channel lines, and `#` notes for values `--set`
// can't carry close the list. Names are turned to snake case, so `hopLimit` and `hop_limit` give
// the same option. Input without a command form, such as a number for long_name, gives no line.
TEST(CliLines, ChangeListsAsCommandLines) {
    struct Case {
        const char* name;
        // A list value is cleared with 0 before its items are set one by one: `[1, 2]` becomes 0,
        // 1, 2. Null becomes 0. A section is compared with what the node reported, so members left
        // out are reset; for a section never reported only the given members are written.
        std::vector<Change> changes;
        // An empty list means the changes come to nothing, as for a channel sent exactly as it is
        // or the removal of one that is already off.
        Lines lines;
        // Adds the `--dest` option to each line.
        bool remote = false;
        // Uses settings with nothing in them, as for a node that was never read. Owner lines then
        // carry an empty name.
        bool empty_settings = false;
    };
    const std::string psk = "c2VjcmV0IGtleSBvZiAzMiBieXRlcyBhYmNkZWZnaGk=";
    // With slots 0 to 2 in use, enabling 3 gives `--ch-add`, which carries the name. Enabling 5
    // needs `--ch-enable` with the index and a separate name, because 3 is still free below it.
    // Slots 3 and 4 in a row both use `--ch-add`, since the second counts the first as taken.
    // Removing 2 gives `--ch-del`, but removing 1 while 2 stays gives `--ch-disable`. Removing
    // both deletes 2 before 1. Removing and enabling the same slot comes down to its changed
    // members.
    const Case cases[] = {
        {"two lines",
         {change::Config{"lora", "hop_limit", 3}, change::Owner{"long_name", "Base station"},
          change::Config{"device", "role", "ROUTER"}},
         {"meshtastic --set lora.hop_limit 3 --set device.role ROUTER", "meshtastic --set-owner 'Base station'"}},
        {"camel case names", {change::Config{"lora", "hopLimit", 5}, change::Module{"cannedMessage", "sendBell", true}},
         {"meshtastic --set lora.hop_limit 5 --set canned_message.send_bell true"}},
        {"a list is cleared first",
         {change::Config{"lora", "ignore_incoming", json::array({1, 2})}},
         {"meshtastic --set lora.ignore_incoming 0 --set lora.ignore_incoming 1 --set lora.ignore_incoming 2"}},
        {"keys", {change::Config{"security", "adminKey", json::array({psk})}},
         {"meshtastic --set security.admin_key 0 --set security.admin_key base64:" + psk}},
        {"notes come last",
         {change::Config{"network", "ipv4Config", json{{"ip", 1}}}, change::Module{"neighborInfo", "broadcast_targets", json::array()},
          change::Ringtone{"beep"}, change::Config{"lora", "tx_power", 20}},
         {"meshtastic --set lora.tx_power 20", "meshtastic --set-ringtone beep",
          "# network.ipv4_config can't be set with --set; use --configure with a YAML file",
          "# neighbor_info.broadcast_targets can't be set with --set; use --configure with a YAML file"}},
        {"a section by member name, resetting what it leaves out",
         {change::ConfigSection{"lora", json{{"txPower", 17}, {"region", "US"}, {"x", json::object()}}}},
         {"meshtastic --set lora.hop_limit 0 --set lora.region US --set lora.tx_enabled false --set lora.tx_power 17 "
          "--set lora.use_preset false"}},
        {"a section the node never reported", {change::ModuleSection{"mqtt", json{{"enabled", true}}}},
         {"meshtastic --set mqtt.enabled true"}},
        {"values as words",
         {change::Config{"network", "wifi_ssid", "my net"}, change::Config{"power", "adc_multiplier_override", 0.5},
          change::Config{"x", "y", nullptr}, change::Config{"x", "z", json::array({json::array({1})})}},
         {"meshtastic --set network.wifi_ssid 'my net' --set power.adc_multiplier_override 0.5 --set x.y 0 --set x.z 0 "
          "--set x.z '[1]'"}},
        {"ham without an owner", {change::Owner{"is_licensed", true}}, {"meshtastic --set-ham ''"}, false, true},
        {"ham and back",
         {change::Owner{"isLicensed", true}, change::Owner{"is_licensed", false}, change::Owner{"shortName", "BS2"},
          change::Owner{"is_unmessagable", true}, change::Owner{"long_name", 5}, change::Owner{"role", "ROUTER"}},
         {"meshtastic --set-ham Base", "meshtastic --set-owner Base", "meshtastic --set-owner-short BS2",
          "meshtastic --set-is-unmessageable true"}},
        {"enabling a channel",
         {change::Channel{channel_json(3, "SECONDARY", {{"name", "Ops"}, {"psk", "AQ=="}})}},
         {"meshtastic --ch-add Ops", "meshtastic --ch-set psk base64:AQ== --ch-index 3"}},
        {"enabling a slot above a free one",
         {change::Channel{channel_json(5, "SECONDARY", {{"name", "Ops"}, {"psk", "AQ=="}})}},
         {"meshtastic --ch-enable --ch-index 5", "meshtastic --ch-set name Ops --ch-set psk base64:AQ== --ch-index 5"}},
        {"enabling two slots in a row",
         {change::Channel{channel_json(3, "SECONDARY", {{"name", "A"}})},
          change::Channel{channel_json(4, "SECONDARY", {{"name", "B"}})}},
         {"meshtastic --ch-add A", "meshtastic --ch-add B"}},
        {"a slot freed in the same list is still taken when the channel is added",
         {change::Channel{channel_json(2, "DISABLED")}, change::Channel{channel_json(3, "SECONDARY", {{"name", "A"}})}},
         {"meshtastic --ch-add A", "meshtastic --ch-disable --ch-index 2"}},
        {"changing a channel",
         {change::Channel{channel_json(1, "SECONDARY", {{"name", "Team B"}, {"uplinkEnabled", true}})}},
         {"meshtastic --ch-set name 'Team B' --ch-set uplink_enabled true --ch-index 1"}},
        {"only the precision",
         {change::Channel{channel_json(0, "PRIMARY", {{"psk", "AQ=="}, {"moduleSettings", {{"positionPrecision", 14}}}})}},
         {"meshtastic --ch-set module_settings.position_precision 14 --ch-index 0"}},
        {"a precision gone and a member removed",
         {change::Channel{channel_json(0, "PRIMARY")}},
         {"meshtastic --ch-set psk 0 --ch-set module_settings.position_precision 0 --ch-index 0"}},
        {"an unchanged channel", {change::Channel{channel_json(1, "SECONDARY", {{"name", "Team"}})}}, {}},
        {"disabling a channel", {change::Channel{channel_json(2, "DISABLED")}}, {"meshtastic --ch-del --ch-index 2"}},
        {"disabling an off or missing channel",
         {change::Channel{channel_json(5, "DISABLED")}, change::Channel{channel_json(9, "DISABLED")}}, {}},
        {"removals last, highest first",
         {change::Channel{channel_json(1, "DISABLED")}, change::Channel{channel_json(2, "DISABLED")},
          change::Channel{channel_json(0, "PRIMARY", {{"psk", "AQ=="}, {"name", "Main"}, {"moduleSettings", {{"positionPrecision", 13}}}})}},
         {"meshtastic --ch-set name Main --ch-index 0", "meshtastic --ch-del --ch-index 2",
          "meshtastic --ch-del --ch-index 1"}},
        {"a slot below a channel that stays is disabled",
         {change::Channel{channel_json(1, "DISABLED")}},
         {"meshtastic --ch-disable --ch-index 1"}},
        {"a channel removed and enabled again",
         {change::Channel{channel_json(2, "DISABLED")}, change::Channel{channel_json(2, "SECONDARY", {{"name", "Spare2"}})}},
         {"meshtastic --ch-set name Spare2 --ch-index 2"}},
        {"positions",
         {change::FixedPosition{52.0, -1.5, 12}, change::FixedPosition{52.25, 0.1, -3}, change::RemoveFixedPosition{}},
         {"meshtastic --setlat 52 --setlon -1.5 --setalt 12", "meshtastic --setlat 52.25 --setlon 0.1 --setalt -3",
          "meshtastic --remove-position"}},
        {"texts", {change::CannedMessages{"Hi|On my way"}, change::Ringtone{"it's"}},
         {"meshtastic --set-canned-message 'Hi|On my way'", "meshtastic --set-ringtone 'it'\\''s'"}},
        {"a remote node never read",
         {change::Config{"lora", "hop_limit", 3},
          change::Channel{channel_json(1, "SECONDARY", {{"name", "Ops"}, {"psk", "AQ=="}, {"downlinkEnabled", true}})},
          change::Owner{"is_licensed", false}},
         {"meshtastic --dest '!a3f2c19e' --set lora.hop_limit 3", "meshtastic --dest '!a3f2c19e' --ch-add Ops",
          "meshtastic --dest '!a3f2c19e' --ch-set psk base64:AQ== --ch-set downlink_enabled true --ch-index 1",
          "meshtastic --dest '!a3f2c19e' --set-owner ''"},
         true, true},
        {"a remote node's channel without settings",
         {change::Channel{json{{"index", 4}, {"role", "SECONDARY"}}}},
         {"meshtastic --dest '!a3f2c19e' --ch-enable --ch-index 4"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = c.empty_settings ? radio::NodeSettings{} : radio_settings();
        EXPECT_EQ(cli_lines_for_changes(c.changes, settings, c.remote, node), c.lines);
    }
    // The destination plays no part for the connected radio.
    EXPECT_EQ(cli_lines_for_changes({change::RemoveFixedPosition{}}, {}, false, node), Lines{"meshtastic --remove-position"});
}

// Runs `script` in a shell and gives what it printed.
std::string shell_output(const std::string& shell, const std::filesystem::path& script) {
    std::string command;
    // Interactive mode matters here because it turns on history expansion, which would rewrite an
    // unquoted `!`. HOME, HISTFILE and the two `--no` options keep the user's start files and
    // history out of the run. Prompts go to standard error, which is dropped. For `sh` the script
    // arrives as one argument instead; the outer shell does not expand the substituted text again.
    if (shell == "bash -i") command = "HOME=" + script.parent_path().string() +
                                      " HISTFILE=/dev/null bash --norc --noprofile -i < " + script.string() + " 2>/dev/null";
    else command = "sh -c \"$(cat " + script.string() + ")\" 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // The empty result can't match the expected words, so a shell that didn't start fails the
    // comparison.
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Pasted into an interactive bash or run by sh, each line hands the tool exactly its words.
TEST(CliLines, ShellsReadBackTheIntendedWords) {
    test_support::TempDir dir;
    // Each text is one a shell could change: history marks, a quote, non-ASCII letters, a line
    // break, an empty word, expansions and operators, and a leading dash. All must come back as
    // one unchanged word.
    const std::vector<std::string> texts = {"Base station", "it's", "!bang", "a!!b", "é and ü", "two\nlines", "",
                                            "$HOME `id` \\ \" ; | & * ? ~ # ( ) < >", "-dash"};
    for (const auto& shell : {"bash -i", "sh"}) {
        for (const auto& text : texts) {
            SCOPED_TRACE(std::string(shell) + ": " + text);
            struct Row {
                Change change;
                // The arguments expected after the tool's name, unquoted.
                std::vector<std::string> words;
            };
            // One row for each way text gets into a line. The private key gains a `base64:`
            // prefix, while the Wi-Fi password goes through as it is.
            const Row rows[] = {
                {change::Owner{"long_name", text}, {"--dest", "!a3f2c19e", "--set-owner", text}},
                {change::CannedMessages{text}, {"--dest", "!a3f2c19e", "--set-canned-message", text}},
                {change::Config{"network", "wifi_psk", text}, {"--dest", "!a3f2c19e", "--set", "network.wifi_psk", text}},
                {change::Config{"security", "private_key", text},
                 {"--dest", "!a3f2c19e", "--set", "security.private_key", "base64:" + text}},
                {change::Channel{channel_json(1, "SECONDARY", {{"name", text}})}, {"--dest", "!a3f2c19e", "--ch-add", text}},
            };
            for (const auto& row : rows) {
                // Empty settings keep each change to a single line; the channel, for one, becomes
                // a `--ch-add` that already holds the name.
                const auto lines = cli_lines_for_changes({row.change}, {}, true, node);
                ASSERT_EQ(lines.size(), 1u);
                const auto script = dir.path() / "line.sh";
                // A shell function takes the place of the real tool and prints each argument in
                // brackets, so a split, joined or lost word is visible: an empty argument shows as
                // `[]`. The temporary stream closes at the end of the statement, which puts the
                // whole script on disk before a shell reads it.
                std::ofstream(script) << "meshtastic() { for w in \"$@\"; do printf '[%s]' \"$w\"; done; printf '\\n'; }\n"
                                      << lines[0] << "\n";
                std::string expected;
                for (const auto& w : row.words) expected += "[" + w + "]";
                // The added line break is the one the function prints after its last word.
                EXPECT_EQ(shell_output(shell, script), expected + "\n") << lines[0];
            }
        }
    }
}

}  // namespace
}  // namespace zorvi::commands
