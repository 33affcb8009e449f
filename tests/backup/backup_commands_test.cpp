/*
 * Calls the backup commands by name through call_command and checks their JSON answers together
 * with what they leave on disk or in a simulated radio. Most tests build a Connected, which starts
 * the simulator, opens a session over local TCP and waits until the configuration has arrived; the
 * others use a FakeApp whose radio was never connected. The restore tests go all the way round:
 * read_backup turns a file into a list of changes, apply_changes sends them, and the simulator's
 * model is polled until it matches the expected settings or 20 seconds have passed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <google/protobuf/util/message_differencer.h>

#include "meshtastic/clientonly.pb.h"

#include "app/dispatch/dispatcher.hpp"
#include "backup/age.hpp"
#include "backup/profile.hpp"
#include "backup/tools.hpp"
#include "dispatch/fake_app.hpp"
#include "session/harness.hpp"
#include "session/supervisor.hpp"
#include "simulated_radio.hpp"
#include "support/command_call.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::backup {
namespace {

using namespace std::chrono_literals;
using app::testing::call_command;
using nlohmann::json;

// This number comes back in several forms below: 0a1b2c3d in backup file names, !0a1b2c3d in the
// listing, and its last four digits in the owner name "Meshtastic 2c3d".
constexpr std::uint32_t own = 0x0a1b2c3d;

// Binary mode keeps the bytes as they are on disk, which the protobuf export needs. A file that
// can't be opened reads as an empty string, so a comparison with expected text fails instead of
// throwing.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, so a regular file with mode 0600 gives exactly 0600.
    return st.st_mode & 07777;
}

// The simulated radio with canned messages, connected through the dispatcher's handles.
struct Connected {
    // Members are destroyed in reverse order, so the simulator, declared first, outlives the radio
    // handle, the app and the folder.
    sim::SimulatedRadio sim;
    std::shared_ptr<radio::Radio> radio = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    std::shared_ptr<app::testing::FakeApp> app = std::make_shared<app::testing::FakeApp>();
    test_support::TempDir data;

    // Static because it is the constructor's default argument, which is evaluated before there is
    // an object.
    static sim::RadioModel model() {
        auto m = sim::RadioModel::standard(own);
        m.canned_messages = "Yes|No|On my way";
        return m;
    }

    explicit Connected(sim::RadioModel radio_model = model()) : sim(std::move(radio_model)) {
        app->data = data.path();
        // The commands reach the radio through the app's state, so the handle put here has to be
        // the one connected below.
        app->state().put(radio);
        // The port is known only once the simulator listens, so this comes before the connect.
        const auto port = sim.listen_tcp();
        session::ConnectHooks hooks;
        hooks.session = session::test::quick_options();
        EXPECT_TRUE(session::test::run(session::connect_radio(radio, radio::TcpTarget{"127.0.0.1", port}, hooks)));
        // A successful connect doesn't yet mean that all settings have arrived. Waiting for
        // config_complete here lets the tests export or back up at once; a state without it is
        // refused as a backup.
        EXPECT_TRUE(session::test::eventually(
            [&] {
                auto s = session::test::run(radio->snapshot());
                return s && s->config_complete;
            },
            20s));
    }
    // Disconnects first, then waits for the target to be gone and for the simulator to have no TCP
    // client left, so that the simulator isn't torn down under an open connection. The results are
    // ignored: a slow teardown doesn't fail a test.
    ~Connected() {
        session::test::run(session::disconnect_radio(radio));
        session::test::eventually([&] { return !radio->target(); });
        sim.simulator().wait_for_tcp_clients(0, hang_limit);
    }

    // The canned messages and the ringtone are passed beside the snapshot, not read from it. Both
    // are those of the default model, so the result fits a Connected built without an argument.
    std::string expected_yaml() {
        auto snapshot = session::test::run(radio->snapshot());
        auto yaml = export_settings_yaml(profile_from_snapshot(*snapshot, "Yes|No|On my way", model().ringtone));
        EXPECT_TRUE(yaml);
        return yaml ? *yaml : "";
    }
};

TEST(ExportConfig, WritesYamlForAnyFormatButBinaryAndReplacesWithAPrivateFile) {
    Connected c;
    const std::string yaml = c.expected_yaml();
    // Makes sure the expected text really holds the canned messages; without this, two texts that
    // both lacked them would still compare equal.
    ASSERT_NE(yaml.find("Yes|No|On my way"), std::string::npos);

    // An empty format and an unknown one are expected to give the same YAML as "yaml", not an
    // error.
    for (const char* format : {"yaml", "", "foo"}) {
        SCOPED_TRACE(format);
        const auto path = c.data.path() / (std::string("out-") + format + ".yaml");
        // The file exists beforehand with other content and, after the chmod, mode 0644. The
        // checks below therefore show that an export replaces the content and also narrows the
        // mode to 0600 instead of keeping the old one.
        std::ofstream(path) << "older";
        ::chmod(path.c_str(), 0644);
        auto r = call_command(*c.app, "export_config", json{{"path", path.string()}, {"format", format}});
        ASSERT_TRUE(r) << r.error().message();
        // Success is answered with JSON null, unlike backup_now, which answers with the path it
        // chose.
        EXPECT_EQ(*r, json(nullptr));
        EXPECT_EQ(read_file(path), yaml);
        EXPECT_EQ(mode_of(path), 0600u);
    }

    const auto bin = c.data.path() / "out.bin";
    auto r = call_command(*c.app, "export_config", json{{"path", bin.string()}, {"format", "binary"}});
    ASSERT_TRUE(r) << r.error().message();
    ::meshtastic::DeviceProfile parsed;
    ASSERT_TRUE(parsed.ParseFromString(read_file(bin)));
    // Empty input also parses as a valid protobuf message with nothing set, so a successful parse
    // alone would prove little; the fields have to be there too.
    EXPECT_TRUE(parsed.has_config());
    EXPECT_EQ(parsed.canned_messages(), "Yes|No|On my way");
}

TEST(ExportConfig, APassphraseGivesAFileTheAgeToolOpens) {
    if (!testing::executable("/usr/bin/age")) ZORVI_MISSING("the age tool (Debian package age) is not installed");
    Connected c;
    const auto path = c.data.path() / "out.yaml.age";
    auto r = call_command(*c.app, "export_config",
                          json{{"path", path.string()}, {"format", "yaml"}, {"passphrase", "sea otter"}});
    ASSERT_TRUE(r) << r.error().message();
    // Decrypting with the age program instead of age_decrypt shows that another implementation can
    // read the file. The program asks for a passphrase on the terminal and has no option for it,
    // so it runs under a helper that gets the passphrase first and the age command after it.
    const std::string helper = std::string(ZORVI_BACKUP_TESTS) + "/age_tty.py";
    const auto out = c.data.path() / "out.yaml";
    ASSERT_TRUE(testing::output_of(std::string(testing::python) + " " + testing::quoted_path(helper) +
                                   " 'sea otter' age -d -o " + testing::quoted_path(out) + " " +
                                   testing::quoted_path(path)));
    EXPECT_EQ(read_file(out), c.expected_yaml());
}

TEST(BackupNow, FilesABackupThatListsAndDeletes) {
    Connected c;
    auto r = call_command(*c.app, "backup_now", json::object());
    ASSERT_TRUE(r) << r.error().message();
    const std::filesystem::path path = r->get<std::string>();
    EXPECT_EQ(path.parent_path(), c.data.path() / "backups");
    // The part after the dash depends on the clock, so only its shape is checked. The node number
    // keeps its leading zero: 0x0a1b2c3d is written as 0a1b2c3d.
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("0a1b2c3d-[0-9]+\\.yaml")));
    EXPECT_EQ(read_file(path), c.expected_yaml());
    EXPECT_EQ(mode_of(c.data.path() / "backups"), 0700u);

    auto listed = call_command(*c.app, "list_backups", json::object());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["path"], path.string());
    EXPECT_EQ((*listed)[0]["node"], "!0a1b2c3d");
    EXPECT_EQ((*listed)[0]["encrypted"], false);

    // delete_backup takes a bare file name, not a path. "../x" would lead out of the backups
    // folder and is refused, while the call below passes only the last part of the path that
    // backup_now returned.
    auto bad = call_command(*c.app, "delete_backup", json{{"name", "../x"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Not a backup");
    auto deleted = call_command(*c.app, "delete_backup", json{{"name", path.filename().string()}});
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(BackupNow, NeedsARadio) {
    auto app = std::make_shared<app::testing::FakeApp>();
    // There is a radio in the state, but it was never connected, so the error checked here is
    // about the connection and not about a missing handle.
    app->state().put(std::make_shared<radio::Radio>());
    for (const char* name : {"backup_now", "export_config"}) {
        SCOPED_TRACE(name);
        auto r = call_command(*app, name, json{{"path", "/tmp/never"}, {"format", "yaml"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "No radio connected");
    }
}

TEST(ReadBackup, AnswersWithoutARadioAndNamesWhatFails) {
    auto app = std::make_shared<app::testing::FakeApp>();
    app->state().put(std::make_shared<radio::Radio>());
    test_support::TempDir dir;
    testing::write_file(dir / "plain.yaml", "# c\nowner: Base\nringtone: beep\n");
    AgeOptions quick;
    // The work factor is an exponent of two for the scrypt cost: 10 means 1024, which keeps the
    // sealing quick.
    quick.work_factor = 10;
    const std::string yaml = "owner: Base\n";
    auto sealed = age_encrypt(std::as_bytes(std::span(yaml.data(), yaml.size())), "pw", quick);
    ASSERT_TRUE(sealed);
    testing::write_file(dir / "x.age", std::string(reinterpret_cast<const char*>(sealed->data()), sealed->size()));

    auto plan = call_command(*app, "read_backup", json{{"path", (dir / "plain.yaml").string()}, {"dest", 7}});
    ASSERT_TRUE(plan) << plan.error().message();
    // Dest 7 becomes !00000007, padded to eight hex digits, and the path shrinks to its file name
    // in the suggested command. The file has no channels or config, hence 0 and an empty list, and
    // its two values become two changes, owner before ringtone. The YAML comment leaves no trace.
    EXPECT_EQ(*plan, json::parse(R"({"owner": "Base", "channels": 0, "sections": [], "cli": ["meshtastic --dest '!00000007' --configure plain.yaml"],
        "changes": [{"kind": "owner", "field": "long_name", "value": "Base"}, {"kind": "ringtone", "value": "beep"}]})"));

    struct Row {
        json args;
        std::string error;
    };
    // A null passphrase and an empty one are told apart: null counts as not given and asks for
    // one, while the empty string is tried and found wrong.
    const Row rows[] = {
        {{{"path", (dir / "none.yaml").string()}}, "Couldn't read the file: No such file or directory"},
        {{{"path", (dir / "x.age").string()}, {"passphrase", nullptr}}, "This backup is encrypted: enter its passphrase"},
        {{{"path", (dir / "x.age").string()}, {"passphrase", ""}}, "Wrong passphrase"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.dump());
        auto r = call_command(*app, "read_backup", row.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), row.error);
    }
}

namespace pb = ::meshtastic;

// What a settings file carries of a radio equals between the two models: the config sections but
// the session key and screen ones, the module sections a profile holds, the enabled channels with
// their settings, the owner's names.
std::string carried_difference(const sim::RadioModel& a, const sim::RadioModel& b) {
    using google::protobuf::util::MessageDifferencer;
    for (const auto& section : a.config) {
        const auto kind = section.payload_variant_case();
        if (kind == pb::Config::kSessionkey || kind == pb::Config::kDeviceUi) continue;
        // Sections are paired by kind, not by position, so the two models may hold them in a
        // different order. The search goes from a to b: a section that b lacks is a difference.
        auto it = std::ranges::find_if(b.config, [&](const pb::Config& c) { return c.payload_variant_case() == kind; });
        if (it == b.config.end() || !MessageDifferencer::Equals(section, *it)) return "config " + section.ShortDebugString();
    }
    for (const auto& section : a.module_config) {
        const auto kind = section.payload_variant_case();
        // The case values are the protobuf field numbers, so this leaves out kStatusmessage and
        // every module kind numbered above it.
        if (kind >= pb::ModuleConfig::kStatusmessage) continue;
        auto it = std::ranges::find_if(b.module_config,
                                       [&](const pb::ModuleConfig& c) { return c.payload_variant_case() == kind; });
        if (it == b.module_config.end() || !MessageDifferencer::Equals(section, *it))
            return "module " + section.ShortDebugString();
    }
    // Serialized bytes cover index, role and settings at once. Disabled channels are dropped
    // first, so settings left behind in a removed channel don't count as a difference.
    auto enabled = [](const sim::RadioModel& m) {
        std::vector<std::string> out;
        for (const auto& ch : m.channels)
            if (ch.role() != pb::Channel_Role_DISABLED) out.push_back(ch.SerializeAsString());
        return out;
    };
    if (enabled(a) != enabled(b)) return "channels";
    if (a.self.user().long_name() != b.self.user().long_name() || a.self.user().short_name() != b.self.user().short_name())
        return "owner " + b.self.user().ShortDebugString();
    // Empty means equal; any other result names the first difference found and serves as the
    // failure message.
    return "";
}

TEST(ReadBackup, ABackupRestoresOntoAnotherRadio) {
    Connected first;
    auto backup = call_command(*first.app, "backup_now", json::object());
    ASSERT_TRUE(backup) << backup.error().message();

    auto same = call_command(*first.app, "read_backup", json{{"path", *backup}, {"passphrase", nullptr}});
    ASSERT_TRUE(same) << same.error().message();
    // Read back on the radio it came from, the backup must plan no change for values that radio
    // already has.
    for (const auto& c : (*same)["changes"]) {
        EXPECT_NE(c["kind"], "configSection") << c;
        EXPECT_NE(c["kind"], "moduleSection") << c;
        EXPECT_NE(c["kind"], "owner") << c;
        EXPECT_NE(c["kind"], "cannedMessages") << c;
    }
    EXPECT_EQ((*same)["sections"], json::array());
    EXPECT_EQ((*same)["channels"], 1);
    // The owner and the channel count describe what the file holds, not what differs: the owner is
    // named here although no owner change is planned.
    EXPECT_EQ((*same)["owner"], "Meshtastic 2c3d");

    // This radio differs in owner, LoRa region and channels. It has three channels enabled where
    // the backup carries one, so the restore must change channel 0 and remove 1 and 2.
    auto other = sim::RadioModel::standard(0x0b0c0d0e);
    other.self.mutable_user()->set_long_name("Hilltop");
    other.self.mutable_user()->set_short_name("HT");
    for (auto& section : other.config)
        if (section.has_lora()) section.mutable_lora()->set_region(pb::Config_LoRaConfig_RegionCode_US);
    other.channels[0].mutable_settings()->set_name("Main");
    other.channels[1].set_role(pb::Channel_Role_SECONDARY);
    other.channels[1].mutable_settings()->set_name("Side");
    other.channels[2].set_role(pb::Channel_Role_SECONDARY);
    other.channels[2].mutable_settings()->set_name("Far");
    Connected second(other);
    // The radios must differ before the restore, or the final comparison would pass with nothing
    // applied.
    ASSERT_NE(carried_difference(first.sim.model(), second.sim.model()), "");

    auto plan = call_command(*second.app, "read_backup", json{{"path", *backup}});
    ASSERT_TRUE(plan) << plan.error().message();
    // The simulated radios' keys follow their node numbers; keys are restored like any setting.
    EXPECT_EQ((*plan)["sections"], json::array({"lora", "security"})) << plan->dump();
    const auto& changes = (*plan)["changes"];
    ASSERT_GE(changes.size(), 5u) << changes;
    // Removals follow the other channel changes, highest index first.
    std::vector<json> disabled;
    // Collected in plan order, so the comparison below checks the order of the removals as well as
    // their indexes: 2, then 1.
    for (const auto& c : changes)
        if (c["kind"] == "channel" && c["channel"]["role"] == "DISABLED") disabled.push_back(c["channel"]["index"]);
    EXPECT_EQ(disabled, (std::vector<json>{2, 1}));

    auto applied = call_command(*second.app, "apply_changes", json{{"changes", changes}});
    ASSERT_TRUE(applied) << applied.error().message();
    std::string difference;
    // Each poll stores the latest difference, so on a timeout the message shows what still didn't
    // match.
    EXPECT_TRUE(session::test::eventually(
        [&] { return (difference = carried_difference(first.sim.model(), second.sim.model())).empty(); }, 20s))
        << difference;
}

// A file that gives part of a section plans only what it gives: applied, every other LoRa field
// keeps the radio's value.
TEST(ReadBackup, AFileWithOnlyTheRegionChangesNothingElseOfTheSection) {
    Connected c;
    pb::Config::LoRaConfig before;
    for (const auto& section : c.sim.model().config)
        if (section.has_lora()) before = section.lora();
    // These fields must not hold their protobuf defaults. If applying the file cleared the rest of
    // the section, they would fall to false or 0 and show up; fields already at those values would
    // hide it.
    ASSERT_TRUE(before.tx_enabled() && before.use_preset() && before.hop_limit() > 0)
        << "the simulated radio starts with a LoRa section worth keeping";
    // With the region already at US there would be nothing to plan.
    ASSERT_NE(before.region(), pb::Config_LoRaConfig_RegionCode_US);
    const auto path = c.data.path() / "region.yaml";
    std::ofstream(path) << "config:\n  lora:\n    region: US\n";

    auto plan = call_command(*c.app, "read_backup", json{{"path", path.string()}});
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ((*plan)["sections"], json::array({"lora"})) << plan->dump();
    auto applied = call_command(*c.app, "apply_changes", json{{"changes", (*plan)["changes"]}});
    ASSERT_TRUE(applied) << applied.error().message();

    // The expected section is the old one with a single field changed, so a change to any other
    // LoRa field fails the comparison.
    pb::Config::LoRaConfig expected = before;
    expected.set_region(pb::Config_LoRaConfig_RegionCode_US);
    std::string got;
    EXPECT_TRUE(session::test::eventually(
        [&] {
            for (const auto& section : c.sim.model().config)
                if (section.has_lora()) {
                    got = section.lora().ShortDebugString();
                    return google::protobuf::util::MessageDifferencer::Equals(section.lora(), expected);
                }
            return false;
        },
        20s))
        << got << " where " << expected.ShortDebugString() << " was expected";
}

}  // namespace
}  // namespace zorvi::backup
