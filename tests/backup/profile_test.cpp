/*
 * Tests how a radio's state becomes a settings profile and how that profile is written as JSON,
 * YAML and protobuf bytes. Each case builds a RadioState, by hand or from a simulated radio, and
 * passes it through profile_from_snapshot. The profile then goes to settings_document,
 * export_settings_yaml or profile_bytes. Profile and document are checked apart because the
 * document leaves out things the profile still holds, such as empty sections. Python's YAML reader
 * and libprotobuf serve as independent readers of the output.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "meshtastic/clientonly.pb.h"

#include "backup/channel_link.hpp"
#include "backup/profile.hpp"
#include "backup/tools.hpp"
#include "session/harness.hpp"
#include "session/supervisor.hpp"
#include "simulated_radio.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::backup {
namespace {

using namespace std::chrono_literals;
using meshtastic::Config;
using meshtastic::ModuleConfig;
using nlohmann::json;

constexpr std::uint32_t own = 0x0a1b2c3d;

// The smallest state that gives a profile an owner and a channel link. The node number in my_info
// has to match the key in nodes, since the owner's names are found through it; the rows change
// this state one aspect at a time.
radio::RadioState radio_with_owner() {
    radio::RadioState s;
    s.my_info.emplace().my_node_num = own;
    auto& node = s.nodes[own];
    node.num = own;
    auto& user = node.user.emplace();
    user.long_name = "Base camp";
    user.short_name = "BC";
    s.channels.push_back({0, meshtastic::ChannelSettings{}, meshtastic::Channel::Role::PRIMARY});
    return s;
}

// Takes a plain number, so tests can also pass a region that has no name, such as 99.
Config lora_section(std::int32_t region) {
    Config c;
    c.payload_variant.set_lora().region = region;
    return c;
}

// Only turns the setting on. The coordinates are kept with the node, so a test that wants a
// location has to set both.
Config fixed_position_section() {
    Config c;
    c.payload_variant.set_position().fixed_position = true;
    return c;
}

// On failure this returns a null value, on which contains() answers false. The EXPECT is therefore
// what fails a test that only checks for absent keys.
json document(const meshtastic::DeviceProfile& p) {
    auto doc = settings_document(p);
    EXPECT_TRUE(doc) << doc.error().message();
    return doc.value_or(json());
}

// Reads in binary mode, so line ends are compared as they are. A file that can't be opened gives
// an empty string, which then fails the comparison.
std::string golden(const char* name) {
    std::ifstream in(std::string(ZORVI_BACKUP_GOLDEN) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Python's YAML reader on `yaml`, its value back as JSON; nothing when it refuses the text.
std::optional<json> python_reads(const std::string& yaml) {
    test_support::TempDir dir;
    testing::write_file(dir / "doc.yaml", yaml);
    auto out = testing::output_of(
        std::string(testing::python) +
        " -c \"import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8'))))\" " +
        testing::quoted_path(dir / "doc.yaml"));
    if (!out) return std::nullopt;
    // With exceptions turned off, text that isn't JSON becomes a discarded value, and the caller's
    // comparison fails instead of the test ending in a throw.
    return json::parse(*out, nullptr, false);
}

// Tries the import on its own, so a missing module is reported as such and not as YAML that Python
// refused.
void need_python_yaml() {
    if (!testing::output_of(std::string(testing::python) + " -c 'import yaml'"))
        ZORVI_MISSING(testing::python << " with its yaml module (python3-yaml) is not installed");
}

TEST(ProfileFromSnapshot, FillsWhatTheRadioReported) {
    // Each row changes a fresh state, then sees both the profile and its document, so it can tell
    // at which of the two steps a value is dropped.
    struct Row {
        const char* name;
        std::function<void(radio::RadioState&)> change;
        std::function<void(const meshtastic::DeviceProfile&, const json&)> check;
    };
    const Row rows[] = {
        {"no MyNodeInfo: no owner, no location, not licensed",
         [](radio::RadioState& s) {
             // The setting and the position are both present, so only the missing my_info can keep
             // the location out.
             s.config.push_back(fixed_position_section());
             s.nodes[own].position.emplace().latitude_i = 10;
             s.my_info.reset();
         },
         [](const meshtastic::DeviceProfile& p, const json& doc) {
             EXPECT_FALSE(p.long_name);
             EXPECT_FALSE(p.fixed_position);
             // The field is optional and an unset one doesn't equal false, so this also requires
             // the flag to be written when there's no owner.
             EXPECT_EQ(p.is_licensed, false);
             EXPECT_FALSE(doc.contains("owner") || doc.contains("owner_short") || doc.contains("location"));
             EXPECT_TRUE(doc.contains("channel_url"));
         }},
        {"no sections at all: no config, no module_config", [](radio::RadioState&) {},
         [](const meshtastic::DeviceProfile&, const json& doc) {
             // The profile does hold both parts, as the loop checks for each row; the document
             // drops them because they're empty.
             EXPECT_FALSE(doc.contains("config") || doc.contains("module_config"));
             EXPECT_TRUE(doc.contains("channel_url"));
         }},
        {"two lora sections: the later in the profile, the earlier in the link",
         [](radio::RadioState& s) {
             // Region 3 comes first and 1 second. The profile's section is overwritten by the
             // later one, while the link keeps the first, so the two disagree for such a state.
             s.config.push_back(lora_section(3));
             s.config.push_back(lora_section(1));
         },
         [](const meshtastic::DeviceProfile& p, const json& doc) {
             EXPECT_EQ(p.config->lora->region, 1);
             auto link = parse_channel_link(*p.channel_url);
             ASSERT_TRUE(link);
             EXPECT_EQ(link->lora->region, 3);
             EXPECT_EQ(doc["config"]["lora"]["region"], "US");
         }},
        {"fixed position on without a position",
         [](radio::RadioState& s) { s.config.push_back(fixed_position_section()); },
         [](const meshtastic::DeviceProfile& p, const json& doc) {
             EXPECT_FALSE(p.fixed_position);
             EXPECT_FALSE(doc.contains("location"));
         }},
        {"fixed position off: the node's position stays out",
         [](radio::RadioState& s) { s.nodes[own].position.emplace().latitude_i = 10; },
         [](const meshtastic::DeviceProfile& p, const json&) { EXPECT_FALSE(p.fixed_position); }},
        {"lat 0 with lon set, alt 0",
         [](radio::RadioState& s) {
             s.config.push_back(fixed_position_section());
             auto& pos = s.nodes[own].position.emplace();
             pos.latitude_i = 0;
             // Coordinates are integers in units of 1e-7 degrees: 48900000 * 1e-7 = 4.89.
             pos.longitude_i = 48900000;
             pos.altitude = 0;
         },
         [](const meshtastic::DeviceProfile& p, const json& doc) {
             ASSERT_TRUE(p.fixed_position);
             // A latitude of 0 is kept because the longitude isn't 0, but an altitude of 0 is left
             // out.
             EXPECT_EQ(doc["location"], (json{{"lat", 0.0}, {"lon", 4.89}}));
             // The JSON library treats 0 and 0.0 as equal, so the comparison before this can't
             // tell them apart. The type is checked by itself because the YAML must read "0.0".
             EXPECT_TRUE(doc["location"]["lat"].is_number_float());
             auto yaml = export_settings_yaml(p);
             ASSERT_TRUE(yaml);
             EXPECT_NE(yaml->find("\n  lat: 0.0\n  lon: 4.89\n"), std::string::npos) << *yaml;
         }},
        {"lat and lon both 0: no location",
         [](radio::RadioState& s) {
             s.config.push_back(fixed_position_section());
             // Latitude and longitude are left unset and count as 0.
             s.nodes[own].position.emplace().altitude = 12;
         },
         [](const meshtastic::DeviceProfile& p, const json& doc) {
             // The profile keeps the position; it's the document that leaves it out, and the
             // altitude of 12 doesn't save it.
             EXPECT_TRUE(p.fixed_position);
             EXPECT_FALSE(doc.contains("location"));
         }},
        {"a negative altitude",
         [](radio::RadioState& s) {
             s.config.push_back(fixed_position_section());
             auto& pos = s.nodes[own].position.emplace();
             pos.latitude_i = -337000000;
             pos.longitude_i = 1512000000;
             pos.altitude = -28;
         },
         [](const meshtastic::DeviceProfile& p, const json& doc) {
             // The expected values, about -33.7 and 151.2, are computed with the same product and
             // not written as decimals, since the nearest double to a literal may differ in the
             // last bit.
             EXPECT_EQ(doc["location"], (json{{"alt", -28}, {"lat", -337000000 * 1e-7}, {"lon", 1512000000 * 1e-7}}));
             auto yaml = export_settings_yaml(p);
             ASSERT_TRUE(yaml);
             EXPECT_NE(yaml->find("\n  alt: -28\n"), std::string::npos) << *yaml;
         }},
        {"a default bluetooth section is written with enabled false",
         [](radio::RadioState& s) { s.config.emplace_back().payload_variant.set_bluetooth(); },
         [](const meshtastic::DeviceProfile&, const json& doc) {
             // Other default sections vanish from the document, but this one stays because its
             // enabled flag is written even when false.
             EXPECT_EQ(doc["config"], (json{{"bluetooth", {{"enabled", false}}}}));
         }},
        {"a default mqtt section is dropped, with no encryptionEnabled",
         [](radio::RadioState& s) {
             // The serial section is there so that module_config itself survives and the missing
             // mqtt key can be seen inside it.
             s.module_config.emplace_back().payload_variant.set_mqtt();
             s.module_config.emplace_back().payload_variant.set_serial().enabled = true;
         },
         [](const meshtastic::DeviceProfile& p, const json& doc) {
             // The section is still in the profile, so it's the document that drops it.
             EXPECT_TRUE(p.module_config->mqtt);
             EXPECT_EQ(doc["module_config"], (json{{"serial", {{"enabled", true}}}}));
         }},
        {"keys and admin keys carry base64:",
         [](radio::RadioState& s) {
             auto& sec = s.config.emplace_back().payload_variant.set_security();
             sec.public_key = {1, 2, 3};
             sec.admin_key = {{4, 5, 6}, {7}};
         },
         [](const meshtastic::DeviceProfile&, const json& doc) {
             // The bytes 1, 2, 3 give AQID and 4, 5, 6 give BAUG, while the single byte 7 needs
             // padding and gives Bw==. The prefix marks the text as encoded bytes. serialEnabled
             // appears although it was left at false.
             EXPECT_EQ(doc["config"]["security"], (json{{"adminKey", {"base64:BAUG", "base64:Bw=="}},
                                                        {"publicKey", "base64:AQID"},
                                                        {"serialEnabled", false}}));
         }},
        {"empty canned messages and ringtone stay out; licensed and unmessagable copied",
         [](radio::RadioState& s) {
             s.nodes[own].user->is_licensed = true;
             s.nodes[own].user->is_unmessagable = false;
         },
         [](const meshtastic::DeviceProfile& p, const json& doc) {
             EXPECT_EQ(p.is_licensed, true);
             // As the field is optional, this tells a copied false from a value that was not
             // reported.
             EXPECT_EQ(p.is_unmessagable, false);
             EXPECT_FALSE(doc.contains("ringtone") || doc.contains("canned_messages"));
             EXPECT_EQ(doc["owner"], "Base camp");
             EXPECT_EQ(doc["owner_short"], "BC");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The state is built anew for each row, so no change carries over to the next.
        auto state = radio_with_owner();
        row.change(state);
        // Canned messages and ringtone are passed as empty strings and not as nullopt. They count
        // as given, and it's up to the document to leave them out.
        const auto profile = profile_from_snapshot(state, std::string(), std::string());
        // Both parts are set for every row, even when the radio reported no section.
        EXPECT_TRUE(profile.config && profile.module_config);
        row.check(profile, document(profile));
    }
}

// Two config and four module sections have no place in a profile. They must be skipped without an
// error and without leaving a trace in any of the output forms.
TEST(ProfileFromSnapshot, NeverCarriesTheSixSectionsOutsideAProfile) {
    auto state = radio_with_owner();
    state.config.emplace_back().payload_variant.set_sessionkey();
    // A value other than the default makes the section visible in the output should it slip
    // through.
    state.config.emplace_back().payload_variant.set_device_ui().screen_brightness = 9;
    state.module_config.emplace_back().payload_variant.set_statusmessage();
    state.module_config.emplace_back().payload_variant.set_traffic_management();
    state.module_config.emplace_back().payload_variant.set_tak();
    state.module_config.emplace_back().payload_variant.set_mesh_beacon();
    const auto profile = profile_from_snapshot(state, std::nullopt, std::nullopt);
    // The profile's part is optional, so equality with a default object means it's set and also
    // empty.
    EXPECT_EQ(profile.config, meshtastic::LocalConfig{});
    EXPECT_EQ(profile.module_config, meshtastic::LocalModuleConfig{});
    const auto doc = document(profile);
    EXPECT_FALSE(doc.contains("config") || doc.contains("module_config"));

    // In binary: empty config (field 4) and module config (field 5), is_licensed false (field 10).
    ::meshtastic::DeviceProfile theirs;
    const auto bytes = profile_bytes(profile);
    ASSERT_TRUE(theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    // Presence and content are checked apart: the has_ calls show that the fields were written,
    // and the sizes of 0 show that nothing is inside.
    EXPECT_TRUE(theirs.has_config() && theirs.has_module_config() && theirs.has_is_licensed());
    EXPECT_EQ(theirs.config().ByteSizeLong(), 0u);
    EXPECT_EQ(theirs.module_config().ByteSizeLong(), 0u);
    // The ringtone was passed as nullopt here, so it's absent from the bytes. The node has no
    // position and doesn't report the unmessagable flag, so those are absent too.
    EXPECT_FALSE(theirs.has_is_unmessagable() || theirs.has_fixed_position() || theirs.has_ringtone());
}

TEST(ExportSettingsYaml, AnEnumNumberWithoutANameFails) {
    auto state = radio_with_owner();
    // Enum values are written by name. A number without one makes the whole export fail, so no
    // file with a value left out or written as a bare number comes of it.
    state.config.push_back(lora_section(99));
    auto yaml = export_settings_yaml(profile_from_snapshot(state, std::nullopt, std::nullopt));
    ASSERT_FALSE(yaml);
    EXPECT_EQ(yaml.error().message(), "Invalid variant 99");
}

// The simulator's standard radio, as the handshake leaves it.
radio::RadioState standard_radio(sim::RadioModel model) {
    sim::SimulatedRadio sim(std::move(model));
    const auto port = sim.listen_tcp();
    auto radio = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    session::ConnectHooks hooks;
    hooks.session = session::test::quick_options();
    EXPECT_TRUE(session::test::run(session::connect_radio(radio, radio::TcpTarget{"127.0.0.1", port}, hooks)));
    // Declared outside the lambda, so the last snapshot is still there after the radio has
    // disconnected.
    std::optional<radio::RadioState> state;
    EXPECT_TRUE(session::test::eventually(
        [&] {
            state = session::test::run(radio->snapshot());
            return state && state->config_complete;
        },
        20s));
    // The simulator is a local variable and goes when this function returns, so the connection has
    // to be closed and its client gone first.
    session::test::run(session::disconnect_radio(radio));
    EXPECT_TRUE(session::test::eventually([&] { return !radio->target(); }));
    sim.simulator().wait_for_tcp_clients(0, hang_limit);
    return state.value_or(radio::RadioState{});
}

TEST(ExportSettingsYaml, TheStandardRadioReadsBackInPythonAndLibprotobuf) {
    // standard_radio takes its own copy of the model, so the texts in this one can still be read
    // afterwards.
    const auto model = sim::RadioModel::standard(own);
    const auto state = standard_radio(model);
    ASSERT_TRUE(state.config_complete);
    // The canned messages and the ringtone aren't taken from the state but passed beside it, in
    // this order.
    const auto profile = profile_from_snapshot(state, model.canned_messages, model.ringtone);
    auto yaml = export_settings_yaml(profile);
    ASSERT_TRUE(yaml) << yaml.error().message();
    // Compares the whole text, so a change in key order, quoting or indentation fails here even if
    // the YAML still means the same.
    EXPECT_EQ(*yaml, golden("standard_radio.yaml"));

    // libprotobuf reads the binary form to the same profile.
    const auto bytes = profile_bytes(profile);
    ::meshtastic::DeviceProfile theirs;
    ASSERT_TRUE(theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    // The name ends in the last four hex digits of the node number 0x0a1b2c3d.
    EXPECT_EQ(theirs.long_name(), "Meshtastic 2c3d");
    EXPECT_EQ(theirs.config().lora().region(), ::meshtastic::Config_LoRaConfig_RegionCode_EU_868);
    EXPECT_EQ(theirs.module_config().mqtt().address(), "mqtt.example.net");
    EXPECT_FALSE(theirs.module_config().has_statusmessage());
    EXPECT_EQ(theirs.canned_messages(), model.canned_messages);
    // libprotobuf writes the profile again and our decoder reads it, so a field lost or changed in
    // either direction makes the final comparison fail.
    const auto again = theirs.SerializeAsString();
    auto decoded =
        meshtastic::device_profile_decode(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, profile);

    // Called late so that the golden file and protobuf checks also run where Python's yaml module
    // is missing.
    need_python_yaml();
    auto read = python_reads(*yaml);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, document(profile));
}

TEST(ExportSettingsYaml, TextsReadBackAsTheSameStrings) {
    need_python_yaml();
    // Many of these would change type or meaning if written without quotes. To Python's YAML
    // reader yes is true, ~ is null, 0x10 is 16, 017 is octal 15 and 1:20 is a base-60 number, 1 *
    // 60 + 20 = 80. A bare date becomes a date object, which json.dumps can't write. Others hold
    // YAML's own signs, blanks at the ends, line breaks or control characters, which plain text
    // would lose or misread.
    const std::vector<std::string> texts = {"yes",
                                            "On",
                                            "NO",
                                            "y",
                                            "~",
                                            "null",
                                            "",
                                            "1:20",
                                            "0x10",
                                            "0o17",
                                            "017",
                                            "0b101",
                                            "1_000",
                                            "1e5",
                                            "+12",
                                            "-3.5",
                                            ".nan",
                                            ".inf",
                                            "-.inf",
                                            "2024-01-02",
                                            "2024-01-02 10:20:30",
                                            "=",
                                            "<<",
                                            "- a",
                                            "-",
                                            "? x",
                                            "a: b",
                                            "a:",
                                            "a #b",
                                            "#x",
                                            " lead",
                                            "trail ",
                                            "  ",
                                            "\"quoted\"",
                                            "it's",
                                            "'single'",
                                            "back\\slash",
                                            "tab\there",
                                            "line\nbreak",
                                            "cr\rlf",
                                            "é",
                                            "日本",
                                            "x\x01y",
                                            "del\x7f",
                                            "nel\u0085",
                                            "ls\u2028",
                                            "[list]",
                                            "{map}",
                                            "*alias",
                                            "&anchor",
                                            "!tag",
                                            "%dir",
                                            "@at",
                                            "`tick",
                                            "|pipe",
                                            ">fold",
                                            "a, b",
                                            "Meshtastic 2c3d",
                                            "beep:d=8,o=5,b=120:c,e,g,2c6",
                                            "Hi|On my way|Call me",
                                            "---",
                                            "..."};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // A fresh profile with nothing but the three texts, so the document has just these keys
        // and can be compared whole.
        meshtastic::DeviceProfile p;
        p.long_name = text;
        p.canned_messages = text;
        p.ringtone = text;
        auto yaml = export_settings_yaml(p);
        ASSERT_TRUE(yaml);
        auto read = python_reads(*yaml);
        ASSERT_TRUE(read) << *yaml;
        // Comparing with JSON strings checks the type too: the text "null" must come back as a
        // string and not as a null value.
        EXPECT_EQ(*read, (json{{"canned_messages", text}, {"owner", text}, {"ringtone", text}})) << *yaml;
    }
}

}  // namespace
}  // namespace zorvi::backup
