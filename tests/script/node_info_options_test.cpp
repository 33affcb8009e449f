// The node, message and information options against a stand-in session that records every
// admin request and answers from a state the test sets.
#include "script/exec/info_options.hpp"
#include "script/exec/node_options.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "backup/channel_link.hpp"
#include "script/args/parse.hpp"
#include "support/fake_session.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

using namespace zorvi;
using namespace zorvi::script;

namespace {

using Payload = meshtastic::AdminMessage::PayloadVariant;
using Answer = Result<std::optional<meshtastic::AdminMessage>>;
using Case = Payload::Case;
using Lines = std::vector<std::string>;

// In decimal this is 169552957, which is how the "My info" line of --info prints it.
constexpr std::uint32_t own_num = 0x0a1b2c3d;
// The command lines name this node as !a3f2c19e, an exclamation mark followed by the number in
// eight hex digits.
constexpr std::uint32_t remote_num = 0xa3f2c19e;

// Replaces the admin channel of the fake session. Nothing is transmitted: a test reads asked to
// see what a command line wanted to send, and sets answer to decide what the code under test hears
// back.
class Recording : public test_support::FakeSession {
public:
    // An empty destination means the request was addressed to no particular node, which is what
    // the node list tests expect for changes to the connected radio.
    struct Asked {
        std::optional<std::uint32_t> destination;
        Payload payload;
        bool want_response;
    };
    // Requests pile up over several runs within one test, so a test clears this before it counts
    // the requests of the next run.
    std::vector<Asked> asked;
    // The default reply is a success that carries no message, which differs from a failure. The
    // lambda spells out its return type because nullopt alone would not be deduced as an Answer.
    std::function<Answer(const Asked&)> answer = [](const Asked&) -> Answer { return std::nullopt; };

    asio::awaitable<Answer> admin_request(std::optional<std::uint32_t> destination, Payload payload,
                                          bool want_response) override {
        // The request is stored before the answer is computed, so a request that is answered with
        // a failure still shows up in the record. The callback gets a reference into the vector
        // and must not clear or extend asked while it uses it.
        asked.push_back({destination, std::move(payload), want_response});
        co_return answer(asked.back());
    }
};

// Answers reads the way a node holding canned messages and a ringtone does; remote reads get a
// node with its own LoRa section and one channel.
Answer node_answer(const Recording::Asked& a) {
    // Each getter gives null unless the payload holds that variant, so the chain acts as a switch
    // over the request kind. Requests it doesn't know end in nullopt, a success without content.
    meshtastic::AdminMessage m;
    const auto& p = a.payload;
    if (p.get_canned_message_module_messages_request()) m.payload_variant.set_get_canned_message_module_messages_response("Yes|No");
    else if (p.get_ringtone_request()) m.payload_variant.set_get_ringtone_response("beep:d=4");
    else if (p.get_owner_request()) m.payload_variant.set_get_owner_response().long_name = "Far";
    else if (p.get_config_request() && *p.get_config_request() == meshtastic::AdminMessage_ConfigType::LORA_CONFIG)
        m.payload_variant.set_get_config_response().payload_variant.set_lora().hop_limit = 7;
    else if (const auto* slot = p.get_channel_request(); slot && *slot == 1) {
        auto& ch = m.payload_variant.set_get_channel_response();
        ch.role = meshtastic::Channel_Role::PRIMARY;
        ch.settings = meshtastic::ChannelSettings{};
        ch.settings->name = "FarChan";
    } else
        return std::nullopt;
    return m;
}

// Builds a node with a user and both names. Everything else stays at its default: never heard, no
// battery metrics, neither favourite nor ignored.
meshtastic::NodeInfo node(std::uint32_t num, std::string long_name, std::string short_name) {
    meshtastic::NodeInfo n;
    n.num = num;
    n.user = meshtastic::User{};
    n.user->long_name = std::move(long_name);
    n.user->short_name = std::move(short_name);
    return n;
}

// Holds the outcome of one command line. Lines printed before a failure are kept, so a test can
// check both how far the line got and why it stopped.
struct LineRun {
    Status status;
    Lines lines;
    // Gives an empty string on success, so comparing it with an expected message also fails when
    // the command unexpectedly succeeds.
    std::string error() const { return status ? "" : status.error().message(); }
};

// The test framework builds a new fixture for each test, so changes to the session state or the
// temporary directory don't leak from one test to the next. Runs inside one test do share them.
struct NodeInfoOptions : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<Recording> session = std::make_shared<Recording>();
    test_support::TempDir dir;

    NodeInfoOptions() {
        auto& s = session->state;
        s.my_info = meshtastic::MyNodeInfo{};
        s.my_info->my_node_num = own_num;
        // The owner line of --info is taken from this entry, found through my_node_num; erasing it
        // later turns the owner into "? (?)".
        s.nodes[own_num] = node(own_num, "Base camp", "BC");
        s.nodes[remote_num] = node(remote_num, "Hill", "HL");
        s.channels.resize(3);
        s.channels[0].index = 0;
        s.channels[0].role = meshtastic::Channel_Role::PRIMARY;
        s.channels[0].settings = meshtastic::ChannelSettings{};
        // The one-byte key shows up as "AQ==" in the channel lines of --info, the base64 of the
        // single byte 1.
        s.channels[0].settings->psk = {1};
        s.channels[1].index = 1;
        s.channels[1].role = meshtastic::Channel_Role::SECONDARY;
        s.channels[1].settings = meshtastic::ChannelSettings{};
        s.channels[1].settings->name = "Ops";
        s.channels[2].index = 2;  // disabled
        s.config.resize(1);
        // This local hop limit is what --get and --info print unless the settings are read from
        // another node.
        s.config[0].payload_variant.set_lora().hop_limit = 3;
    }

    // Parses the words and drives the coroutine to its end on the calling thread, so the caller
    // gets a finished result. may_change maps to the script permission that guards secrets;
    // may_restart is granted throughout.
    LineRun run(const std::vector<std::string>& words, bool dry_run = false, bool may_change = true) {
        LineRun r;
        auto args = parse_command_line(words);
        // A parse error is recorded without leaving the function, and the empty ParsedArgs further
        // down keeps the rest runnable. Errors a test expects must therefore come from execution,
        // not from parsing.
        EXPECT_TRUE(args) << args.error();
        // The output callback writes into the local r by reference. That works because io.run
        // below doesn't return until the coroutine has finished or has nothing left to wait for.
        ExecContext context{
            .output = [&r](OutputLine l) { r.lines.push_back((l.warn ? "warn: " : "") + l.text); },
            .send_limiter = nullptr,
            .session = session,
            .mesh = nullptr,
            .may_change_settings = may_change,
            .may_restart = true,
            .dry_run = dry_run,
            .from_terminal = true,
            .wifi_update_waits = nullptr,
            .clock = {},
        };
        bool done = false;
        asio::co_spawn(io, exec_command_line(std::move(context), args.value_or(ParsedArgs{})),
                       [&](std::exception_ptr e, Status s) {
                           // Throwing here carries an exception from the coroutine out of io.run
                           // and into the test, where it would otherwise be lost.
                           if (e) std::rethrow_exception(e);
                           r.status = std::move(s);
                           done = true;
                       });
        // An io_context that has run out of work stays stopped, and a later run would return at
        // once without executing anything. Tests that call this helper several times depend on the
        // restart.
        io.restart();
        io.run();
        // Stays false when the coroutine is still suspended after the context ran out of work, for
        // example on an event nobody will deliver. Without this check such a hang would look like
        // a default status.
        EXPECT_TRUE(done);
        return r;
    }

    // Reduces the record to the request kinds in sending order, which is enough to check order and
    // repetition without comparing payloads.
    std::vector<Case> cases() const {
        std::vector<Case> out;
        for (const auto& a : session->asked) out.push_back(a.payload.which());
        return out;
    }
};

TEST_F(NodeInfoOptions, NodeListRowsRunInTableOrderToTheTarget) {
    session->answer = node_answer;  // the owner confirms the changes
    // The words are deliberately out of order: removal, favourite, ignore and reset come out in
    // that sequence whatever the line says. The targets also cover three spellings, hex 0x10 as
    // !00000010, decimal 7 as !00000007 and the ID form.
    auto r = run({"--reset-nodedb", "--set-ignored-node", "0x10", "--remove-node", "!a3f2c19e", "--set-favorite-node", "7"});
    ASSERT_TRUE(r.status) << r.error();
    EXPECT_EQ(r.lines, (Lines{"Removed !a3f2c19e", "Favourited !00000007", "Ignoring !00000010", "Cleared the node list"}));
    std::vector<Case> sent;
    for (const auto& a : session->asked) {
        if (a.payload.which() == Case::get_owner_request) continue;  // the confirmation
        sent.push_back(a.payload.which());
        // No destination was given, so each change goes to the connected radio, and none of them
        // asks for a response.
        EXPECT_EQ(a.destination, std::nullopt);
        EXPECT_FALSE(a.want_response);
    }
    EXPECT_EQ(sent, (std::vector<Case>{Case::remove_by_nodenum, Case::set_favorite_node, Case::set_ignored_node,
                                       Case::nodedb_reset}));
    // Removal runs first, so it is the first request on record even though confirmations may be
    // mixed in later.
    EXPECT_EQ(*session->asked[0].payload.remove_by_nodenum(), remote_num);

    session->asked.clear();
    // The dry run keeps the same ordering rule: the favourite change named last is reported first.
    // Its lines are those of a real run with "Would do: " in front.
    auto dry = run({"--set-ignored-node", "!a3f2c19e", "--remove-ignored-node", "1", "--remove-favorite-node", "2"}, true);
    ASSERT_TRUE(dry.status) << dry.error();
    EXPECT_EQ(dry.lines, (Lines{"Would do: Unfavourited !00000002", "Would do: Ignoring !a3f2c19e",
                                "Would do: Stopped ignoring !00000001"}));
    EXPECT_TRUE(session->asked.empty());

    // A failing row ends the line: the later rows are not sent.
    session->answer = [](const Recording::Asked&) -> Answer { return fail("The radio didn't answer"); };
    // The record was empty after the dry run, so cases() shows this line alone. The removal is
    // attempted and refused, and the reset that follows it must not go out.
    auto failed = run({"--remove-node", "5", "--reset-nodedb"});
    EXPECT_EQ(failed.error(), "The radio didn't answer");
    EXPECT_EQ(cases(), std::vector<Case>{Case::remove_by_nodenum});
    // The bad ID passes the parser, which run() checks, and is turned down when the row is
    // executed.
    EXPECT_EQ(run({"--remove-node", "zz"}).error(), "zz isn't a node ID (like !a3f2c19e)");
}

TEST_F(NodeInfoOptions, ContactLinksAreCheckedBeforeAnythingIsSent) {
    meshtastic::SharedContact contact;
    contact.node_num = remote_num;
    contact.user = meshtastic::User{};
    contact.user->long_name = "Hill";
    contact.manually_verified = true;
    // The link carries the encoded contact after the hash, in the URL-safe base64 alphabet.
    const auto link = "https://meshtastic.org/v/#" + base64url_encode(meshtastic::shared_contact_encode(contact));

    session->answer = node_answer;
    auto dry = run({"--add-contact", link}, true);
    EXPECT_EQ(dry.lines, Lines{"Would add contact !a3f2c19e"});
    EXPECT_TRUE(session->asked.empty());
    auto r = run({"--add-contact", link});
    ASSERT_TRUE(r.status) << r.error();
    EXPECT_EQ(r.lines, Lines{"Added contact !a3f2c19e"});
    ASSERT_FALSE(session->asked.empty());
    // The getter returns null for another variant, so this has to hold before the dereference
    // below. Just the first request is examined, as further ones may follow the contact.
    ASSERT_NE(session->asked[0].payload.add_contact(), nullptr);
    EXPECT_EQ(*session->asked[0].payload.add_contact(), contact);

    session->asked.clear();
    // A default contact has neither a node number nor a user. Its link has the right form and
    // decodes, and is still refused.
    meshtastic::SharedContact empty;
    struct Bad {
        std::string link, error;
    };
    // The rows fail at successive stages: no hash to split at, a tail outside the base64 alphabet,
    // and a tail that decodes to a contact with nothing in it. Each stage has its own message.
    for (const auto& bad : std::vector<Bad>{
             {"no hash here", "That isn't a contact link"},
             {"https://meshtastic.org/v/#***", "That contact link is damaged"},
             {"https://meshtastic.org/v/#" + base64url_encode(meshtastic::shared_contact_encode(empty)),
              "That contact link is empty"},
         }) {
        EXPECT_EQ(run({"--add-contact", bad.link}).error(), bad.error) << bad.link;
    }
    // The record was cleared before the loop, so this shows that no rejected link led to a
    // request.
    EXPECT_TRUE(session->asked.empty());
}

TEST_F(NodeInfoOptions, ChannelIndexMustNameAnActiveChannel) {
    EXPECT_TRUE(check_channel_index(session->state.channels, 0));
    EXPECT_TRUE(check_channel_index(session->state.channels, 1));
    // Index 2 exists but has the default, disabled role, while index 5 lies past the three
    // channels of the fixture. Both give the same message, so a caller can't tell the two cases
    // apart.
    for (std::uint32_t index : {2u, 5u})
        EXPECT_EQ(check_channel_index(session->state.channels, index).error().message(),
                  fmt::format("{} is not a valid channel. Channel must not be DISABLED.", index));

    struct Row {
        std::vector<std::string> words;
        std::string error;
    };
    // The rows fix the order of the checks. With both a bad target and a bad channel, the channel
    // is reported; the target "zz" is reported once the channel is left at its default. Telemetry
    // also refuses ^all, because it needs one node to ask.
    for (const auto& row : std::vector<Row>{
             {{"--sendtext", "hi", "--ch-index", "2"}, "2 is not a valid channel. Channel must not be DISABLED."},
             {{"--traceroute", "zz", "--ch-index", "5"}, "5 is not a valid channel. Channel must not be DISABLED."},
             {{"--traceroute", "zz"}, "zz isn't a node ID (like !a3f2c19e)"},
             {{"--request-telemetry"}, "Must use a destination node ID."},
             {{"--request-telemetry", "--dest", "^all"}, "Must use a destination node ID."},
             {{"--request-position", "--dest", "!a3f2c19e", "--ch-index", "2"},
              "2 is not a valid channel. Channel must not be DISABLED."},
             {{"--request-position"}, "Must use a destination node ID."},
         }) {
        auto r = run(row.words);
        EXPECT_EQ(r.error(), row.error) << row.words.front();
        // Refusals come before the line that announces the action, so a rejected command prints
        // nothing.
        EXPECT_TRUE(r.lines.empty()) << row.words.front();
    }
    // Covers all the rows at once: not one of them put a packet in the send queue.
    EXPECT_TRUE(session->queued().empty());
}

TEST_F(NodeInfoOptions, DryRunsSayWhatWouldBeSent) {
    struct Row {
        std::vector<std::string> words;
        std::string line;
    };
    // Leaving out --dest and naming ^all mean the same to --sendtext. A telemetry request without
    // a type falls back to device telemetry, and a given type is repeated in the text as written.
    for (const auto& row : std::vector<Row>{
             {{"--sendtext", "hi"}, "Would send \"hi\" to everyone on channel 0"},
             {{"--sendtext", "hi", "--dest", "^all"}, "Would send \"hi\" to everyone on channel 0"},
             {{"--sendtext", "hi", "--private", "--dest", "!a3f2c19e", "--ch-index", "1"},
              "Would send \"hi\" to !a3f2c19e on channel 1"},
             {{"--traceroute", "!a3f2c19e"}, "Would trace the route to !a3f2c19e"},
             {{"--request-telemetry", "--dest", "!a3f2c19e"}, "Would ask !a3f2c19e for device telemetry"},
             {{"--request-telemetry", "rain", "--dest", "!a3f2c19e"}, "Would ask !a3f2c19e for rain telemetry"},
             {{"--request-position", "--dest", "!a3f2c19e"}, "Would ask !a3f2c19e for its position"},
         }) {
        auto r = run(row.words, true);
        ASSERT_TRUE(r.status) << r.error();
        EXPECT_EQ(r.lines, Lines{row.line});
    }
    // Messages go through the packet queue and admin changes through asked, so both have to be
    // empty to show that a dry run sends nothing.
    EXPECT_TRUE(session->queued().empty());
    EXPECT_TRUE(session->asked.empty());
}

TEST(FormatTraceroute, PrintsTheRouteOutAndBack) {
    using nlohmann::json;
    // Repeated digits make each node easy to spot in the expected text.
    const std::uint32_t a = 0xaaaaaaaa, b = 0xbbbbbbbb, hop = 0x11111111;
    struct Row {
        json record;
        std::string text;
    };
    // A route with n hops in between has n + 1 arrivals, each with its own SNR. In the first row
    // the hop is reached at 6.5 dB, and the null for the destination prints as "?dB". Values that
    // are missing altogether, as in the third row, print the same way. The way back starts at the
    // destination and needs no hops to be shown, as the second row proves. In the last row
    // malformed node numbers become !00000000 and the SNR given as text becomes unknown.
    for (const auto& row : std::vector<Row>{
             {{{"from", a}, {"to", b}, {"towards", {hop}}, {"snrTowards", {6.5, nullptr}}, {"snrBack", json::array()}},
              "Route traced towards destination:\n!aaaaaaaa --> !11111111 (6.5dB) --> !bbbbbbbb (?dB)"},
             {{{"from", a}, {"to", b}, {"towards", json::array()}, {"snrTowards", {4}}, {"back", json::array()},
               {"snrBack", {-2.25}}},
              "Route traced towards destination:\n!aaaaaaaa --> !bbbbbbbb (4dB)\n"
              "Route traced back to us:\n!bbbbbbbb --> !aaaaaaaa (-2.25dB)"},
             {{{"from", a}, {"to", b}, {"towards", {hop}}, {"back", {hop}}, {"snrBack", {5.25}}},
              "Route traced towards destination:\n!aaaaaaaa --> !11111111 (?dB) --> !bbbbbbbb (?dB)\n"
              "Route traced back to us:\n!bbbbbbbb --> !11111111 (5.25dB) --> !aaaaaaaa (?dB)"},
             // Both arrays empty, or no back array at all: no way back is printed.
             {{{"from", a}, {"to", b}, {"back", json::array()}, {"snrBack", json::array()}},
              "Route traced towards destination:\n!aaaaaaaa --> !bbbbbbbb (?dB)"},
             {{{"from", -1}, {"to", "x"}, {"towards", {1.5}}, {"snrTowards", {-3.75, "6"}}},
              "Route traced towards destination:\n!00000000 --> !00000000 (-3.75dB) --> !00000000 (?dB)"},
         }) {
        // The record is dumped on a mismatch because the rows have no names to tell them apart.
        EXPECT_EQ(format_traceroute(row.record), row.text) << row.record.dump();
    }
}

TEST_F(NodeInfoOptions, DeviceMetadataBeforeAndAfterTheRadioSentIt) {
    auto before = run({"--device-metadata"});
    ASSERT_TRUE(before.status) << before.error();
    // Without metadata the command still succeeds, with a question mark for the version and a JSON
    // null as its second line.
    EXPECT_EQ(before.lines, (Lines{"firmware_version: ?", "null"}));

    // This refers to the object inside the session state, so the later edit of panel_class is seen
    // by the next run without storing anything back.
    auto& metadata = session->state.metadata.emplace();
    metadata.firmware_version = "2.7.15";
    metadata.display = meshtastic::DisplayInfo{};
    metadata.display->width = 128;
    metadata.display->height = 64;
    metadata.display->format = 1;
    metadata.display->panel_class = 1;
    metadata.display->has_touch = true;
    // Even with a destination the command prints what the session already holds; the empty record
    // checked further down shows that the remote node isn't asked.
    auto after = run({"--device-metadata", "--dest", "!a3f2c19e"});
    ASSERT_TRUE(after.status) << after.error();
    ASSERT_EQ(after.lines.size(), 2u);
    EXPECT_EQ(after.lines[0], "firmware_version: 2.7.15");
    // The JSON is one output line with line breaks inside it, indented by two spaces. Numbers
    // become names on the way: format 1 prints as MONO_VLSB and panel class 1 as OLED.
    EXPECT_NE(after.lines[1].find("\"display\": {\n    \"width\": 128,\n    \"height\": 64,\n    \"format\": \"MONO_VLSB\",\n"
                                  "    \"panelClass\": \"OLED\",\n    \"hasTouch\": true\n  }"),
              std::string::npos)
        << after.lines[1];
    EXPECT_TRUE(session->asked.empty());

    struct Caps {
        meshtastic::DisplayInfo display;
        std::string text;
    };
    auto caps = [](std::uint32_t w, std::uint32_t h, std::int32_t f, std::int32_t p, bool t) {
        return meshtastic::DisplayInfo{w, h, f, p, t};
    };
    // Fields at zero or false are left out, so an all-default display gives "{}". In the second
    // row the width of 0 disappears while format 2 and panel class 5 turn into names.
    for (const auto& row : std::vector<Caps>{
             {caps(0, 0, 0, 0, false), "{}"},
             {caps(0, 240, 2, 5, false), R"({"height":240,"format":"RGB565","panelClass":"HUB75"})"},
             {caps(1, 0, 0, 4, false), R"({"width":1,"panelClass":"EINK"})"},
         }) {
        // The fallback text makes a failed conversion show up as a plain mismatch instead of
        // reading a value that isn't there.
        EXPECT_EQ(display_caps_json(row.display).value_or("(failed)"), row.text);
    }
    // A number without a known name is an error rather than being printed as it is.
    EXPECT_EQ(display_caps_json(caps(0, 0, 3, 0, false)).error().message(), "Invalid variant 3");

    // The firmware line is printed before the display is converted, so the failing run still
    // leaves that one line behind.
    metadata.display->panel_class = 6;
    auto bad = run({"--device-metadata"});
    EXPECT_EQ(bad.error(), "Invalid variant 6");
    EXPECT_EQ(bad.lines, Lines{"firmware_version: 2.7.15"});
}

TEST_F(NodeInfoOptions, ACommittedLineReadsTheRadioAfresh) {
    session->state.metadata.emplace().firmware_version = "before";
    session->answer = [this](const Recording::Asked& a) -> Answer {
        // The radio reports new metadata once the edit is committed.
        if (a.payload.commit_edit_settings()) session->state.metadata->firmware_version = "after";
        return node_answer(a);
    };
    // A dry run commits nothing, so the old version remains. The five lines are the settings line,
    // the version, the metadata JSON, the support line and the firmware line.
    auto dry = run({"--set-owner", "New", "--device-metadata", "--support"}, true);
    ASSERT_TRUE(dry.status) << dry.error();
    ASSERT_EQ(dry.lines.size(), 5u);
    EXPECT_EQ(dry.lines[0], "Would run: meshtastic --set-owner New");
    EXPECT_EQ(dry.lines[1], "firmware_version: before");
    EXPECT_EQ(dry.lines.back(), "Firmware before");

    auto r = run({"--set-owner", "New", "--device-metadata", "--support"});
    ASSERT_TRUE(r.status) << r.error();
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0], "Wrote 1 settings update");
    // Both information options have to use the refreshed state: this one checks --device-metadata,
    // and the last line checks --support.
    EXPECT_EQ(r.lines[1], "firmware_version: after");
    EXPECT_EQ(r.lines.back(), "Firmware after");
}

TEST_F(NodeInfoOptions, CannedMessagesAndRingtoneAreReadOnce) {
    session->answer = node_answer;
    // A dry run still performs reads, as they change nothing on the radio. Asking for the ringtone
    // alone fetches the canned messages too, and in that order.
    auto ringtone = run({"--get-ringtone"}, true);
    ASSERT_TRUE(ringtone.status) << ringtone.error();
    EXPECT_EQ(ringtone.lines, Lines{"ringtone:beep:d=4"});
    EXPECT_EQ(cases(), (std::vector<Case>{Case::get_canned_message_module_messages_request, Case::get_ringtone_request}));

    session->asked.clear();
    // With the external notification module excluded, the ringtone request is skipped and the
    // value printed is empty. The canned messages are still requested just once although both
    // options are on the line.
    session->state.metadata.emplace().excluded_modules = meshtastic::ExcludedModules::EXTNOTIF_CONFIG;
    auto both = run({"--get-ringtone", "--get-canned-message"});
    EXPECT_EQ(both.lines, (Lines{"canned_plugin_message:Yes|No", "ringtone:"}));
    EXPECT_EQ(cases(), std::vector<Case>{Case::get_canned_message_module_messages_request});
}

TEST_F(NodeInfoOptions, InfoDescribesTheRadioAndTheTargetsSettings) {
    auto& s = session->state;
    s.metadata.emplace().firmware_version = "2.7.15";
    auto r = run({"--info"});
    ASSERT_TRUE(r.status) << r.error();
    // The expected link comes from the same helper the program uses, so this checks which channels
    // and LoRa section go in rather than the encoding. The false asks for the primary channel
    // alone.
    const auto url = backup::channel_set_url(s.channels, s.config[0].payload_variant.lora() ? std::optional(*s.config[0].payload_variant.lora()) : std::nullopt, false);
    // The disabled third channel is left out of the list, and fields at their defaults are left
    // out of the JSON.
    EXPECT_EQ(r.lines, (Lines{
                           "Owner: Base camp (BC)",
                           "My info: {\"myNodeNum\":169552957}",
                           "Metadata: {\"firmwareVersion\":\"2.7.15\"}",
                           "Preferences: [{\"lora\":{\"hopLimit\":3}}]",
                           "Module preferences: []",
                           "Channels:",
                           "  Index 0: PRIMARY {\"psk\":\"AQ==\"}",
                           "  Index 1: SECONDARY {\"name\":\"Ops\"}",
                           "Primary channel URL: " + url,
                       }));

    // A remote destination: the radio's own lines, the node's settings.
    session->answer = node_answer;
    auto remote = run({"--info", "--dest", "!a3f2c19e"});
    ASSERT_TRUE(remote.status) << remote.error();
    ASSERT_EQ(remote.lines.size(), 9u);
    EXPECT_EQ(remote.lines[0], "Reading settings from !a3f2c19e over the mesh\u2026");
    // The owner remains that of the connected radio, although node_answer would report "Far" for
    // the remote one. Only the preferences, channels and link switch over to the remote node.
    EXPECT_EQ(remote.lines[1], "Owner: Base camp (BC)");
    EXPECT_EQ(remote.lines[3], "Metadata: {\"firmwareVersion\":\"2.7.15\"}");
    EXPECT_EQ(remote.lines[4], "Preferences: [{\"lora\":{\"hopLimit\":7}}]");
    EXPECT_EQ(remote.lines[7], "  Index 0: PRIMARY {\"name\":\"FarChan\"}");
    // Rebuilds the channel and LoRa section that node_answer hands out, so the link is compared
    // with the remote settings and not the local ones.
    meshtastic::Channel far;
    far.role = meshtastic::Channel_Role::PRIMARY;
    far.settings = meshtastic::ChannelSettings{};
    far.settings->name = "FarChan";
    meshtastic::Config::LoRaConfig lora;
    lora.hop_limit = 7;
    EXPECT_EQ(remote.lines[8], "Primary channel URL: " + backup::channel_set_url({far}, lora, false));

    // Without its own node's entry the owner is unknown.
    s.nodes.erase(own_num);
    // The answer is reset to an empty one, so the missing owner can't be filled in from the
    // radio's reply.
    session->answer = [](const Recording::Asked&) -> Answer { return std::nullopt; };
    EXPECT_EQ(run({"--info"}).lines.front(), "Owner: ? (?)");
}

TEST_F(NodeInfoOptions, ReadingKeysNeedsThePermissionToChangeSettings) {
    struct Row {
        std::vector<std::string> words;
        std::string refused;  // empty: allowed
    };
    // Asking for a whole section is refused when it holds a secret, so "mqtt" fails while
    // mqtt.address passes. The camel case wifiPsk counts the same as wifi_psk. One secret among
    // several words is enough to refuse the line, and the message names the option that asked for
    // it.
    for (const auto& row : std::vector<Row>{
             {{"--info"}, "--info"},
             {{"--export-config"}, "--export-config"},
             {{"--export-config", "out.yaml"}, "--export-config"},
             {{"--nodes", "--get", "lora.region", "--get", "security.private_key"}, "--get"},
             {{"--get", "security"}, "--get"},
             {{"--get", "network.wifi_psk"}, "--get"},
             {{"--get", "network.wifiPsk"}, "--get"},
             {{"--get", "network"}, "--get"},
             {{"--get", "mqtt.password"}, "--get"},
             {{"--get", "mqtt"}, "--get"},
             {{"--get", "bluetooth.fixed_pin"}, "--get"},
             {{"--nodes", "--qr", "--support"}, "--qr"},
             {{"--qr-all"}, "--qr-all"},
             {{"--get", "lora.region", "--get", "network.wifi_ssid", "--get", "mqtt.address"}, ""},
             {{"--get", "bluetooth.mode"}, ""},
             {{"--nodes", "--support"}, ""},
         }) {
        auto r = run(row.words, false, false);
        if (row.refused.empty()) {
            EXPECT_TRUE(r.status) << r.error();
            continue;
        }
        EXPECT_EQ(r.error(), "Not allowed to read the radio's keys (" + row.refused +
                                 "). Tick \"May change settings\" in this script's options.")
            << row.words.back();
        // Even lines with --nodes in them print nothing, so the permission is checked for the
        // whole line before the first option runs.
        EXPECT_TRUE(r.lines.empty());
    }
    // Holds for the permitted rows as well: they are answered from the session state without a
    // request to the radio.
    EXPECT_TRUE(session->asked.empty());
}

TEST_F(NodeInfoOptions, NodesTablePadsByCharactersAndSortsByLastHeard) {
    EXPECT_EQ(nodes_header_line(), "ID         User                   AKA       SNR  Hops  Battery");
    auto& nodes = session->state.nodes;
    nodes.clear();
    // Returns a reference into the table so that the caller can fill in the fields that matter to
    // its row.
    auto add = [&](std::uint32_t num, std::uint32_t heard) -> meshtastic::NodeInfo& {
        auto& n = nodes[num] = node(num, "N" + std::to_string(num), "n");
        n.last_heard = heard;
        return n;
    };
    auto& powered = add(1, 100);
    // A level of 101 prints as "Powered", whereas the reported 0 of the next node prints as "0%".
    // Nodes without metrics leave the column blank.
    powered.device_metrics.emplace().battery_level = 101;
    powered.snr = -7.5f;
    powered.hops_away = 2;
    add(2, 0).device_metrics.emplace().battery_level = 0;
    // This name has 13 characters but 15 bytes in UTF-8. Padding by bytes would shift its
    // remaining columns two places to the left.
    add(3, 300).user->long_name = "Zoë Ünderhill";
    // A node without a user keeps its row, with both name columns blank.
    add(4, 0).user.reset();
    auto r = run({"--nodes"});
    ASSERT_TRUE(r.status) << r.error();
    // The most recently heard node comes first, 300 before 100. Nodes 2 and 4 were never heard and
    // follow at the end, ordered by number.
    EXPECT_EQ(r.lines, (Lines{
                           "ID         User                   AKA       SNR  Hops  Battery",
                           "!00000003  Zoë Ünderhill          n                           ",
                           "!00000001  N1                     n        -7.5     2  Powered",
                           "!00000002  N2                     n                         0%",
                           "!00000004                                                     ",
                       }));
    // Longer values are not cut.
    meshtastic::NodeInfo wide = node(5, std::string(30, 'x'), "abcdefgh");
    // 12.25 is exactly representable in binary, so rounding to one decimal is a tie and goes to
    // the even digit: 12.2, not 12.3.
    wide.snr = 12.25f;
    EXPECT_EQ(nodes_row_line(wide), "!00000005  " + std::string(30, 'x') + " abcdefgh   12.2" + std::string(15, ' '));
}

TEST_F(NodeInfoOptions, QrAndContactLinks) {
    auto& s = session->state;
    // When both options are given, the wider one wins and a single link is printed, whatever their
    // order.
    auto qr = run({"--qr-all", "--qr"});
    ASSERT_TRUE(qr.status) << qr.error();
    EXPECT_EQ(qr.lines, Lines{"All channel URL: " + backup::channel_set_url(s.channels, *s.config[0].payload_variant.lora(), true)});
    EXPECT_EQ(run({"--qr"}).lines,
              Lines{"Primary channel URL: " + backup::channel_set_url(s.channels, *s.config[0].payload_variant.lora(), false)});

    struct Row {
        std::vector<std::string> flags;
        bool ignore, verified;
    };
    // The two flags map to separate fields of the contact, and the last row shows that they
    // combine in either order.
    for (const auto& row : std::vector<Row>{{{}, false, false},
                                            {{"--contact-ignore"}, true, false},
                                            {{"--contact-verified", "--contact-ignore"}, true, true}}) {
        std::vector<std::string> words = {"--contact-qr", "!a3f2c19e"};
        words.insert(words.end(), row.flags.begin(), row.flags.end());
        auto r = run(words);
        ASSERT_TRUE(r.status) << r.error();
        ASSERT_EQ(r.lines.size(), 1u);
        const std::string prefix = "Contact URL: https://meshtastic.org/v/#";
        ASSERT_TRUE(r.lines[0].starts_with(prefix)) << r.lines[0];
        const auto tail = r.lines[0].substr(prefix.size());
        // The padding is dropped from the link, so the decoder used next has to accept a tail
        // without it.
        EXPECT_EQ(tail.find('='), std::string::npos);
        auto bytes = base64url_decode(tail);
        ASSERT_TRUE(bytes);
        auto contact = meshtastic::shared_contact_decode(*bytes);
        ASSERT_TRUE(contact);
        EXPECT_EQ(contact->node_num, remote_num);
        EXPECT_EQ(contact->user, s.nodes[remote_num].user);
        EXPECT_EQ(contact->should_ignore, row.ignore);
        EXPECT_EQ(contact->manually_verified, row.verified);
    }
    EXPECT_EQ(run({"--contact-qr", "!00000099"}).error(), "Unknown node !00000099");
    // A node that is in the table but has no user can't be shared, and it gives the same error as
    // a number that isn't there at all.
    s.nodes[remote_num].user.reset();
    EXPECT_EQ(run({"--contact-qr", "!a3f2c19e"}).error(), "Unknown node !a3f2c19e");
}

TEST_F(NodeInfoOptions, ExportConfigPrintsOrWritesAPrivateFile) {
    session->answer = node_answer;
    auto printed = run({"--export-config"});
    ASSERT_TRUE(printed.status) << printed.error();
    // The whole profile is one output entry with line breaks inside it, not one entry per line.
    ASSERT_EQ(printed.lines.size(), 1u);
    EXPECT_TRUE(printed.lines[0].starts_with("# start of Meshtastic configure yaml")) << printed.lines[0];
    // The canned messages aren't part of the session state set up here; they come from the radio
    // through node_answer.
    EXPECT_NE(printed.lines[0].find("canned_messages: Yes|No"), std::string::npos) << printed.lines[0];
    // Printing changes nothing, so the dry run gives the full text instead of a "Would" line.
    EXPECT_EQ(run({"--export-config"}, true).lines, printed.lines);

    const auto path = (dir.path() / "out.yaml").string();
    auto dry = run({"--export-config", path}, true);
    EXPECT_EQ(dry.lines, Lines{"Would write the settings to " + path});
    EXPECT_FALSE(std::filesystem::exists(path));

    // The temporary stream is closed at the end of this statement, so the old content is on disk
    // before the mode changes. Starting at 0644 matters: the 0600 found later can't simply be the
    // mode the file already had.
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);
    auto written = run({"--export-config", path, "--export-format", "binary"});
    ASSERT_TRUE(written.status) << written.error();
    EXPECT_EQ(written.lines, Lines{"Exported configuration to " + path});
    std::ifstream in(path);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file matches the printed text exactly, so asking for the binary format has no effect on
    // what is written.
    EXPECT_EQ(content, printed.lines[0]);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(run({"--export-config", path, "--dest", "!a3f2c19e"}).error(),
              "Exporting another node's settings isn't supported (the CLI doesn't either)");

    // A write that fails prints nothing and leaves what was there, with no sibling beside it.
    const auto busy = dir.path() / "busy";
    // A directory that isn't empty can't be replaced by a file, which makes the write fail without
    // depending on permissions.
    std::filesystem::create_directories(busy / "inside");
    auto failed = run({"--export-config", busy.string()});
    EXPECT_FALSE(failed.status);
    EXPECT_TRUE(failed.lines.empty());
    EXPECT_TRUE(std::filesystem::is_directory(busy / "inside"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // A leftover temporary file would be counted as a third entry.
    EXPECT_EQ(entries, 2u);  // out.yaml and busy
}

TEST_F(NodeInfoOptions, SupportNamesTheBuildAndTheFirmware) {
    // Without metadata the firmware line is left out rather than printed with a placeholder.
    EXPECT_EQ(run({"--support"}).lines, Lines{support_line()});
    EXPECT_TRUE(support_line().starts_with("Zorvi 0.1.0 on linux "));
    session->state.metadata.emplace().firmware_version = "2.7.15";
    EXPECT_EQ(run({"--support"}).lines, (Lines{support_line(), "Firmware 2.7.15"}));
}

TEST_F(NodeInfoOptions, InformationRunsAfterMessagesAndBeforeDeviceActions) {
    // The words are shuffled and the reboot comes first, yet it has to be reported last. The run
    // is dry, so the reboot appears as a "Would" line.
    auto r = run({"--reboot", "--support", "--device-metadata", "--get", "lora.hop_limit", "--info", "--nodes"}, true);
    ASSERT_TRUE(r.status) << r.error();
    ASSERT_GE(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[0], "firmware_version: ?");
    EXPECT_EQ(r.lines[2], "Owner: Base camp (BC)");
    const auto get = std::find(r.lines.begin(), r.lines.end(), "lora.hop_limit: 3");
    const auto header = std::find(r.lines.begin(), r.lines.end(), nodes_header_line());
    // An end iterator must not be advanced, so the match has to be certain before get + 1 is
    // formed.
    ASSERT_NE(get, r.lines.end());
    EXPECT_EQ(header, get + 1);
    // Metadata is missing here, so --support prints a single line, which stands directly before
    // the reboot.
    EXPECT_EQ(r.lines[r.lines.size() - 2], support_line());
    EXPECT_TRUE(r.lines.back().starts_with("Would")) << r.lines.back();
}

}  // namespace
