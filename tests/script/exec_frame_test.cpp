/*
 * Checks how a command line is turned into a frame and carried out against a connected radio:
 * which options are refused, which are answered on the spot, and which cause requests over the
 * mesh. The fixture feeds word lists through the parser into prepare_frame or exec_command_line,
 * and runs the coroutine to its end on its own io_context. A recording session supplies canned
 * answers, so a test can compare the printed lines, the returned status and the exact sequence of
 * admin requests. That session is shared by every call within one test, so its record grows until
 * the test clears it.
 */
#include "script/exec/exec.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "script/args/parse.hpp"
#include "script/exec/node_id.hpp"
#include "support/fake_session.hpp"

using namespace zorvi;
using namespace zorvi::script;

namespace {

using Payload = meshtastic::AdminMessage::PayloadVariant;
using Answer = Result<std::optional<meshtastic::AdminMessage>>;
using Case = Payload::Case;

// Tests also spell this number as the literal "!0a1b2c3d", so the two must change together.
constexpr std::uint32_t own_num = 0x0a1b2c3d;
// Spelled "!a3f2c19e" in the word lists and expected messages below. It has to differ from
// own_num, or the destination would count as the connected radio and nothing would be read
// remotely.
constexpr std::uint32_t remote_num = 0xa3f2c19e;

// A connected radio whose admin answers come from `answer`; every call is recorded.
class StandInSession : public test_support::FakeSession {
public:
    struct Asked {
        std::optional<std::uint32_t> destination;
        Payload payload;
    };
    std::vector<Asked> asked;
    int node_num_calls = 0;
    // The default is a success that carries no message, which is distinct from fail(): the outer
    // Result holds a value and the inner optional is empty.
    std::function<Answer(const Asked&)> answer = [](const Asked&) -> Answer { return std::nullopt; };

    asio::awaitable<Answer> admin_request(std::optional<std::uint32_t> destination, Payload payload,
                                          bool) override {
        // Recording comes before answering, so a request that fails still counts in `asked`. The
        // reference handed to `answer` points into the vector and holds only until the next
        // push_back; that is enough because nothing suspends between these two statements.
        asked.push_back({destination, std::move(payload)});
        co_return answer(asked.back());
    }
    asio::awaitable<std::optional<std::uint32_t>> my_node_num() override {
        // Counted so that tests can show a line was settled before the radio's own number was
        // looked up.
        ++node_num_calls;
        return FakeSession::my_node_num();
    }
};

// Answers every read request the way a node that has everything does.
Answer full_answer(const StandInSession::Asked& a) {
    meshtastic::AdminMessage m;
    const auto& p = a.payload;
    // The getters return pointers that are null unless that variant is set, so these conditions
    // test the kind of request and not its value: a config request for type 0 still matches.
    // Channel requests count from 1 while channel indexes count from 0, so a request for 8 is
    // answered with index 7.
    if (p.get_owner_request()) m.payload_variant.set_get_owner_response().long_name = "Far";
    else if (p.get_device_metadata_request()) m.payload_variant.set_get_device_metadata_response().firmware_version = "2.7";
    else if (p.get_config_request()) m.payload_variant.set_get_config_response();
    else if (p.get_module_config_request()) m.payload_variant.set_get_module_config_response();
    else if (const auto* slot = p.get_channel_request()) m.payload_variant.set_get_channel_response().index = static_cast<std::int32_t>(*slot - 1);
    else return std::nullopt;
    return m;
}

// Status and output are kept apart because a line can print something and still fail, as the GPIO
// case below does.
struct LineRun {
    Status status;
    std::vector<std::string> lines;
};

// Sets up a radio that has finished connecting, with one known node, itself. googletest builds a
// new fixture for each test, so changes to the session don't leak from one test to another.
struct ExecFrame : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<StandInSession> session = std::make_shared<StandInSession>();

    ExecFrame() {
        session->state.my_info = meshtastic::MyNodeInfo{};
        session->state.my_info->my_node_num = own_num;
        meshtastic::NodeInfo self;
        self.num = own_num;
        self.user = meshtastic::User{};
        self.user->long_name = "Base";
        session->state.nodes[own_num] = self;
        // Two config sections and one channel are deliberately unlike the eight of each that a
        // full remote read yields, so a size alone tells which node the settings came from.
        session->state.config.resize(2);
        session->state.channels.resize(1);
    }

    // The control socket's flags, with the permissions a test asks for.
    ExecContext context(std::vector<std::string>* lines, bool settings = true, bool restart = true) {
        // The output callback keeps the raw pointer, so the vector must outlive the coroutine that
        // uses this context. Warnings get a "warn: " prefix here, which lets the expected lines
        // tell them from plain output. With from_terminal set, the equipment refusals below are
        // shown to hold even for a terminal.
        return ExecContext{
            .output = [lines](OutputLine l) { lines->push_back((l.warn ? "warn: " : "") + l.text); },
            .session = session,
            .may_change_settings = settings,
            .may_restart = restart,
            .dry_run = false,
            .from_terminal = true,
        };
    }

    // Turns a coroutine into a blocking call: it is spawned on the fixture's io_context, which
    // then runs until no work is left. By then the completion handler has stored the result. Work
    // that stays pending, such as a timer nobody cancels, would hold the test here.
    template <class T>
    T wait(asio::awaitable<T> work) {
        std::optional<T> out;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
            // Thrown from a completion handler, the exception leaves through io.run() and fails
            // the test that called wait().
            if (e) std::rethrow_exception(e);
            out = std::move(v);
        });
        // Once run() has run out of work the context counts as stopped, and a second run() would
        // return at once without this; tests call wait() many times on the same context.
        io.restart();
        io.run();
        return std::move(*out);
    }

    ParsedArgs parse(const std::vector<std::string>& words) {
        auto args = parse_command_line(words);
        // ASSERT macros can't be used in a function that returns a value, so a parse failure is
        // recorded here and the caller goes on with empty arguments.
        EXPECT_TRUE(args) << args.error();
        return args.value_or(ParsedArgs{});
    }

    LineRun run(const std::vector<std::string>& words, bool settings = true, bool restart = true) {
        LineRun r;
        // Passing the address of a local is fine because wait() returns only after the coroutine
        // has finished. The lines start empty for each call, but the session's `asked` and
        // `node_num_calls` carry over.
        r.status = wait(exec_command_line(context(&r.lines, settings, restart), parse(words)));
        return r;
    }

    Frame frame(const std::vector<std::string>& words) {
        std::vector<std::string> lines;
        auto f = wait(prepare_frame(context(&lines), parse(words)));
        // Two levels to check: an empty Result is an error, while a Result with an empty optional
        // means help or version already answered the line and no frame is needed.
        EXPECT_TRUE(f && *f) << (f ? "help or version" : f.error().message());
        return f && *f ? **f : Frame{};
    }
};

// One refused line: the words, the two permissions it runs with, and the complete message
// expected.
struct Refusal {
    const char* name;
    std::vector<std::string> words;
    bool settings, restart;
    std::string error;
};

TEST_F(ExecFrame, RefusesInOrderBeforeAnythingIsAsked) {
    const std::string settings_denied = "Tick \"May change settings\" in this script's options.";
    const std::string restart_denied = "Tick \"May restart or reset\" in this script's options.";
    // Several rows break two rules at once, and the message shows which check runs first:
    // connection options, unsupported ones, equipment, settings, then restart. For example, `--set
    // a b --slog` with both permissions off reports --slog, so equipment precedes permissions.
    // Within the connection check the option table decides (--host wins though --ble-scan is typed
    // first), whereas settings follow the typed order (--ch-add before --set). Messages use the
    // option's main name, so `-s` appears as --port.
    const Refusal cases[] = {
        {"connection", {"--ble", "--info"}, true, true, "--ble isn't used here: commands go to the radio Zorvi is connected to"},
        {"short name", {"-s", "/dev/ttyUSB0", "--info"}, true, true, "--port isn't used here: commands go to the radio Zorvi is connected to"},
        {"first in table order", {"--ble-scan", "--tcp", "x"}, true, true, "--host isn't used here: commands go to the radio Zorvi is connected to"},
        {"connection before unsupported", {"--test", "--ble-scan"}, true, true, "--ble-scan isn't used here: commands go to the radio Zorvi is connected to"},
        {"unsupported", {"--seriallog"}, true, true, "Zorvi doesn't support --seriallog (use Logs \u203a Save) yet"},
        {"unsupported before equipment", {"--power-sim", "--noproto"}, true, true, "Zorvi doesn't support --noproto (use Logs \u203a Serial monitor) yet"},
        {"equipment even from the terminal", {"--power-riden", "x"}, true, true, "--power-riden works from the zorvi command in a terminal (it uses equipment plugged into this computer)"},
        {"equipment before permissions", {"--set", "a", "b", "--slog"}, false, false, "--slog works from the zorvi command in a terminal (it uses equipment plugged into this computer)"},
        {"settings", {"--info", "--set", "lora.region", "EU_868"}, false, true, "Not allowed to change settings (--set). " + settings_denied},
        {"first settings key in word order", {"--ch-add", "x", "--set", "a", "b"}, false, true, "Not allowed to change settings (--ch-add). " + settings_denied},
        {"position fields with a name", {"--pos-fields", "altitude"}, false, true, "Not allowed to change settings (--pos-fields). " + settings_denied},
        {"settings before restart", {"--reboot", "--set-owner", "Base"}, false, false, "Not allowed to change settings (--set-owner). " + settings_denied},
        {"restart by its second name", {"--factory-reset-config"}, true, false, "Not allowed to restart, reset or remove (--factory-reset). " + restart_denied},
        {"node removal", {"--info", "--remove-node", "!00000001"}, true, false, "Not allowed to restart, reset or remove (--remove-node). " + restart_denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.words, c.settings, c.restart);
        ASSERT_FALSE(r.status);
        EXPECT_EQ(r.status.error().message(), c.error);
        EXPECT_TRUE(r.lines.empty());
    }
    // Nothing resets these records inside the loop, so one check after it covers every row.
    EXPECT_EQ(session->node_num_calls, 0);
    EXPECT_TRUE(session->asked.empty());

    // A bare --pos-fields reads only, so it passes the check.
    auto bare = run({"--pos-fields"}, false, false);
    EXPECT_TRUE(bare.status);
}

TEST_F(ExecFrame, HelpAndVersionAnswerBeforeTheRadioIsAsked) {
    // Without my_info the radio counts as still connecting. Help and version must succeed anyway,
    // while the plain --info at the end fails for exactly this reason.
    session->state.my_info.reset();
    // --help wins although --version is typed first, and only one of the two answers is printed.
    auto help = run({"--version", "--help"});
    EXPECT_TRUE(help.status);
    EXPECT_EQ(help.lines, std::vector<std::string>{"See docs/CLI-PARITY.md for every option Zorvi supports."});
    auto version = run({"--version", "--info"});
    EXPECT_TRUE(version.status);
    EXPECT_EQ(version.lines, std::vector<std::string>{"Zorvi 0.1.0 (meshtastic CLI 2.7.11 compatible)"});
    EXPECT_EQ(session->node_num_calls, 0);
    // Refusals still come first.
    EXPECT_FALSE(run({"--help", "--ble"}).status);

    auto early = run({"--info"});
    EXPECT_EQ(early.status.error().message(), "The radio hasn't finished connecting");
}

TEST_F(ExecFrame, ReadsNodeIds) {
    // Bare digits are read as decimal, so "12345678" stays 12345678 even though it would also pass
    // as eight hex digits; "a3f2c19e" contains letters and is read as hex. Surrounding white space
    // is dropped, including the no-break space U+00A0 and the ideographic space U+3000, and one
    // plus sign is accepted, also after "!".
    const std::pair<const char*, std::uint32_t> good[] = {
        {"^all", 0xFFFFFFFF},    {"!a3f2c19e", remote_num}, {"!A3F2C19E", remote_num}, {"0xa3f2c19e", remote_num},
        {"a3f2c19e", remote_num}, {"305", 305},              {"+305", 305},              {"  !+1f\t", 0x1f},
        {"\u00a0305\u3000", 305}, {"12345678", 12345678},    {"4294967295", 0xFFFFFFFF}, {"!ffffffff", 0xFFFFFFFF},
    };
    for (auto [text, num] : good) {
        auto n = parse_node_id(text);
        ASSERT_TRUE(n) << text << ": " << n.error().message();
        EXPECT_EQ(*n, num) << text;
    }
    // The second string is the text the error quotes, which is the input after trimming: "
    // 4294967296 " is shown without its spaces. That number is one above the largest 32-bit value.
    // Seven bare hex digits are refused, as are a second plus sign and capitals in "0X" or "^ALL".
    const std::pair<const char*, const char*> bad[] = {
        {"+", "+"},       {"-", "-"},         {"!xyz", "!xyz"},     {" 4294967296 ", "4294967296"},
        {"!100000000", "!100000000"}, {"-5", "-5"}, {"0XA3", "0XA3"}, {"!", "!"}, {"", ""}, {"^ALL", "^ALL"},
        {"a3f2c19", "a3f2c19"}, {"!++1", "!++1"},
    };
    for (auto [text, shown] : bad) {
        auto n = parse_node_id(text);
        ASSERT_FALSE(n) << text;
        EXPECT_EQ(n.error().message(), std::string(shown) + " isn't a node ID (like !a3f2c19e)");
    }
    EXPECT_EQ(run({"--dest", "!xyz", "--info"}).status.error().message(), "!xyz isn't a node ID (like !a3f2c19e)");
}

TEST_F(ExecFrame, DestinationChannelAndTimeOut) {
    auto plain = frame({"--no-nodes"});
    EXPECT_EQ(plain.own_node, own_num);
    // With no --dest the raw destination is the broadcast number, yet `remote` stays empty, so
    // settings come from the connected radio.
    EXPECT_EQ(plain.raw_destination, 0xFFFFFFFFu);
    EXPECT_EQ(plain.remote, std::nullopt);
    EXPECT_EQ(plain.channel_index, std::nullopt);
    EXPECT_EQ(plain.timeout, std::chrono::seconds(60));
    ASSERT_TRUE(plain.settings.owner);
    EXPECT_EQ(plain.settings.owner->long_name, "Base");
    EXPECT_EQ(plain.settings.config.size(), 2u);

    EXPECT_EQ(frame({"--dest", "^all"}).remote, std::nullopt);
    // This is own_num in hex: naming the connected radio itself is the same as naming no remote.
    EXPECT_EQ(frame({"--dest", "!0a1b2c3d"}).remote, std::nullopt);
    EXPECT_EQ(frame({"--dest", "305"}).remote, 305u);
    EXPECT_EQ(frame({"--ch-index", "+2"}).channel_index, 2u);
    // An unreadable time-out quietly falls back to the same 60 seconds as no option at all, unlike
    // --ch-index, where unreadable text ends the line with an error.
    EXPECT_EQ(frame({"--timeout", "abc"}).timeout, std::chrono::seconds(60));
    EXPECT_EQ(frame({"--timeout", "+5"}).timeout, std::chrono::seconds(5));
    for (const char* bad : {"-1", "x", "4294967296", ""})
        EXPECT_EQ(run({"--ch-index", bad}).status.error().message(), "--ch-index must be a number") << bad;
}

TEST_F(ExecFrame, GroupOrderWarningsAndOptionsWithoutEffect) {
    auto warned = run({"--debug", "--debug", "--ack"});
    EXPECT_TRUE(warned.status);
    const std::string no_effect = "warn: --debug has no effect in Zorvi (changes are always applied together)";
    // The warning is repeated for each time the option is typed, and --ack adds none.
    EXPECT_EQ(warned.lines, (std::vector<std::string>{no_effect, no_effect}));

    auto quiet = run({"--no-nodes"});
    EXPECT_TRUE(quiet.status);
    EXPECT_TRUE(quiet.lines.empty());

    // The words are typed in the opposite order to the expected output: the node list fills the
    // first two lines and the restart message comes last, so the order of groups is fixed and not
    // taken from the line.
    auto ordered = run({"--reboot", "--nodes"});
    EXPECT_TRUE(ordered.status);
    ASSERT_EQ(ordered.lines.size(), 3u);
    EXPECT_TRUE(ordered.lines[0].starts_with("ID ")) << ordered.lines[0];
    EXPECT_EQ(ordered.lines[2], "Restarting in 5 seconds");
    // Device actions come before the warnings, remote GPIO after them.
    auto actions = run({"--wait-to-disconnect", "--shutdown"});
    EXPECT_TRUE(actions.status);
    EXPECT_EQ(actions.lines, (std::vector<std::string>{"Shutting down in 5 seconds", "warn: --wait-to-disconnect has no effect in Zorvi (changes are always applied together)"}));
    // Earlier lines in this test may have sent requests; clearing them makes the emptiness check
    // below speak for the GPIO line alone.
    session->asked.clear();
    auto gpio = run({"--gpio-rd", "0x10", "--no-time"});
    // The line fails for want of --dest, but its --no-time warning has been printed by then, which
    // shows that remote GPIO is handled after the warnings.
    EXPECT_EQ(gpio.status.error().message(), "Warning: Must use a destination node ID.");
    EXPECT_EQ(gpio.lines, std::vector<std::string>{"warn: --no-time has no effect in Zorvi (changes are always applied together)"});
    EXPECT_TRUE(session->asked.empty());
}

TEST_F(ExecFrame, ReadsARemoteDestinationsSettingsFirst) {
    session->answer = full_answer;
    std::vector<std::string> lines;
    auto f = wait(prepare_frame(context(&lines), parse({"--info", "--dest", "!a3f2c19e"})));
    ASSERT_TRUE(f && *f);
    EXPECT_EQ(lines, std::vector<std::string>{"Reading settings from !a3f2c19e over the mesh\u2026"});
    // One owner, one metadata, 8 config, 13 module and 8 channel requests make 31. This must be an
    // ASSERT because the loop below indexes `asked` by the expected list.
    ASSERT_EQ(session->asked.size(), 31u);
    std::vector<std::pair<Case, std::int64_t>> want = {{Case::get_owner_request, 1}, {Case::get_device_metadata_request, 1}};
    for (int t = 0; t < 8; ++t) want.push_back({Case::get_config_request, t});
    for (int t = 0; t < 13; ++t) want.push_back({Case::get_module_config_request, t});
    for (int k = 1; k <= 8; ++k) want.push_back({Case::get_channel_request, k});
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& a = session->asked[i];
        EXPECT_EQ(a.destination, remote_num);
        EXPECT_EQ(a.payload.which(), want[i].first) << i;
        // No expected request carries -1, so a payload of an unforeseen kind shows up as a
        // mismatch. Owner and metadata requests hold a bool, which becomes the 1 in the expected
        // list.
        std::int64_t v = -1;
        if (auto* b = a.payload.get_owner_request()) v = *b;
        if (auto* b = a.payload.get_device_metadata_request()) v = *b;
        if (auto* n = a.payload.get_config_request()) v = *n;
        if (auto* n = a.payload.get_module_config_request()) v = *n;
        if (auto* n = a.payload.get_channel_request()) v = *n;
        EXPECT_EQ(v, want[i].second) << i;
    }
    const auto& s = (*f)->settings;
    ASSERT_TRUE(s.owner);
    // "Far" comes from full_answer; "Base" here would mean the connected radio's owner had been
    // kept.
    EXPECT_EQ(s.owner->long_name, "Far");
    ASSERT_TRUE(s.metadata);
    EXPECT_EQ(s.config.size(), 8u);
    EXPECT_EQ(s.module_config.size(), 13u);
    ASSERT_EQ(s.channels.size(), 8u);
    EXPECT_EQ(s.channels[7].index, 7);

    // Lines that read no settings leave the node alone.
    session->asked.clear();
    // The two sections are the connected radio's own: a remote destination alone doesn't trigger a
    // read.
    EXPECT_EQ(frame({"--nodes", "--dest", "!a3f2c19e"}).settings.config.size(), 2u);
    EXPECT_TRUE(session->asked.empty());
}

// Each request is slow over LoRa and uses airtime: a line reads the session key when it changes
// something, and only the sections its options touch.
TEST_F(ExecFrame, ARemoteLineReadsOnlyWhatItsOptionsNeed) {
    using Ask = std::pair<Case, std::int64_t>;
    // Config type 8 is how the session key is asked for. It brings no settings section, which is
    // why the count at the end of the loop leaves it out.
    const Ask key{Case::get_config_request, 8}, owner{Case::get_owner_request, 1},
        lora{Case::get_config_request, 5}, position{Case::get_config_request, 1};
    std::vector<Ask> channels;
    for (int k = 1; k <= 8; ++k) channels.push_back({Case::get_channel_request, k});
    // Takes its first list by value, so the braces at each call can be extended without touching
    // `channels`.
    auto then = [](std::vector<Ask> a, const std::vector<Ask>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Row {
        std::vector<std::string> words;
        bool dry_run;
        std::vector<Ask> want;
    };
    // The key comes first on lines that change something and is left out for a dry run, as the
    // first two rows show. Sections follow in a fixed order, not the typed one: telemetry, owner,
    // position is read as owner, position, telemetry. Each is read once, so asking for lora.region
    // and lora gives a single request. An unknown field such as nosuch.field doesn't fail at this
    // stage; only the key is read.
    const std::vector<Row> rows = {
        {{"--set", "lora.hop_limit", "5"}, false, {key, lora}},
        {{"--set", "lora.hop_limit", "5"}, true, {lora}},
        {{"--get", "lora"}, false, {lora}},
        {{"--get", "mqtt.enabled", "--get", "lora.region", "--get", "lora"}, false,
         {lora, {Case::get_module_config_request, 0}}},
        {{"--set", "telemetry.device_update_interval", "900", "--set-owner", "Far", "--set", "position.gps_update_interval", "60"},
         false,
         {key, owner, position, {Case::get_module_config_request, 5}}},
        {{"--setlat", "52.5"}, false, {key}},
        {{"--set-ham", "KX1"}, false, {key, owner}},
        {{"--pos-fields", "altitude"}, false, {key, position}},
        {{"--ch-add", "Ops"}, false, then({key}, channels)},
        {{"--ch-longfast"}, false, then({key, lora}, channels)},
        {{"--set", "nosuch.field", "1"}, false, {key}},
    };
    for (const auto& row : rows) {
        auto words = row.words;
        // Built before --dest is appended, so a failure names just the words that differ between
        // rows.
        SCOPED_TRACE(testing::PrintToString(words) + (row.dry_run ? " (dry run)" : ""));
        words.insert(words.end(), {"--dest", "!a3f2c19e"});
        session->asked.clear();
        session->answer = full_answer;
        std::vector<std::string> lines;
        auto c = context(&lines);
        // context() always turns dry run off, so the row's value has to be set afterwards.
        c.dry_run = row.dry_run;
        auto f = wait(prepare_frame(c, parse(words)));
        ASSERT_TRUE(f && *f) << (f ? "" : f.error().message());
        EXPECT_EQ(lines, std::vector<std::string>{"Reading settings from !a3f2c19e over the mesh\u2026"});
        std::vector<Ask> asked;
        for (const auto& a : session->asked) {
            EXPECT_EQ(a.destination, remote_num);
            std::int64_t v = -1;
            if (auto* b = a.payload.get_owner_request()) v = *b;
            if (auto* n = a.payload.get_config_request()) v = *n;
            if (auto* n = a.payload.get_module_config_request()) v = *n;
            if (auto* n = a.payload.get_channel_request()) v = *n;
            asked.push_back({a.payload.which(), v});
        }
        EXPECT_EQ(asked, row.want);
        // Nothing of the connected radio stands in for what was not read.
        EXPECT_EQ((*f)->settings.config.size(), static_cast<std::size_t>(std::count_if(
                                                     row.want.begin(), row.want.end(), [](const Ask& a) {
                                                         return a.first == Case::get_config_request && a.second != 8;
                                                     })));
    }
}

TEST_F(ExecFrame, RemoteReadSkipsRefusedModulesAndEndsOnOtherFailures) {
    const std::string no_answer =
        "No answer from !a3f2c19e within 45s. It may be out of range, asleep, or not have your radio's key in its admin keys.";
    // Three kinds of gap that must not end the read. Module types 0, 2, up to 12 are refused,
    // which drops seven of 13 and leaves 6. The owner request gets a message of the wrong kind, so
    // no owner is stored. Config type 3 gets no message, leaving 7 of 8.
    session->answer = [&](const StandInSession::Asked& a) -> Answer {
        if (auto* t = a.payload.get_module_config_request(); t && *t % 2 == 0) return fail("Admin session key refused");
        if (a.payload.get_owner_request()) return meshtastic::AdminMessage{};  // another kind of answer
        if (auto* t = a.payload.get_config_request(); t && *t == 3) return std::nullopt;
        return full_answer(a);
    };
    auto f = frame({"--info", "--dest", "!a3f2c19e"});
    EXPECT_FALSE(f.settings.owner);
    EXPECT_EQ(f.settings.config.size(), 7u);
    EXPECT_EQ(f.settings.module_config.size(), 6u);
    EXPECT_EQ(f.settings.channels.size(), 8u);

    session->asked.clear();
    session->answer = [&](const StandInSession::Asked& a) -> Answer {
        // Unlike a refused module, this failure ends the whole line, and its text must reach the
        // status unchanged.
        if (auto* t = a.payload.get_config_request(); t && *t == 5) return fail(no_answer);
        return full_answer(a);
    };
    auto r = run({"--set-owner", "X", "--set", "lora.hop_limit", "3", "--dest", "!a3f2c19e"});
    EXPECT_EQ(r.status.error().message(), no_answer);
    EXPECT_EQ(r.lines, std::vector<std::string>{"Reading settings from !a3f2c19e over the mesh\u2026"});
    // The failed request is the third and last: the channels of a full read don't follow, and
    // neither does the owner change, which would have been recorded as well.
    EXPECT_EQ(session->asked.size(), 3u) << "the session key, the owner, the LoRa section";
}

TEST_F(ExecFrame, BoundedAdminRequestGivesUpAfterItsLimit) {
    // Stands for a node that doesn't reply: the request waits on a one-hour timer. wait() returns
    // only when the io_context has no work left, so the test also depends on the time limit
    // cancelling this timer.
    struct Silent : StandInSession {
        asio::awaitable<Answer> admin_request(std::optional<std::uint32_t>, Payload, bool) override {
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
            std::error_code ec;
            // redirect_error delivers the cancellation as an error code instead of an exception,
            // so the coroutine carries on to its own return.
            co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return fail("cancelled");
        }
    };
    Silent silent;
    Payload p;
    p.set_get_owner_request(true);
    auto r = wait(bounded_admin_request(silent, std::nullopt, p, std::chrono::milliseconds(20)));
    ASSERT_FALSE(r);
    // The pending request ends with "cancelled", but the caller must see the limit's own error.
    EXPECT_EQ(r.error().message(), "elapsed");
    session->answer = full_answer;
    // Called without a limit, so the default applies; a prompt answer passes through untouched.
    auto ok = wait(bounded_admin_request(*session, std::nullopt, p));
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->payload_variant.get_owner_response()->long_name, "Far");
}

}  // namespace
