/*
 * Checks the way from a device profile to the list of changes, and the command lines, that make a
 * node match it. The first tests build a profile and the node's settings by hand, run
 * restore_changes on them and compare the result as JSON text with a written-out list, so the
 * order of the changes counts as well as their content. Later ones start from a file: they write,
 * encrypt or export it, import it again and plan from what comes out. Tests that need Python's
 * yaml module or the age tool report through ZORVI_MISSING when it isn't there.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "backup/age.hpp"
#include "backup/channel_link.hpp"
#include "backup/profile.hpp"
#include "backup/restore_plan.hpp"
#include "backup/settings_import.hpp"
#include "backup/tools.hpp"
#include "changes/node_settings.hpp"
#include "commands/command_lines.hpp"
#include "meshtastic/json.hpp"
#include "session/harness.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::backup {
namespace {

using meshtastic::Channel;
using meshtastic::ChannelSettings;
using meshtastic::DeviceProfile;
using nlohmann::json;
namespace change = changes::change;
using changes::Change;

// Settings with the one-byte key {1}, so two of them differ only when their names do. In JSON the
// key shows up as "AQ==", the base64 form of that byte.
ChannelSettings named(const std::string& name) {
    ChannelSettings s;
    s.name = name;
    s.psk = {1};
    return s;
}

// The result is dereferenced unchecked, so this needs settings that are known to convert, like
// those from named().
json settings_json(const ChannelSettings& s) { return *meshtastic::channel_settings_to_json(s); }

// Eight slots; the listed ones enabled ("ch" and the index), slot 0 as the primary.
radio::NodeSettings radio_with(std::initializer_list<int> enabled) {
    radio::NodeSettings out;
    for (int i = 0; i < 8; ++i) {
        // A slot that isn't listed stays in the vector, with no settings and the role DISABLED, so
        // there are eight entries whatever the list holds. {0, 2} gives PRIMARY, DISABLED,
        // SECONDARY and five more DISABLED.
        const bool on = std::find(enabled.begin(), enabled.end(), i) != enabled.end();
        out.channels.push_back({i, on ? std::optional(named("ch" + std::to_string(i))) : std::nullopt,
                                on ? (i == 0 ? Channel::Role::PRIMARY : Channel::Role::SECONDARY) : Channel::Role::DISABLED});
    }
    return out;
}

// The position in the list becomes the channel index, and the first entry is the primary. No LoRa
// config is passed, so a profile with such a link proposes channels alone.
std::string link_of(const std::vector<ChannelSettings>& settings) {
    std::vector<Channel> channels;
    for (std::size_t i = 0; i < settings.size(); ++i)
        channels.push_back({static_cast<std::int32_t>(i), settings[i], i == 0 ? Channel::Role::PRIMARY : Channel::Role::SECONDARY});
    return channel_set_url(channels, std::nullopt, true);
}

// The role follows from the index alone, as in link_of: 0 is PRIMARY and anything else SECONDARY.
Change set_channel(int index, const ChannelSettings& s) {
    return change::Channel{{{"index", index}, {"role", index == 0 ? "PRIMARY" : "SECONDARY"}, {"settings", settings_json(s)}}};
}
// Has no "settings" member at all. An empty one would print differently and fail the comparison by
// text.
Change disable_channel(int index) { return change::Channel{{{"index", index}, {"role", "DISABLED"}}}; }

// set_lora() selects that member of the variant and returns a reference to it, so the section and
// its region are set in one step. Region 3 reads "EU_868" in the expected changes.
meshtastic::Config lora(std::int32_t region) {
    meshtastic::Config c;
    c.payload_variant.set_lora().region = region;
    return c;
}

// Uses EXPECT because googletest allows ASSERT only in functions that return void. After a failed
// plan the caller goes on with an empty list, so rows that expect no change rely on this EXPECT to
// notice the failure.
std::vector<Change> planned(const DeviceProfile& p, const radio::NodeSettings& current) {
    auto changes = restore_changes(p, current);
    EXPECT_TRUE(changes) << changes.error().message();
    return changes.value_or(std::vector<Change>{});
}

TEST(RestoreChanges, ProposesWhatMakesTheNodeMatch) {
    DeviceProfile fixed;
    fixed.config.emplace().position.emplace().fixed_position = true;
    fixed.fixed_position.emplace();
    // Coordinates are whole numbers in units of 1e-7 degree: 475000000 / 10^7 = 47.5 and 82500000
    // / 10^7 = 8.25, the degrees that fixed_change carries. The altitude goes over as it is.
    fixed.fixed_position->latitude_i = 475000000;
    fixed.fixed_position->longitude_i = 82500000;
    fixed.fixed_position->altitude = 410;
    // Two variants that keep the coordinates but lack the switch: one has it off, the other has no
    // position section. Neither may propose the position, since coordinates alone don't ask for a
    // fixed one.
    auto not_fixed = fixed;
    not_fixed.config->position->fixed_position = false;
    auto no_position_section = fixed;
    no_position_section.config->position.reset();
    const Change fixed_change = change::FixedPosition{47.5, 8.25, 410};
    // Each member a file gives is one field change, merged onto the node's section.
    const Change position_section = change::Config{"position", "fixed_position", true};

    DeviceProfile two_channels;
    two_channels.channel_url = link_of({named("X"), named("Y")});

    // The link lists the enabled channels without their slot numbers, so "ch2" comes back at
    // position 1. Planned against the very radio it came from, that sets slot 1 to "ch2" and
    // disables slot 2, while slot 0 stays as it is.
    auto gapped = radio_with({0, 2});
    DeviceProfile from_gapped;
    from_gapped.channel_url = channel_set_url(gapped.channels, std::nullopt, true);

    // Ten channels for eight slots: the plan ends at index 7, and "c8" and "c9" lead to no change.
    std::vector<ChannelSettings> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(named("c" + std::to_string(i)));
    DeviceProfile many;
    many.channel_url = link_of(ten);
    std::vector<Change> first_eight;
    for (int i = 0; i < 8; ++i) first_eight.push_back(set_channel(i, ten[i]));

    // Holds something of each kind to pin down the order of the plan: owner fields, channels,
    // config, module config, canned messages, ringtone. It also holds members that must give no
    // change: the empty device and telemetry sections, the config's version and is_licensed.
    DeviceProfile everything;
    everything.long_name = "Base";
    everything.short_name = "B";
    // False is a change when the node has no owner to compare with, but not when its owner leaves
    // the flag unset, as in same_radio.
    everything.is_unmessagable = false;
    everything.channel_url = link_of({named("X"), named("Y")});
    everything.config.emplace().device.emplace();
    everything.config->lora.emplace().region = 3;
    everything.config->version = 7;
    everything.module_config.emplace().mqtt.emplace().enabled = true;
    everything.module_config->telemetry.emplace();
    everything.canned_messages = "a|b";
    everything.ringtone = "beep";
    everything.is_licensed = true;
    const std::vector<Change> everything_changes = {
        change::Owner{"long_name", "Base"},
        change::Owner{"short_name", "B"},
        change::Owner{"is_unmessagable", false},
        set_channel(0, named("X")),
        set_channel(1, named("Y")),
        change::Config{"lora", "region", "EU_868"},
        change::Module{"mqtt", "enabled", true},
        change::CannedMessages{"a|b"},
        change::Ringtone{"beep"},
    };

    // A node that already has what `matching` asks for. Both texts are still proposed against it,
    // because restore_changes doesn't compare them; drop_unchanged_texts does that in a step of
    // its own.
    auto same_radio = radio_with({0, 1});
    same_radio.owner.emplace();
    same_radio.owner->long_name = "Base";
    same_radio.owner->short_name = "B";
    same_radio.config = {lora(3)};
    {
        meshtastic::Config device;
        device.payload_variant.set_device();
        same_radio.config.push_back(device);
        // The telemetry section is left out on purpose: the profile's section holds no values, so
        // its absence here must not turn into a change.
        meshtastic::ModuleConfig mqtt;
        mqtt.payload_variant.set_mqtt().enabled = true;
        same_radio.module_config = {mqtt};
    }
    // "ch0" and "ch1" are the names radio_with gives to its slots, so this link equals the node's
    // channels and drops out of the plan.
    auto matching = everything;
    matching.channel_url = link_of({named("ch0"), named("ch1")});
    auto other_region = same_radio;
    // Index 0 is the lora section because it was put in first. The region is then the one
    // difference from same_radio, and the row expects one more change than the unchanged radio
    // does.
    other_region.config[0] = lora(1);

    struct Row {
        const char* name;
        DeviceProfile profile;
        // Left as {} it stands for no radio: no slot is known to be in use, so none is disabled.
        radio::NodeSettings current;
        std::vector<Change> expected;
    };
    // Slots are set in rising order and the leftover ones disabled in falling order, here 3 before
    // 2. Slots 4 to 7 are off already and give no change, nor does a slot whose settings equal
    // those in the link.
    const Row rows[] = {
        {"a 2-channel link against channels 0 to 3", two_channels, radio_with({0, 1, 2, 3}),
         {set_channel(0, named("X")), set_channel(1, named("Y")), disable_channel(3), disable_channel(2)}},
        {"the same link where channel 0 matches", [&] {
             DeviceProfile p;
             p.channel_url = link_of({named("ch0"), named("Y")});
             return p;
         }(),
         radio_with({0, 1, 2, 3}), {set_channel(1, named("Y")), disable_channel(3), disable_channel(2)}},
        {"a link from channels 0 and 2, placed by position", from_gapped, gapped,
         {set_channel(1, named("ch2")), disable_channel(2)}},
        {"more than 8 link channels", many, {}, first_eight},
        {"no radio: every candidate, no disabling", everything, {}, everything_changes},
        {"an unchanged radio", matching, same_radio, {change::CannedMessages{"a|b"}, change::Ringtone{"beep"}}},
        {"another region", matching, other_region,
         {change::Config{"lora", "region", "EU_868"}, change::CannedMessages{"a|b"}, change::Ringtone{"beep"}}},
        {"a fixed position on", fixed, {}, {position_section, fixed_change}},
        {"a fixed position on, the radio alike", fixed, [&] {
             // The switch is already on, so the section change drops out, but the coordinates are
             // proposed all the same.
             radio::NodeSettings s;
             meshtastic::Config c;
             c.payload_variant.set_position().fixed_position = true;
             s.config = {c};
             return s;
         }(),
         {fixed_change}},
        // A section that gives nothing leaves the node's as it is.
        {"a fixed position off", not_fixed, {}, {}},
        {"a fixed position without a position section", no_position_section, {}, {}},
        {"a link without channels", [] {
             // A link without channels must neither fail the plan nor count as a wish to disable
             // everything: channels 0 and 1 stay and the name is the one change.
             DeviceProfile p;
             p.long_name = "Base";
             p.channel_url = link_of({});
             return p;
         }(),
         radio_with({0, 1}), {change::Owner{"long_name", "Base"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(changes::changes_to_json_text(planned(row.profile, row.current)), changes::changes_to_json_text(row.expected));
    }
}

// Follows the falling order through to the printed commands. The meshtastic tool moves later
// channels down when it deletes one, so deleting 2 first would turn channel 3 into 2, and the
// second command would miss it.
TEST(RestoreChanges, RemovalsPrintHighestFirst) {
    DeviceProfile p;
    p.channel_url = link_of({named("X"), named("Y")});
    const auto current = radio_with({0, 1, 2, 3});
    const auto lines = commands::cli_lines_for_changes(planned(p, current), current, false, std::nullopt);
    // Has to stop the test here, since lines.end() - 2 below needs two lines to exist.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"meshtastic --ch-del --ch-index 3", "meshtastic --ch-del --ch-index 2"}));
}

// The same node settings gain an owner step by step, and the number of changes goes from 3 to 1 to
// 2.
TEST(RestoreChanges, ComparesTheOwnerFieldByField) {
    DeviceProfile p;
    p.long_name = "Base";
    p.short_name = "B";
    p.is_unmessagable = false;
    radio::NodeSettings current;
    EXPECT_EQ(planned(p, current).size(), 3u) << "no owner: all three are changes";
    current.owner.emplace();
    current.owner->long_name = "Base";
    // Differs from the profile's "B" in case alone, so names must be compared with their case.
    current.owner->short_name = "b";
    EXPECT_EQ(changes::changes_to_json_text(planned(p, current)),
              changes::changes_to_json_text({change::Owner{"short_name", "B"}}))
        << "an unset flag counts as false";
    // Now the profile's false is a change too, beside the short name that still differs: two.
    current.owner->is_unmessagable = true;
    EXPECT_EQ(planned(p, current).size(), 2u);
}

TEST(RestoreChanges, AnUnreadableLinkFailsTheWhole) {
    DeviceProfile p;
    p.long_name = "Base";
    // "!" isn't in the base64 alphabet, so the part after # can't be decoded. The long name alone
    // would make a plan, but the caller gets the error and no partial list.
    p.channel_url = "https://example.org/e/#!!!";
    auto changes = restore_changes(p, {});
    ASSERT_FALSE(changes);
    EXPECT_EQ(changes.error().message(), channel_link_unreadable);
}

// The == of nlohmann::json compares numbers across types, so there 1 equals 1.0. exactly_equal
// must keep whole and floating numbers apart, yet treat a signed and an unsigned 1 as the same.
TEST(RestoreChanges, EqualityIsExact) {
    struct Row {
        json a, b;
        bool equal;
    };
    // 18446744073709551615 is 2^64 - 1, the bits of -1 read as unsigned. A comparison that just
    // casts one side would call the two equal.
    const Row rows[] = {
        {1, 1.0, false},
        {1, 1u, true},
        {-1, -1, true},
        {-1, 18446744073709551615u, false},
        {2.5, 2.5, true},
        {json::array({1}), json::array({1.0}), false},
        {json{{"a", 1}}, json{{"a", 1}, {"b", 2}}, false},
        {json{{"a", "x"}}, json{{"a", "x"}}, true},
        {"1", 1, false},
        {nullptr, json::object(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.a.dump() + " " + row.b.dump());
        // Asked both ways round, since a check that walks the members of one side alone would miss
        // the extra "b" when it starts from {"a": 1}.
        EXPECT_EQ(commands::exactly_equal(row.a, row.b), row.equal);
        EXPECT_EQ(commands::exactly_equal(row.b, row.a), row.equal);
    }
}

TEST(RestorePlan, DropsTextsEqualToTheNodes) {
    std::vector<Change> changes = {change::CannedMessages{"a|b"}, change::Ringtone{""}, change::Owner{"long_name", "x"}};
    // The second argument holds the node's canned messages and then its ringtone. "a|b" is equal
    // and goes; the empty ringtone differs from "beep" and stays, as does the owner change, which
    // is no text of this kind.
    drop_unchanged_texts(changes, {"a|b", "beep"});
    EXPECT_EQ(changes::changes_to_json_text(changes),
              changes::changes_to_json_text({change::Ringtone{""}, change::Owner{"long_name", "x"}}));
    // Works on what the first call left, since the list is edited in place. The empty ringtone now
    // equals the node's and goes, which leaves the owner change.
    drop_unchanged_texts(changes, {"", ""});
    EXPECT_EQ(changes.size(), 1u) << "a text the node did not return counts as empty";
}

TEST(RestorePlan, CommandLines) {
    struct Row {
        std::filesystem::path path;
        // Printed as "!" and eight hex digits, in quotes because shells may treat "!" specially.
        // Without a value the --dest option is left out.
        std::optional<std::uint32_t> dest;
        std::vector<std::string> lines;
    };
    // The commands name the file without its directory. A name ending in ".age" gets a decrypting
    // line first and loses the ending in both lines; "x.AGE" doesn't, since case counts. A path
    // that ends in "/" or ".." has no usable name and gives ''. The lone byte \xe9 isn't valid
    // UTF-8 and is printed as U+FFFD, the bytes EF BF BD.
    const Row rows[] = {
        {"/home/u/backups/backup.yaml.age", 0x1234abcd,
         {"age -d -o backup.yaml backup.yaml.age", "meshtastic --dest '!1234abcd' --configure backup.yaml"}},
        {"/tmp/my backup.yaml", std::nullopt, {"meshtastic --configure 'my backup.yaml'"}},
        {"x.AGE", std::nullopt, {"meshtastic --configure x.AGE"}},
        {"/tmp/", std::nullopt, {"meshtastic --configure ''"}},
        {"/tmp/..", std::nullopt, {"meshtastic --configure ''"}},
        {"/tmp/caf\xe9.yaml", std::nullopt, {"meshtastic --configure 'caf\xef\xbf\xbd.yaml'"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.string());
        EXPECT_EQ(restore_cli_lines(row.path, row.dest), row.lines);
    }
}

TEST(RestorePlan, MembersInOrder) {
    DeviceProfile p;
    std::vector<ChannelSettings> ten(10, named("c"));
    p.channel_url = link_of(ten);
    p.config.emplace().lora = meshtastic::Config::LoRaConfig{};
    p.config->lora->hop_limit = 5;
    p.module_config.emplace().mqtt.emplace().enabled = true;
    auto changes = planned(p, {});
    const auto plan = restore_plan_json(p, changes, "/x/settings.yaml", std::nullopt);
    // Compared as text because the order of the members is part of what is tested. Config sections
    // come before module sections.
    EXPECT_TRUE(plan.dump().starts_with(R"({"owner":null,"channels":10,"sections":["lora","mqtt"],"changes":[)")) << plan.dump();
    // Eight channel changes, since the slots end at 7, plus hop_limit and mqtt.enabled. The 10
    // under "channels" is another count, the channels in the link.
    EXPECT_EQ(plan["changes"].size(), 10u);
    EXPECT_TRUE(plan["changes"][0].dump().starts_with(R"({"kind":"channel")"));
    EXPECT_EQ(plan["cli"], nlohmann::ordered_json::array({"meshtastic --configure settings.yaml"}));

    // An empty profile still gives each member, as null, 0 or an empty list, and a command line.
    const auto empty = restore_plan_json({}, {}, "/x/empty.bin", std::nullopt);
    EXPECT_EQ(empty.dump(), R"({"owner":null,"channels":0,"sections":[],"changes":[],"cli":["meshtastic --configure empty.bin"]})");
}

TEST(ReadBackup, WithoutARadioPlansAgainstNothing) {
    test_support::TempDir dir;
    const auto path = dir / "backup.yaml.age";
    testing::write_file(dir / "plain.yaml", "# c\nowner: Base\ncanned_messages: a|b\nchannel_url: " +
                                                link_of({named("X")}) + "\n");
    std::ifstream plain(dir / "plain.yaml", std::ios::binary);
    const std::string yaml((std::istreambuf_iterator<char>(plain)), {});
    AgeOptions quick;
    // The work factor is the base-2 logarithm of scrypt's cost, so 10 means 2^10 = 1024 and keeps
    // the encryption quick.
    quick.work_factor = 10;
    auto sealed = age_encrypt(std::as_bytes(std::span(yaml.data(), yaml.size())), "pw", quick);
    ASSERT_TRUE(sealed);
    testing::write_file(path, std::string(reinterpret_cast<const char*>(sealed->data()), sealed->size()));

    // Nothing is connected to this radio, so there are no node settings to compare with and each
    // setting the file gives is proposed.
    radio::Radio radio;
    auto plan = session::test::run(read_backup(radio, path, "pw", 0x1234abcd));
    ASSERT_TRUE(plan) << plan.error().message();
    // Parsing and dumping the literal again as ordered_json removes its blanks but keeps the order
    // of its members, so that order is checked too.
    EXPECT_EQ(plan->dump(), nlohmann::ordered_json::parse(R"({"owner": "Base", "channels": 1, "sections": [],
        "changes": [{"kind": "owner", "field": "long_name", "value": "Base"},
                    {"kind": "channel", "channel": {"index": 0, "role": "PRIMARY", "settings": {"name": "X", "psk": "AQ=="}}},
                    {"kind": "cannedMessages", "value": "a|b"}],
        "cli": ["age -d -o backup.yaml backup.yaml.age", "meshtastic --dest '!1234abcd' --configure backup.yaml"]})")
                               .dump());

    // The same encrypted file without a passphrase gets an error of its own, which tells the
    // caller to ask for one.
    auto locked = session::test::run(read_backup(radio, path, std::nullopt, std::nullopt));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), backup_needs_passphrase);
}

TEST(ReadBackup, FilesThatCannotBeRead) {
    test_support::TempDir dir;
    const auto big = dir / "big.yaml";
    // resize_file needs a file that exists, so an empty one is created first.
    std::ofstream(big).close();
    std::filesystem::resize_file(big, settings_file_limit + 1);  // sparse: no disk used
    const auto limit = dir / "limit.bin";
    std::ofstream(limit).close();
    // Exactly at the limit still reads, while one byte more is refused above. The two files
    // together fix both sides of the bound.
    std::filesystem::resize_file(limit, settings_file_limit);

    EXPECT_EQ(read_settings_file(big).error().message(), "Couldn't read the file: it's larger than 16 MiB");
    EXPECT_EQ(read_settings_file(dir / "none").error().message(), "Couldn't read the file: No such file or directory");
    EXPECT_EQ(read_settings_file(dir.path()).error().message(), "Couldn't read the file: Is a directory");
    auto whole = read_settings_file(limit);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), settings_file_limit);
}

// A configure document of a radio's worth of settings, with names a YAML 1.1 reader would retype
// when written bare.
DeviceProfile sample_profile() {
    radio::RadioState s;
    // Must be the key used for s.nodes below, since that entry is meant to be the node's own.
    s.my_info.emplace().my_node_num = 7;
    auto& user = s.nodes[7].user.emplace();
    // Written bare, "on" would be read as true and "1:30" as the base-60 number 1 * 60 + 30 = 90.
    user.long_name = "on";
    user.short_name = "1:30";
    s.channels = radio_with({0, 2}).channels;
    s.config = {lora(3)};
    meshtastic::Config security;
    security.payload_variant.set_security().public_key = meshtastic::Bytes(32, 7);
    s.config.push_back(security);
    meshtastic::Config position;
    position.payload_variant.set_position().fixed_position = true;
    s.config.push_back(position);
    s.nodes[7].position.emplace().latitude_i = 475000000;
    s.nodes[7].position->longitude_i = -82500000;
    meshtastic::ModuleConfig mqtt;
    // Written bare, this would be read as the number 16.
    mqtt.payload_variant.set_mqtt().address = "0x10";
    s.module_config = {mqtt};
    // "true" is a text here too, and would come back as a boolean if written without quotes.
    return profile_from_snapshot(s, "yes|no", "true");
}

// Imports a file and plans from it in one step. A failed import is reported here and returns "",
// which is no list of changes, so a comparison with a real plan fails as well.
std::string plan_text(const std::string& file, std::optional<std::string> passphrase, const radio::NodeSettings& current) {
    auto profile = import_settings_file(std::as_bytes(std::span(file.data(), file.size())), passphrase);
    EXPECT_TRUE(profile) << profile.error().message();
    if (!profile) return "";
    return changes::changes_to_json_text(planned(*profile, current));
}

TEST(ReadBackup, APythonWrittenConfigurePlansLikeOurs) {
    if (!testing::output_of(std::string(testing::python) + " -c 'import yaml'"))
        ZORVI_MISSING(testing::python << " with its yaml module (python3-yaml) is not installed");
    const auto profile = sample_profile();
    auto ours = export_settings_yaml(profile);
    ASSERT_TRUE(ours);
    // The profile was made from slots 0 and 2, so its link has "ch0" and "ch2" in slots 0 and 1.
    // Against 0, 1 and 3 the plan both sets a channel (slot 1) and disables one (slot 3).
    const auto current = radio_with({0, 1, 3});
    const auto expected = plan_text(*ours, std::nullopt, current);
    // Guards the comparison below: two plans that had both lost the name "on" would still be
    // equal.
    ASSERT_NE(expected.find("\"long_name\",\"value\":\"on\""), std::string::npos) << expected;

    test_support::TempDir dir;
    // JSON keeps the text "on" apart from true, so Python receives the right types and has to do
    // its own quoting when it writes YAML.
    testing::write_file(dir / "doc.json", settings_document(profile)->dump());
    // False makes PyYAML write block style throughout; None puts the innermost lists and maps on
    // one line in brackets. Both layouts must give the same plan.
    for (const char* flow : {"False", "None"}) {
        SCOPED_TRACE(flow);
        auto theirs = testing::output_of(
            std::string(testing::python) + " -c \"import json,sys,yaml; sys.stdout.write(yaml.safe_dump(json.load(open(sys.argv[1])), default_flow_style=" +
            flow + "))\" " + testing::quoted_path(dir / "doc.json"));
        ASSERT_TRUE(theirs);
        EXPECT_NE(theirs->find("'on'"), std::string::npos) << *theirs;
        EXPECT_EQ(plan_text(*theirs, std::nullopt, current), expected) << *theirs;
    }
}

TEST(ReadBackup, AFileTheAgeToolEncryptedPlansLikeThePlainOne) {
    if (!testing::executable("/usr/bin/age")) ZORVI_MISSING("the age tool (Debian package age) is not installed");
    auto yaml = export_settings_yaml(sample_profile());
    ASSERT_TRUE(yaml);
    test_support::TempDir dir;
    testing::write_file(dir / "in.yaml", *yaml);
    // The age tool asks for a passphrase on the terminal and doesn't take it as an argument, so it
    // runs through this helper, which gets the passphrase first and then the command.
    const std::string helper = std::string(ZORVI_BACKUP_TESTS) + "/age_tty.py";
    ASSERT_TRUE(testing::output_of(std::string(testing::python) + " " + testing::quoted_path(helper) + " 'sea otter' age -p -o " +
                                   testing::quoted_path(dir / "in.yaml.age") + " " + testing::quoted_path(dir / "in.yaml")));
    std::ifstream in(dir / "in.yaml.age", std::ios::binary);
    const std::string sealed((std::istreambuf_iterator<char>(in)), {});
    const auto current = radio_with({0, 1});
    EXPECT_EQ(plan_text(sealed, "sea otter", current), plan_text(*yaml, std::nullopt, current));
    // The same bytes were read with the right passphrase just before, so the passphrase is the one
    // thing that can cause this error.
    auto wrong = import_settings_file(std::as_bytes(std::span(sealed.data(), sealed.size())), "sea lion");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), backup_wrong_passphrase);
}

}  // namespace
}  // namespace zorvi::backup
