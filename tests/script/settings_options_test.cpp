#include "script/exec/settings_options.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backup/age.hpp"
#include "backup/channel_link.hpp"
#include "script/args/parse.hpp"
#include "script/exec/channel_options.hpp"
#include "support/fake_session.hpp"
#include "support/temp_dir.hpp"

using namespace zorvi;
using namespace zorvi::script;
using changes::Change;
using changes::Json;
namespace change = changes::change;

namespace {

using Payload = meshtastic::AdminMessage::PayloadVariant;
using Answer = Result<std::optional<meshtastic::AdminMessage>>;
using Case = Payload::Case;

constexpr std::uint32_t own_num = 0x0a1b2c3d;

// A connected radio whose admin answers come from `answer`; every request is recorded.
class StandInSession : public test_support::FakeSession {
public:
    // In the order asked, with the destination beside each request. Tests clear it between runs,
    // or the counts would include earlier requests.
    std::vector<std::pair<std::optional<std::uint32_t>, Payload>> asked;
    // A test can replace this. By default an owner request gets a name back, which a commit takes
    // as its confirmation, and other requests get an empty success.
    std::function<Answer(const Payload&)> answer = [](const Payload& p) -> Answer {
        if (p.get_owner_request()) {
            meshtastic::AdminMessage m;
            m.payload_variant.set_get_owner_response().long_name = "Base";
            return m;
        }
        return std::nullopt;
    };
    // The request is noted before the answer is worked out, so one that is answered with an error
    // is recorded too.
    asio::awaitable<Answer> admin_request(std::optional<std::uint32_t> destination, Payload payload, bool) override {
        asked.emplace_back(destination, payload);
        co_return answer(payload);
    }
    std::vector<Case> cases() const {
        std::vector<Case> out;
        for (const auto& [_, p] : asked) out.push_back(p.which());
        return out;
    }
};

// A radio on US with hop limit 3, position flags ALTITUDE | ALTITUDE_MSL, one admin key slot
// holding an empty key, the primary channel and two secondary ones, at a known position.
radio::RadioState standard_state() {
    // Tests reach into the sections by position, config[1] being the position section, so a new
    // section belongs at the end.
    radio::RadioState s;
    s.my_info = meshtastic::MyNodeInfo{};
    s.my_info->my_node_num = own_num;
    meshtastic::NodeInfo self;
    self.num = own_num;
    self.user = meshtastic::User{};
    self.user->long_name = "Base";
    self.position = meshtastic::Position{};
    // Stored in units of 1e-7 degrees: 515000000 is 51.5 and -1200000 is -0.12.
    self.position->latitude_i = 515000000;
    self.position->longitude_i = -1200000;
    self.position->altitude = 35;
    s.nodes[own_num] = self;

    // The reference is done with before the next emplace_back, which may move the elements and
    // leave it dangling.
    auto& lora = s.config.emplace_back().payload_variant.set_lora();
    lora.region = meshtastic::Config_LoRaConfig_RegionCode::US;
    lora.hop_limit = 3;
    lora.use_preset = true;
    s.config.emplace_back().payload_variant.set_position().position_flags = 3;
    // One slot with an empty key: --get shows it as [""], and setting a real key must drop it.
    s.config.emplace_back().payload_variant.set_security().admin_key = {meshtastic::Bytes{}};
    s.config.emplace_back().payload_variant.set_network();
    s.module_config.emplace_back().payload_variant.set_paxcounter().enabled = true;

    // The primary has no name, and the disabled slot keeps its name and key, so tests can tell a
    // disabled slot from an empty one.
    const char* names[] = {"", "Ops", "Off"};
    for (int i = 0; i < 3; ++i) {
        meshtastic::Channel c;
        c.index = i;
        c.role = i == 0 ? meshtastic::Channel_Role::PRIMARY
                        : (i == 2 ? meshtastic::Channel_Role::DISABLED : meshtastic::Channel_Role::SECONDARY);
        c.settings = meshtastic::ChannelSettings{};
        c.settings->name = names[i];
        c.settings->psk = {1};
        s.channels.push_back(c);
    }
    return s;
}

// What a command line led to. collect fills changes, while run leaves it empty, since there the
// changes go to the session. After a failure the list may be empty or unfinished, so the status
// has to be looked at first.
struct Outcome {
    Status status;
    std::vector<std::string> lines;
    std::vector<Change> changes;
};

struct SettingsOptions : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<StandInSession> session = std::make_shared<StandInSession>();

    SettingsOptions() { session->state = standard_state(); }

    // Runs the context until it has no work left, so out is filled before this returns and its
    // capture by reference stays valid. An exception from the coroutine leaves through io.run and
    // fails the test. restart is needed because an earlier run that ran dry leaves the context
    // stopped.
    template <class T>
    T wait(asio::awaitable<T> work) {
        std::optional<T> out;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
            if (e) std::rethrow_exception(e);
            out = std::move(v);
        });
        io.restart();
        io.run();
        return std::move(*out);
    }

    // The output function writes through the pointer, so the vector must outlive the context. Just
    // warnings get a prefix; other lines are kept as printed.
    ExecContext context(std::vector<std::string>* lines, bool dry_run = false) {
        return ExecContext{
            .output = [lines](OutputLine l) { lines->push_back((l.warn ? "warn: " : "") + l.text); },
            .session = session,
            .may_change_settings = true,
            .may_restart = true,
            .dry_run = dry_run,
            .from_terminal = true,
            .confirmation_wait = std::chrono::milliseconds(200),
        };
    }

    ParsedArgs parse(const std::vector<std::string>& words) {
        auto args = parse_command_line(words);
        // A line that doesn't parse marks the test as failed and then goes on with empty
        // arguments, so callers needn't handle it.
        EXPECT_TRUE(args) << args.error();
        return args.value_or(ParsedArgs{});
    }

    // The settings and channel changes a line collects, without committing them.
    Outcome collect(const std::vector<std::string>& words) {
        // The frame is prepared first because both collectors work on it. The first step that
        // fails ends the line, and its error becomes the status.
        Outcome o;
        auto args = parse(words);
        auto ctx = context(&o.lines);
        auto frame = wait(prepare_frame(ctx, args));
        if (!frame) {
            o.status = fail(frame.error());
            return o;
        }
        auto collected = wait(collect_settings_changes(ctx, args, **frame));
        if (!collected) {
            o.status = fail(collected.error());
            return o;
        }
        o.changes = std::move(*collected);
        // The list goes in holding the settings changes, and it is also the way the channel
        // changes come back, so it must not be reset in between.
        o.status = collect_channel_changes(ctx, args, **frame, o.changes);
        return o;
    }

    Outcome run(const std::vector<std::string>& words, bool dry_run = false) {
        Outcome o;
        o.status = wait(exec_command_line(context(&o.lines, dry_run), parse(words)));
        return o;
    }
};

// One row of a table. The changes are compared only when error is empty; a row that expects a
// refusal gives {} for them and the message last.
struct ChangeCase {
    const char* name;
    std::vector<std::string> words;
    std::vector<Change> changes;  // when error is empty
    std::string error = {};
};

TEST_F(SettingsOptions, CollectsSettingsChangesInTheirOrder) {
    const std::string pax_choices =
        "paxcounter.enabled, paxcounter.paxcounter_update_interval, paxcounter.wifi_threshold, paxcounter.ble_threshold";
    // The choices are part of the expected message, so their order counts: enum names come
    // alphabetically, flags by their bits from ALTITUDE 1 to SPEED 512.
    const std::string presets =
        "LITE_FAST, LITE_SLOW, LONG_FAST, LONG_MODERATE, LONG_SLOW, LONG_TURBO, MEDIUM_FAST, MEDIUM_SLOW, MEDIUM_TURBO, "
        "NARROW_FAST, NARROW_SLOW, SHORT_FAST, SHORT_SLOW, SHORT_TURBO, TINY_FAST, TINY_SLOW, VERY_LONG_SLOW";
    const std::string flags = "UNSET, ALTITUDE, ALTITUDE_MSL, GEOIDAL_SEPARATION, DOP, HVDOP, SATINVIEW, SEQ_NO, "
                              "TIMESTAMP, HEADING, SPEED";
    const ChangeCase cases[] = {
        {"hop_limit before region, both merged over the section",
         {"--set", "lora.region", "EU_868", "--set", "lora.hop_limit", "5"},
         {change::Config{"lora", "hop_limit", 5}, change::Config{"lora", "region", "EU_868"}}},
        {"camel case path", {"--set", "lora.modemPreset", "SHORT_FAST"}, {change::Config{"lora", "modem_preset", "SHORT_FAST"}}},
        {"snake case path", {"--set", "lora.modem_preset", "SHORT_FAST"}, {change::Config{"lora", "modem_preset", "SHORT_FAST"}}},
        {"enum by number", {"--set", "lora.modem_preset", "3"}, {change::Config{"lora", "modem_preset", "MEDIUM_SLOW"}}},
        {"enum in the wrong case", {"--set", "lora.modem_preset", "long_fast"}, {},
         "lora.modem_preset does not have an enum called long_fast. Choices are: " + presets},
        {"enum number without a name", {"--set", "lora.modem_preset", "99"}, {}, "lora.modem_preset has no value numbered 99"},
        {"bool from 1", {"--set", "lora.tx_enabled", "1"}, {change::Config{"lora", "tx_enabled", true}}},
        {"bool from yes", {"--set", "lora.tx_enabled", "yes"}, {change::Config{"lora", "tx_enabled", true}}},
        {"bool from on", {"--set", "lora.tx_enabled", "on"}, {},
         "lora.tx_enabled can't be set to on (true or false expected, got text)"},
        {"int from a decimal", {"--set", "lora.hop_limit", "2.5"}, {},
         "lora.hop_limit can't be set to 2.5 (a whole number expected, got a decimal number)"},
        {"int from nothing", {"--set", "lora.hop_limit", ""}, {},
         "lora.hop_limit can't be set to  (a whole number expected, got bytes)"},
        {"flags by name", {"--set", "position.position_flags", "ALTITUDE, SPEED,"},
         {change::Config{"position", "position_flags", 513}}},
        {"unknown flag", {"--set", "position.position_flags", "ALTITUDE,WIND"}, {},
         "position.position_flags has no flag called WIND. Choices: " + flags},
        {"group of settings", {"--set", "network.ipv4_config", "1"}, {},
         "network.ipv4_config is a group of settings; set its parts, e.g. network.ipv4_config.<field>"},
        {"part of a group", {"--set", "network.ipv4_config.ip", "7"},
         {change::Config{"network", "ipv4_config", Json{{"ip", 7}}}}},
        {"short wifi key", {"--set", "network.wifi_psk", "1234567"}, {}, "network.wifi_psk must be 8 or more characters"},
        {"wifi key of eight wide characters", {"--set", "network.wifi_psk", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
         {change::Config{"network", "wifi_psk", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}},
        {"unknown section", {"--set", "radio.power", "1"}, {},
         "radio.power isn't a setting (sections are like lora, device, mqtt, telemetry)"},
        {"unknown field", {"--set", "paxcounter.speed.max", "1"}, {},
         "paxcounter does not have an attribute speed.max. Choices are: " + pax_choices},
        {"module field", {"--set", "paxcounter.wifi_threshold", "-80"},
         {change::Module{"paxcounter", "wifi_threshold", -80}}},
        {"repeated value kept once, empty key dropped",
         {"--set", "security.admin_key", "base64:AQ==", "--set", "security.admin_key", "base64:AQ=="},
         {change::Config{"security", "admin_key", Json::array({"AQ=="})}}},
        {"repeated emptied by 0", {"--set", "lora.ignore_incoming", "5", "--set", "lora.ignore_incoming", "-0"},
         {change::Config{"lora", "ignore_incoming", Json::array()}}},
        {"latitude alone keeps longitude and altitude", {"--setlat", "52.5"}, {change::FixedPosition{52.5, -1200000 * 1e-7, 35}}},
        {"remove wins", {"--setlat", "52.5", "--remove-position"}, {change::RemoveFixedPosition{}}},
        {"altitude clamped", {"--setalt", "1e12"}, {change::FixedPosition{515000000 * 1e-7, -1200000 * 1e-7, 2147483647}}},
        {"altitude not a number", {"--setalt", "x"}, {}, "--setalt needs a number"},
        {"latitude off the globe", {"--setlat", "91"}, {}, "--setlat must be a latitude from -90 to 90"},
        {"infinite latitude", {"--setlat", "-inf"}, {}, "--setlat must be a latitude from -90 to 90"},
        {"longitude off the globe", {"--setlon", "180.5"}, {}, "--setlon must be a longitude from -180 to 180"},
        {"owner fields in their order",
         {"--set-ringtone", "beep", "--set-owner-short", "BC", "--set-owner", "Base camp", "--set-canned-message", "a|b",
          "--set-is-unmessageable", "True"},
         {change::Owner{"long_name", "Base camp"}, change::Owner{"short_name", "BC"}, change::Owner{"is_unmessagable", true},
          change::CannedMessages{"a|b"}, change::Ringtone{"beep"}}},
        {"unmessageable from 2", {"--set-is-unmessageable", "2"}, {change::Owner{"is_unmessagable", false}}},
        {"ham", {"--set-ham", "K1ABC"}, {change::Owner{"long_name", "K1ABC"}, change::Owner{"is_licensed", true}}},
        {"position fields by name", {"--pos-fields", "ALTITUDE", "SPEED"}, {change::Config{"position", "position_flags", 513}}},
        {"a failing set after an owner fails the whole line", {"--set-owner", "X", "--set", "lora.hop_limit", "x"}, {},
         "lora.hop_limit can't be set to x (a whole number expected, got text)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = collect(c.words);
        // A row with an error checks the message and skips the rest. The ASSERT guards the line
        // after it, which reads an error that must exist; when it trips, the remaining rows aren't
        // run.
        if (!c.error.empty()) {
            ASSERT_FALSE(o.status);
            EXPECT_EQ(o.status.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(o.status) << o.status.error().message();
        // Field changes carry merged sections only where the field is an object; plain fields compare as values.
        EXPECT_EQ(changes::changes_to_json_text(o.changes), changes::changes_to_json_text(c.changes));
    }
}

TEST_F(SettingsOptions, PrintsWhatTheReadingOptionsFind) {
    auto bare = run({"--pos-fields"});
    ASSERT_TRUE(bare.status);
    EXPECT_EQ(bare.lines, std::vector<std::string>{"Position fields: ALTITUDE ALTITUDE_MSL"});
    // Alters the second section, the position one. With no bit set the line says none and not
    // UNSET.
    session->state.config[1].payload_variant.set_position().position_flags = 0;
    EXPECT_EQ(run({"--pos-fields"}).lines, std::vector<std::string>{"Position fields: none"});

    // A whole section leaves out fields at their default, so lora shows neither tx_enabled nor
    // tx_power, while asking for the field itself prints False and 0. The preset was not set
    // either and reads LONG_FAST. A lone unknown name gives {}, but an unknown dotted path, tried
    // below, is an error.
    auto got = run({"--get", "lora", "--get", "lora.region", "--get", "lora.tx_enabled", "--get", "lora.tx_power",
                    "--get", "nothing", "--get", "security.admin_key", "--get", "lora.modem_preset"});
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.lines, (std::vector<std::string>{
                             R"(lora: {"hopLimit":3,"region":"US","usePreset":true})",
                             "lora.region: US",
                             "lora.tx_enabled: False",
                             "lora.tx_power: 0",
                             "nothing: {}",
                             R"(security.admin_key: [""])",
                             "lora.modem_preset: LONG_FAST",
                         }));
    EXPECT_EQ(run({"--get", "lora.nope"}).status.error().message(), "lora.nope isn't a setting");
    EXPECT_EQ(run({"--get", "radio.power"}).status.error().message(), "radio.power isn't a setting");
    // Only reads: nothing is sent and nothing is confirmed.
    EXPECT_TRUE(session->asked.empty());

    // A --get in a line that sets the same field shows the value from before.
    auto both = run({"--set", "lora.hop_limit", "6", "--get", "lora.hop_limit"});
    ASSERT_TRUE(both.status) << both.status.error().message();
    EXPECT_EQ(both.lines, (std::vector<std::string>{"Wrote 1 settings update", "lora.hop_limit: 3"}));
}

TEST_F(SettingsOptions, SetTimeSendsAtOnce) {
    const auto now = [] {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    // No value, 0 and a value that isn't a number all mean the current time. The first list names
    // its type so that the bare braces after it can be read as the same one.
    for (const auto& words : {std::vector<std::string>{"--set-time"}, {"--set-time", "0"}, {"--set-time", "x"}}) {
        session->asked.clear();
        // The time is taken before and after the call, because a second may tick over in between:
        // with 100 before and 101 after, either is right.
        const auto before = now();
        auto r = run(words);
        ASSERT_TRUE(r.status);
        EXPECT_EQ(r.lines, std::vector<std::string>{"Set the radio's clock"});
        // A single request: the clock goes outside the edit transaction and isn't followed by a
        // confirmation.
        ASSERT_EQ(session->asked.size(), 1u);
        const auto* sent = session->asked[0].second.set_time_only();
        ASSERT_TRUE(sent);
        EXPECT_GE(*sent, before);
        EXPECT_LE(*sent, now());
    }
    session->asked.clear();
    // The clock is sent before the settings are collected, so the failing --set comes too late to
    // hold it back, and the one request recorded is the clock.
    auto given = run({"--set-time", "12345", "--set", "lora.hop_limit", "x"});
    // The clock stays set although a later option fails.
    EXPECT_EQ(given.status.error().message(), "lora.hop_limit can't be set to x (a whole number expected, got text)");
    ASSERT_EQ(session->asked.size(), 1u);
    EXPECT_EQ(*session->asked[0].second.set_time_only(), 12345u);

    session->asked.clear();
    auto dry = run({"--set-time", "12345"}, true);
    EXPECT_EQ(dry.lines, std::vector<std::string>{"Would set the clock to 12345"});
    EXPECT_TRUE(session->asked.empty());
}

TEST_F(SettingsOptions, CommitsOneTransactionAndConfirms) {
    // The options are typed in another order than they are applied. The requests go out as owner,
    // channel, config and position between one begin and one commit, which makes the four updates
    // counted.
    auto r = run({"--set", "lora.hop_limit", "5", "--set-owner", "Base camp", "--ch-add", "Ops2", "--setlat", "52.5",
                  "--begin-edit"});
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "Setting newly-added channel's 2 as '--ch-index' for further modifications",
                           "Wrote 4 settings updates",
                           "warn: --begin-edit has no effect in Zorvi (changes are always applied together)",
                       }));
    // The owner request after the commit is the confirmation. It needs the default answer, so this
    // part has to run before the answer is replaced below.
    EXPECT_EQ(session->cases(), (std::vector<Case>{Case::begin_edit_settings, Case::set_owner, Case::set_channel,
                                                   Case::set_config, Case::set_fixed_position,
                                                   Case::commit_edit_settings, Case::get_owner_request}));

    // A radio that does not confirm only earns a warning.
    session->asked.clear();
    // An empty success, not an error: the requests go through but bring nothing back, so the
    // command itself still succeeds.
    session->answer = [](const Payload&) -> Answer { return std::nullopt; };
    auto quiet = run({"--set-owner", "X"});
    ASSERT_TRUE(quiet.status);
    EXPECT_EQ(quiet.lines, (std::vector<std::string>{
                               "Wrote 1 settings update",
                               "warn: The radio didn't confirm it got the changes. Check with --get, or try again."}));

    // A failure before the commit sends nothing at all.
    session->asked.clear();
    // The whole line is collected before anything is sent, so the unknown field also holds back
    // the valid owner change.
    EXPECT_FALSE(run({"--set-owner", "X", "--set", "lora.nope", "1"}).status);
    EXPECT_TRUE(session->asked.empty());

    // A dry run prints and sends nothing, and asks for no confirmation.
    auto dry = run({"--set", "lora.hop_limit", "5", "--set-owner", "Base camp"}, true);
    ASSERT_TRUE(dry.status);
    // One command for each change, in the order collected; the real commit above sent the owner
    // before the config. The value with a blank is quoted for the shell.
    EXPECT_EQ(dry.lines, (std::vector<std::string>{"Would run: meshtastic --set lora.hop_limit 5",
                                                   "Would run: meshtastic --set-owner 'Base camp'"}));
    EXPECT_TRUE(session->asked.empty());
}

TEST_F(SettingsOptions, ConfigureReadsPlainFilesOnly) {
    test_support::TempDir dir;
    const auto encrypted = (dir.path() / "radio.yaml.age").string();
    // The stream is a temporary that closes at the end of the statement, so the text is written
    // out before collect opens the file.
    std::ofstream(encrypted) << backup::age_version_line << "\n-> scrypt x 18\n";
    EXPECT_EQ(collect({"--configure", encrypted}).status.error().message(),
              encrypted + " is encrypted: decrypt it first (age -d), or restore it from Radio settings \u203a Backup & restore");
    const auto missing = (dir.path() / "none.yaml").string();
    EXPECT_EQ(collect({"--import-config", missing}).status.error().message(),
              "Couldn't read " + missing + ": No such file or directory");

    const auto yaml = (dir.path() / "radio.yaml").string();
    // hopLimit and usePreset already have these values in standard_state, so just the owner and
    // the region come out as changes.
    std::ofstream(yaml) << "owner: Hill top\nconfig:\n  lora:\n    region: EU_868\n    hopLimit: 3\n    usePreset: true\n";
    auto o = collect({"--configure", yaml});
    ASSERT_TRUE(o.status) << o.status.error().message();
    EXPECT_EQ(changes::changes_to_json_text(o.changes),
              changes::changes_to_json_text({change::Owner{"long_name", "Hill top"},
                                             change::Config{"lora", "region", "EU_868"}}));

    // The file's members go onto the radio's section one by one; what it leaves out stays.
    const auto partial = (dir.path() / "partial.yaml").string();
    std::ofstream(partial) << "config:\n  lora:\n    region: EU_868\n";
    // The dry run lists each setting that would be written, which shows that hop_limit and
    // use_preset aren't reset by a section that leaves them out.
    auto dry = run({"--configure", partial}, true);
    ASSERT_TRUE(dry.status) << dry.status.error().message();
    EXPECT_EQ(dry.lines, std::vector<std::string>{"Would run: meshtastic --set lora.region EU_868"});
    EXPECT_TRUE(session->asked.empty());
}

// Slots as the snapshot gives them, by index; slot 2 is a disabled "Off".
Json slot(int index, const char* role, Json settings) {
    return Json{{"index", index}, {"role", role}, {"settings", std::move(settings)}};
}

TEST_F(SettingsOptions, ChannelSlotsAndTheirHelpers) {
    // The radio has three channels, but the list is filled up to eight, so a place in it is also
    // the slot's index.
    auto slots = channel_slots_json(session->state.channels);
    ASSERT_EQ(slots.size(), 8u);
    EXPECT_EQ(slots[0], slot(0, "PRIMARY", {{"psk", "AQ=="}}));
    EXPECT_EQ(slots[2], slot(2, "DISABLED", {{"name", "Off"}, {"psk", "AQ=="}}));
    EXPECT_EQ(slots[7], slot(7, "DISABLED", Json::object()));
    EXPECT_TRUE(channel_name_in_use(slots, "Ops"));
    EXPECT_FALSE(channel_name_in_use(slots, "Off"));  // on a disabled slot
    EXPECT_FALSE(channel_name_in_use(slots, "ops"));
    // Slot 2 is disabled and so counts as free, though it still has a name and a key.
    EXPECT_EQ(first_free_channel_slot(slots), 2u);
    slots[0]["role"] = "DISABLED";
    for (int i = 1; i < 8; ++i) slots[i]["role"] = "SECONDARY";
    EXPECT_EQ(first_free_channel_slot(slots), std::nullopt);  // slot 0 never counts
    EXPECT_TRUE(channel_name_in_use(slots, ""));               // slots without a name
}

// The change carries the whole slot and not just the field that differs, so an expected row must
// repeat the name and key that stay.
Change channel_change(int index, const char* role, Json settings) { return change::Channel{slot(index, role, std::move(settings))}; }

TEST_F(SettingsOptions, ChannelOptions) {
    meshtastic::ChannelSettings a, b;
    a.name = "Alpha";
    a.psk = {1};
    b.name = "Bravo";
    b.psk = {2};
    meshtastic::Config::LoRaConfig lora;
    lora.region = meshtastic::Config_LoRaConfig_RegionCode::EU_868;
    lora.use_preset = true;
    meshtastic::Channel ca{0, a, meshtastic::Channel_Role::PRIMARY}, cb{1, b, meshtastic::Channel_Role::SECONDARY};
    const auto two_with_lora = backup::channel_set_url({ca, cb}, lora, true);
    // dup starts as a copy of b and is renamed on the next line, so it has b's key under a name
    // the radio already uses.
    meshtastic::ChannelSettings unnamed, dup = b;
    dup.name = "Ops";
    meshtastic::Channel cu{0, unnamed, meshtastic::Channel_Role::PRIMARY}, cd{1, dup, meshtastic::Channel_Role::SECONDARY},
        cb2{2, b, meshtastic::Channel_Role::SECONDARY};
    // Of the unnamed channel, Ops and Bravo, just Bravo can be added; it goes to slot 2, the first
    // free one.
    const auto add_link = backup::channel_set_url({cu, cd, cb2}, std::nullopt, true);

    const ChangeCase cases[] = {
        {"ten characters", {"--ch-add", "abcdefghij"}, {}},
        {"eleven characters", {"--ch-add", "abcdefghijk"}, {}, "Channel name must be shorter. Channel not added."},
        {"ten two-byte characters", {"--ch-add", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}, {}},
        {"add with an index fails first", {"--ch-add", "Ops", "--ch-index", "1"}, {},
         "'--ch-add' and '--ch-index' are incompatible. Channel not added."},
        {"name in use", {"--ch-add", "Ops"}, {}, "This node already has a 'Ops' channel. No changes were made."},
        {"delete 0", {"--ch-del", "--ch-index", "0"}, {}, "Cannot delete primary channel."},
        {"delete 8", {"--ch-del", "--ch-index", "8"}, {}, "There's no channel 8"},
        {"delete without index", {"--ch-del"}, {}, "Need to specify '--ch-index' for '--ch-del'."},
        {"delete 1 moves the later slots down", {"--ch-del", "--ch-index", "1"},
         {channel_change(1, "DISABLED", {{"name", "Off"}, {"psk", "AQ=="}}), channel_change(2, "DISABLED", Json::object())}},
        {"link replaces every slot, lora first", {"--ch-set-url", two_with_lora},
         {change::ConfigSection{"lora", Json{{"region", "EU_868"}, {"usePreset", true}}},
          channel_change(0, "PRIMARY", {{"name", "Alpha"}, {"psk", "AQ=="}}),
          channel_change(1, "SECONDARY", {{"name", "Bravo"}, {"psk", "Ag=="}}),
          channel_change(2, "DISABLED", Json::object())}},
        {"add link skips unnamed and taken names", {"--ch-add-url", add_link},
         {channel_change(2, "SECONDARY", {{"name", "Bravo"}, {"psk", "Ag=="}})}},
        {"psk none", {"--ch-set", "psk", "none", "--ch-index", "1"}, {channel_change(1, "SECONDARY", {{"name", "Ops"}, {"psk", "AA=="}})}},
        {"psk simple3", {"--ch-set", "psk", "simple3", "--ch-index", "1"}, {channel_change(1, "SECONDARY", {{"name", "Ops"}, {"psk", "BA=="}})}},
        {"bad psk", {"--ch-set", "psk", "word", "--ch-index", "1"}, {},
         "A key must be random, none, default, simpleN, base64:\u2026 or 0x\u2026, not Str(\"word\")"},
        {"nested field created", {"--ch-set", "module_settings.position_precision", "13", "--ch-set", "uplinkEnabled", "yes", "--ch-index", "1"},
         {channel_change(1, "SECONDARY", {{"name", "Ops"}, {"psk", "AQ=="}, {"uplinkEnabled", true}, {"moduleSettings", {{"positionPrecision", 13}}}})}},
        {"unknown channel field", {"--ch-set", "colour", "red", "--ch-index", "1"}, {},
         "ChannelSettings does not have an attribute colour. Choices are: name, psk, uplink_enabled, downlink_enabled, "
         "module_settings.position_precision, module_settings.is_muted"},
        {"set without index", {"--ch-set", "name", "x"}, {}, "Need to specify '--ch-index'."},
        {"set the same value changes nothing", {"--ch-set", "name", "Ops", "--ch-index", "1"}, {}},
        {"enable 0", {"--ch-enable", "--ch-index", "0"}, {}, "Cannot enable/disable PRIMARY channel."},
        {"enable a disabled slot", {"--ch-enable", "--ch-index", "2"},
         {channel_change(2, "SECONDARY", {{"name", "Off"}, {"psk", "AQ=="}})}},
        {"disable with pairs keeps the values on a disabled slot", {"--ch-disable", "--ch-set", "name", "Low", "--ch-index", "1"},
         {channel_change(1, "DISABLED", {{"name", "Low"}, {"psk", "AQ=="}})}},
        {"preset on the primary", {"--ch-shortfast", "--ch-longmoderate", "--ch-index", "0"},
         {change::Config{"lora", "modem_preset", "LONG_MODERATE"}, change::Config{"lora", "modem_preset", "SHORT_FAST"}}},
        {"preset on a secondary", {"--ch-longfast", "--ch-index", "1"}, {}, "Cannot set modem preset for non-primary channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = collect(c.words);
        if (!c.error.empty()) {
            ASSERT_FALSE(o.status);
            EXPECT_EQ(o.status.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(o.status) << o.status.error().message();
        if (c.words[0] == "--ch-add") {
            ASSERT_EQ(o.changes.size(), 1u);
            const auto& ch = std::get<change::Channel>(o.changes[0]).channel;
            EXPECT_EQ(ch["index"], 2);
            EXPECT_EQ(ch["role"], "SECONDARY");
            EXPECT_EQ(ch["settings"]["name"], c.words[1]);
            // Base64 writes 4 characters for each started group of 3 bytes: 32 bytes make 11
            // groups and 44 characters.
            EXPECT_EQ(ch["settings"]["psk"].get<std::string>().size(), 44u);  // 32 bytes
            EXPECT_EQ(o.lines, std::vector<std::string>{"Setting newly-added channel's 2 as '--ch-index' for further modifications"});
            continue;
        }
        EXPECT_EQ(changes::changes_to_json_text(o.changes), changes::changes_to_json_text(c.changes));
    }

    // An added channel takes the index for the options after it.
    auto added = collect({"--ch-set", "uplink_enabled", "true", "--ch-add", "New"});
    ASSERT_TRUE(added.status) << added.status.error().message();
    // The first change already carries the field, so --ch-add is dealt with before --ch-set
    // although it was typed after it.
    EXPECT_EQ(std::get<change::Channel>(added.changes[0]).channel["settings"]["uplinkEnabled"], true);
    // psk random draws a new 32-byte key each time.
    auto r1 = collect({"--ch-set", "psk", "random", "--ch-index", "1"}), r2 = collect({"--ch-set", "psk", "random", "--ch-index", "1"});
    const auto k1 = std::get<change::Channel>(r1.changes[0]).channel["settings"]["psk"];
    EXPECT_EQ(k1.get<std::string>().size(), 44u);
    // With 32 random bytes in each, two equal keys are too unlikely to matter, so a match would
    // mean the key wasn't drawn anew.
    EXPECT_NE(k1, std::get<change::Channel>(r2.changes[0]).channel["settings"]["psk"]);
    // The gaps warning comes before the refusal of slot 0.
    EXPECT_EQ(collect({"--ch-enable", "--ch-index", "0"}).lines,
              std::vector<std::string>{"warn: --ch-enable and --ch-disable can leave gaps in the channel list; prefer --ch-add and --ch-del."});
    // No free slot left.
    for (int i = 3; i < 8; ++i) {
        // standard_state ends at slot 2, so pushing 3 to 7 in order keeps each channel's index
        // equal to its place in the list. No key is set, which is why the settings expected below
        // hold just a name.
        meshtastic::ChannelSettings named;
        named.name = "n" + std::to_string(i);
        session->state.channels.push_back({i, named, meshtastic::Channel_Role::SECONDARY});
    }
    session->state.channels[2].role = meshtastic::Channel_Role::SECONDARY;
    EXPECT_EQ(collect({"--ch-add", "Zulu"}).status.error().message(), "No free channels were found");

    // Deleting 3 moves 4 to 7 down and disables the last slot.
    auto deleted = collect({"--ch-del", "--ch-index", "3"});
    ASSERT_TRUE(deleted.status) << deleted.status.error().message();
    // n4 takes slot 3, and so on up to n7 in slot 6. Slots 0 to 2 lie before the deleted one and
    // give no change.
    EXPECT_EQ(changes::changes_to_json_text(deleted.changes),
              changes::changes_to_json_text({channel_change(3, "SECONDARY", {{"name", "n4"}}),
                                             channel_change(4, "SECONDARY", {{"name", "n5"}}),
                                             channel_change(5, "SECONDARY", {{"name", "n6"}}),
                                             channel_change(6, "SECONDARY", {{"name", "n7"}}),
                                             channel_change(7, "DISABLED", Json::object())}));
}

}  // namespace
