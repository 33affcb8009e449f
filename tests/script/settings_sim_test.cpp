// The settings and channel options against the simulated radio over real sessions, and through
// the real control socket.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <fstream>
#include <future>
#include <mutex>

#include "changes/node_settings.hpp"
#include "changes/transaction.hpp"
#include "commands/command_lines.hpp"
#include "ipc/handler.hpp"
#include "meshtastic/apponly.pb.h"
#include "ipc/server.hpp"
#include "ipc/support.hpp"
#include "radio/open_link.hpp"
#include "runtime/runtime.hpp"
#include "script/args/parse.hpp"
#include "script/exec/exec.hpp"
#include "script/exec/run_cli_words.hpp"
#include "session/session.hpp"
#include "simulated_radio.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zorvi;
using test_support::eventually;
namespace pb = ::meshtastic;

constexpr std::uint32_t own = 0x0a1b2c3d;
// The tests below address this node as !10000001, the same number in eight hex digits, so the
// constant and those words must change together.
constexpr std::uint32_t far_node = 0x10000001;

// Starts the coroutine on the runtime's scheduler and blocks the calling thread until it ends; an
// exception thrown inside comes out of get(). Call it from the test's own thread, not from a
// coroutine on the scheduler, which would hold up a scheduler thread while it waits.
template <class T>
T run(asio::awaitable<T> a) {
    return asio::co_spawn(runtime::scheduler(), std::move(a), asio::use_future).get();
}

// One client connection to a simulated radio, ready once its configuration arrived.
struct Connection {
    radio::Radio radio{radio::RadioOptions{1ms}};
    // Holds both the session and the task that runs it; the destructor needs the two separately,
    // one to ask for the end and the other to wait for it.
    session::Session::Started started;
    std::uint16_t port;

    // Opens the link first and hands it to the session, which takes it over. The checks are EXPECT
    // because GoogleTest's ASSERT macros return from the function and so can't be used in a
    // constructor; a failed one is recorded and the test body still runs.
    explicit Connection(std::uint16_t p) : port(p) {
        auto link = run(radio::open_link(radio::TcpTarget{"127.0.0.1", port}));
        EXPECT_TRUE(link);
        session::SessionOptions options;
        options.give_up_after = 20s;
        started = session::Session::start(radio, radio::TcpTarget{"127.0.0.1", port}, std::move(*link),
                                          std::make_shared<std::atomic<bool>>(false), {}, options);
        // Tests read settings from the session's copy right after constructing this, so it must be
        // complete by then. Each poll takes a new snapshot through run(), for at most 30 seconds.
        EXPECT_TRUE(eventually([&] { return run(started.session->snapshot()).config_complete; }, 30s));
    }
    // The order matters: ask the session to stop, wait until its task has ended, drop this
    // reference, and only then clear the target. Several tests connect to the same port again
    // straight afterwards, so nothing of this session may still be running when the destructor
    // returns.
    ~Connection() {
        started.session->shut_down();
        run(started.task.wait());
        started.session.reset();
        radio.clear_connection(radio::TcpTarget{"127.0.0.1", port});
    }
};

struct LineResult {
    Status status;
    std::vector<std::string> lines;
};

// Runs one command line as a terminal user who may change settings and restart, and returns its
// status with the lines it printed. A null limiter sets no send limit here, and the 10 second
// confirmation wait can be shortened for a radio that is meant to stay silent.
LineResult run_line(const std::shared_ptr<radio::Session>& session, std::vector<std::string> words,
                    bool dry_run = false, std::shared_ptr<script::SendLimiter> limiter = nullptr,
                    std::chrono::milliseconds confirmation_wait = 10s) {
    // The output callback shares ownership of the result and its mutex, so a copy of the callback
    // that outlives this call still points at live objects.
    auto out = std::make_shared<LineResult>();
    auto mutex = std::make_shared<std::mutex>();
    script::ExecContext context{
        .output =
            [out, mutex](script::OutputLine l) {
                std::lock_guard lock(*mutex);
                // The level is folded into the text, so expected lines in the tests carry "warn: "
                // for warnings and no prefix for anything else.
                out->lines.push_back((l.warn ? "warn: " : "") + l.text);
            },
        .send_limiter = std::move(limiter),
        .session = session,
        .mesh = nullptr,
        .may_change_settings = true,
        .may_restart = true,
        .dry_run = dry_run,
        .from_terminal = true,
        .confirmation_wait = confirmation_wait,
    };
    out->status = run(script::run_cli_words(context, std::move(words)));
    return *out;
}

// Fills slots 1 to 3 on top of the standard model, which leaves slot 4 as the first free one.
// Names and keys are fixed, so two radios built from this start out equal and any later difference
// comes from the commands run on them.
sim::RadioModel three_channels() {
    auto m = sim::RadioModel::standard(own);
    for (int i = 1; i <= 3; ++i) {
        auto& slot = m.channels.at(static_cast<std::size_t>(i));
        slot.set_role(pb::Channel_Role_SECONDARY);
        slot.mutable_settings()->set_name("ch" + std::to_string(i));
        // Each slot gets its own 16-byte key, sixteen times 'b' for slot 1 up to 'd' for slot 3,
        // so channels that swap places or lose their key show up in a comparison.
        slot.mutable_settings()->set_psk(std::string(16, static_cast<char>('a' + i)));
    }
    return m;
}

// Reduces the log to message names in the order of arrival, so a test can compare a whole exchange
// with one list.
std::vector<std::string> variants(const std::vector<sim::AdminRecord>& log) {
    std::vector<std::string> out;
    for (const auto& r : log) out.push_back(sim::admin_variant_name(r.message));
    return out;
}

// Splits a line the way a POSIX shell splits words quoted by single quotes.
std::vector<std::string> shell_split(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // in_word is tracked apart from the text of the word, because an empty pair of quotes is a
    // word too, although it adds no characters.
    bool in_word = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes only the closing quote is special, so a backslash or a space there is
            // kept as it stands.
            if (c == '\'') quoted = false;
            else word += c;
        } else if (c == '\'') {
            // A quote may open in the middle of a word and closing it doesn't end the word:
            // --set-owner 'Base camp' gives the two words --set-owner and Base camp.
            quoted = in_word = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            // Takes the next character literally and steps over it. This is how a quote gets into
            // a quoted word: 'it'\''s' closes the quotes, adds the escaped quote, opens them again
            // and gives it's. A backslash at the very end has nothing to escape and is kept by the
            // last branch.
            word += line[++i];
            in_word = true;
        } else if (c == ' ') {
            // Only a started word is stored, so leading spaces and runs of spaces give no empty
            // words.
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no space after it to store it in the loop.
    if (in_word) words.push_back(word);
    return words;
}

// Equals also compares whether a submessage is present, so an empty one differs from a missing
// one. expect_same_settings evens that out for channel settings before calling this.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// The settings two radios hold, channel keys aside where they were drawn at random.
void expect_same_settings(const sim::RadioModel& a, const sim::RadioModel& b, bool keys_aside) {
    // The sizes are asserted first because the loop indexes both lists with one counter. A failed
    // ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_EQ(a.config.size(), b.config.size());
    for (std::size_t i = 0; i < a.config.size(); ++i)
        EXPECT_TRUE(same(a.config[i], b.config[i])) << a.config[i].DebugString() << " vs " << b.config[i].DebugString();
    ASSERT_EQ(a.channels.size(), b.channels.size());
    for (std::size_t i = 0; i < a.channels.size(); ++i) {
        // Works on copies, since the lines below add and clear fields that the models must keep.
        auto ca = a.channels[i], cb = b.channels[i];
        // A channel sent without settings holds none, as one sent with empty settings does.
        ca.mutable_settings();
        cb.mutable_settings();
        // Clears the key in every slot, not just in the one that was added. Pass false wherever
        // the keys come from the input, so that they are compared as well.
        if (keys_aside) {
            ca.mutable_settings()->clear_psk();
            cb.mutable_settings()->clear_psk();
        }
        EXPECT_TRUE(same(ca, cb)) << i << ": " << ca.DebugString() << " vs " << cb.DebugString();
    }
    // The user is compared by these three fields alone; other differences in the user record don't
    // fail the check.
    EXPECT_EQ(a.self.user().long_name(), b.self.user().long_name());
    EXPECT_EQ(a.self.user().short_name(), b.self.user().short_name());
    EXPECT_EQ(a.self.user().is_licensed(), b.self.user().is_licensed());
    EXPECT_TRUE(same(a.self.position(), b.self.position()));
}

// The dry run of `words` on `dry` prints only "Would run:" lines and sends nothing; replaying
// them one fresh connection each (as separate invocations would) gives what the real run gave.
void expect_dry_run_replays(sim::SimulatedRadio& real, sim::SimulatedRadio& dry, const std::vector<std::string>& words,
                            bool keys_aside) {
    // Both ports stay the same for the whole helper, and each Connection below connects to them
    // anew.
    const auto real_port = real.listen_tcp(), dry_port = dry.listen_tcp();
    {
        Connection c(real_port);
        auto r = run_line(c.started.session, words);
        ASSERT_TRUE(r.status) << r.status.error().message();
    }
    std::vector<std::string> printed;
    {
        Connection c(dry_port);
        // Counted after the connection is ready, so that anything logged while connecting isn't
        // taken for something the dry run sent.
        const auto before = dry.admin_log().size();
        auto r = run_line(c.started.session, words, true);
        ASSERT_TRUE(r.status) << r.status.error().message();
        printed = r.lines;
        EXPECT_EQ(dry.admin_log().size(), before);
    }
    // With no lines printed the loop below would do nothing, and a plan that changes nothing could
    // go unnoticed.
    ASSERT_FALSE(printed.empty());
    for (const auto& line : printed) {
        SCOPED_TRACE(line);
        // --ch-add still says which slot the rest of the line works on.
        if (line.starts_with("Setting newly-added channel's ")) continue;
        ASSERT_TRUE(line.starts_with("Would run: meshtastic ")) << line;
        // Cuts the program name along with the prefix, since run_line expects only the arguments.
        auto replay = shell_split(std::string_view(line).substr(std::string_view("Would run: meshtastic ").size()));
        // Every replayed line reads the radio afresh and so works on what the lines before it left
        // there, not on the state the plan was made from.
        Connection c(dry_port);
        auto r = run_line(c.started.session, replay);
        ASSERT_TRUE(r.status) << r.status.error().message();
    }
    expect_same_settings(real.model(), dry.model(), keys_aside);
}

TEST(SettingsOnRadio, OneLineIsOneTransactionConfirmedByTheOwner) {
    sim::SimulatedRadio sim(sim::RadioModel::standard(own));
    const auto port = sim.listen_tcp();
    Connection c(port);

    // Through the real control socket.
    test_support::TempDir dir;
    const auto path = dir.path() / "run" / "zorvi.sock";
    // The server outlives the test (it serves a removed path and nothing calls it again), so it
    // holds the session weakly.
    std::weak_ptr<radio::Session> weak = c.started.session;
    // Each request locks the weak pointer anew; once the session is gone, it gets an empty
    // reference instead of keeping the session alive.
    ipc::IpcRunner runner{.current_session = [weak] { return ipc::SessionRef(weak.lock()); }, .mesh = nullptr};
    // Shared with the callback because the server may hold that callback longer than this test
    // runs. A promise takes only one value, so on_serving must fire once.
    auto serving = std::make_shared<std::promise<void>>();
    ipc::ServerOptions options;
    options.path = path;
    options.on_serving = [serving] { serving->set_value(); };
    // Nothing waits for the server to end: the empty completion handler drops its result, and the
    // promise tells the test when clients may connect.
    asio::co_spawn(runtime::scheduler(),
                   ipc::serve_ipc([runner](ipc::Request r, ipc::ReplySender s) { return ipc::run_ipc_request(std::move(r), std::move(s), runner); },
                                  options),
                   [](std::exception_ptr, Error) {});
    ASSERT_EQ(serving->get_future().wait_for(20s), std::future_status::ready);

    // One request is one line of JSON, ended by the newline, and the replies come back the same
    // way. The line mixes four kinds of change to show that they share one transaction.
    const auto replies = ipc_test::talk(
        path, R"({"words":["--set","lora.hop_limit","5","--set-owner","Base camp","--ch-add","Ops","--setlat","52.5"]})" "\n");
    EXPECT_EQ(replies, (std::vector<std::string>{
                           R"({"type":"line","level":"did","text":"Setting newly-added channel's 1 as '--ch-index' for further modifications"})",
                           R"({"type":"line","level":"did","text":"Wrote 4 settings updates"})",
                           R"({"type":"done","ok":true})",
                       }));
    // The messages don't follow the order of the words: --set comes first on the line, but the
    // owner and the channel are sent before the config section. The begin and commit messages
    // aren't among the "4 settings updates", and the owner request after the commit is the
    // confirmation.
    EXPECT_EQ(variants(sim.admin_log()),
              (std::vector<std::string>{"begin_edit_settings", "set_owner", "set_channel", "set_config",
                                        "set_fixed_position", "commit_edit_settings", "get_owner_request"}));
    const auto model = sim.model();
    EXPECT_EQ(model.self.user().long_name(), "Base camp");
    EXPECT_EQ(model.channels[1].settings().name(), "Ops");
    // The line gave no key for the new channel, so it must have been given one of its own, 32
    // bytes long.
    EXPECT_EQ(model.channels[1].settings().psk().size(), 32u);
    // Positions are held in units of 1e-7 degrees, so 52.5 becomes 525000000.
    EXPECT_EQ(model.self.position().latitude_i(), 525000000);
    for (const auto& section : model.config) {
        if (section.has_lora()) EXPECT_EQ(section.lora().hop_limit(), 5u);
        if (section.has_position()) EXPECT_TRUE(section.position().fixed_position());
    }
    {
        // A new session has only what the radio sends it, so this shows that the radio itself
        // holds the value, not just the first session's copy.
        Connection fresh(port);
        auto got = run_line(fresh.started.session, {"--get", "lora.hop_limit"});
        EXPECT_EQ(got.lines, std::vector<std::string>{"lora.hop_limit: 5"});
    }
    // The connection that wrote it reads it back too, once its copy has caught up.
    EXPECT_TRUE(eventually(
        [&] { return run_line(c.started.session, {"--get", "lora.hop_limit"}).lines == std::vector<std::string>{"lora.hop_limit: 5"}; },
        20s));

    // A failing --set after --set-owner sends nothing.
    const auto before = sim.admin_log().size();
    // The owner change is valid and stands first, so the count below stays the same only if the
    // whole line is checked before anything is sent.
    const auto failed = ipc_test::talk(path, R"({"words":["--set-owner","X","--set","lora.hop_limit","x"]})" "\n");
    EXPECT_EQ(failed.back(), R"({"type":"done","ok":false})");
    EXPECT_EQ(sim.admin_log().size(), before);
}

// A commit to the connected radio shows in the session's copy of its state at once, and the
// radio is not asked for its whole configuration (the node list again) afterwards.
TEST(SettingsOnRadio, ACommittedChangeReadsBackAtOnce) {
    auto model = sim::RadioModel::standard(own);
    model.nodes = sim::make_nodes(20);
    sim::SimulatedRadio sim(model);
    Connection c(sim.listen_tcp());
    // Taken before the commands, so that a reference still held after them shows as a higher count
    // below.
    const auto holders = c.started.session.use_count();

    auto set = run_line(c.started.session, {"--set", "lora.hop_limit", "5", "--set-owner", "Ridge", "--setlat", "52.5",
                                            "--setlon", "-1.25"});
    ASSERT_TRUE(set.status) << set.status.error().message();
    // Read once, without eventually(): the copy must be up to date as soon as the previous line
    // returns.
    auto got = run_line(c.started.session, {"--get", "lora.hop_limit", "--get", "position.fixed_position"});
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.lines, (std::vector<std::string>{"lora.hop_limit: 5", "position.fixed_position: true"}));
    const auto state = run(c.started.session->snapshot());
    ASSERT_TRUE(state.nodes.at(own).user);
    EXPECT_EQ(state.nodes.at(own).user->long_name, "Ridge");
    EXPECT_EQ(state.nodes.at(own).position->latitude_i, 525000000);
    // Nothing is left holding the session to ask the radio for everything again later.
    EXPECT_EQ(c.started.session.use_count(), holders);
    // The one handshake is the one Connection made when it connected; a second would mean the
    // configuration was asked for again.
    EXPECT_EQ(sim.handshakes().size(), 1u);
}

TEST(SettingsOnRadio, ASilentRadioOnlyEarnsTheConfirmationWarning) {
    sim::SimulatedRadio sim(sim::RadioModel::standard(own));
    Connection c(sim.listen_tcp());
    // Only the confirmation request goes unanswered. Returning nullopt leaves other messages to
    // the radio's normal handling, so the change itself still gets through.
    sim.script_admin_answers(own, [](const pb::AdminMessage& m) -> std::optional<sim::AckScript> {
        if (m.has_get_owner_request()) return sim::AckScript::silence();
        return std::nullopt;
    });
    // The wait runs its full length here because no answer comes, so it is cut from 10 seconds to
    // 300 milliseconds.
    auto r = run_line(c.started.session, {"--set-owner", "Quiet"}, false, nullptr, 300ms);
    // A missing confirmation is a warning, not a failure: the line succeeds, and the check at the
    // end shows that the radio did take the name.
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "Wrote 1 settings update",
                           "warn: The radio didn't confirm it got the changes. Check with --get, or try again."}));
    EXPECT_EQ(sim.model().self.user().long_name(), "Quiet");
}

TEST(SettingsOnRadio, ARemoteNodeWaitsForTheSendSlotAndIsNotConfirmed) {
    sim::SimulatedRadio sim(sim::RadioModel::standard(own));
    sim.add_admin_node(far_node);
    Connection c(sim.listen_tcp());

    // The test's own time, shared by both clock callbacks. It stands still except when sleep_until
    // moves it.
    auto now = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(std::chrono::hours(1000).count());
    auto slept = std::make_shared<std::vector<std::chrono::steady_clock::duration>>();
    script::SendClock clock{
        .now = [now] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now->load())); },
        .sleep_until = [now, slept](script::SendClock::TimePoint at) -> asio::awaitable<void> {
            // Records how long the sleep would have been, then sets the clock to its end and
            // returns at once, so the 30 second limit costs the test no real time.
            slept->push_back(at.time_since_epoch() - std::chrono::steady_clock::duration(now->load()));
            *now = at.time_since_epoch().count();
            co_return;
        },
    };
    auto limiter = std::make_shared<script::SendLimiter>(30s, clock);
    run(limiter->wait_for_slot({}));  // an earlier transmission of the script took the first slot

    const auto before = sim.admin_log().size();
    auto r = run_line(c.started.session, {"--dest", "!10000001", "--set", "lora.hop_limit", "6", "--set-owner", "Far"},
                      false, limiter);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Reading settings from !10000001 over the mesh\u2026",
                                                 "warn: Send limit: waiting 30s before transmitting",
                                                 "Wrote 2 settings updates to !10000001"}));
    // One wait for the whole line: neither the reads nor the separate messages of the edit wait
    // for slots of their own.
    EXPECT_EQ(*slept, (std::vector<std::chrono::steady_clock::duration>{30s}));
    std::vector<std::string> sent;
    const auto log = sim.admin_log();
    for (std::size_t i = before; i < log.size(); ++i) {
        const auto& rec = log[i];
        // Leaves out the reads, so that the list holds only the edit. Which reads are sent is
        // checked in the next test.
        if (rec.to == far_node && !sim::admin_variant_name(rec.message).starts_with("get_"))
            sent.push_back(sim::admin_variant_name(rec.message));
        // The settings belong to the far node, so neither a change nor a confirmation request may
        // go to the connected radio.
        if (rec.to == own) ADD_FAILURE() << "sent to the own radio: " << sim::admin_variant_name(rec.message);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"begin_edit_settings", "set_owner", "set_config", "commit_edit_settings"}));
}

// Over LoRa each admin request can take tens of seconds and uses the mesh's airtime: a remote
// change asks for the session key and the one section it changes, then sends the change.
TEST(SettingsOnRadio, ARemoteChangeAsksOnlyForTheKeyAndTheSectionItTouches) {
    sim::SimulatedRadio sim(sim::RadioModel::standard(own));
    sim.add_admin_node(far_node);
    Connection c(sim.listen_tcp());
    // Lists the messages logged from the given index on, with the section each one concerns, and
    // fails if any went to a node other than the far one.
    auto described = [&](std::size_t from) {
        std::vector<std::string> out;
        const auto log = sim.admin_log();
        for (std::size_t i = from; i < log.size(); ++i) {
            const auto& m = log[i].message;
            EXPECT_EQ(log[i].to, far_node) << sim::admin_variant_name(m);
            auto text = sim::admin_variant_name(m);
            if (m.has_get_config_request()) text += " " + pb::AdminMessage_ConfigType_Name(m.get_config_request());
            if (m.has_set_config()) text += m.set_config().has_lora() ? " lora" : " another section";
            out.push_back(text);
        }
        return out;
    };

    auto before = sim.admin_log().size();
    auto r = run_line(c.started.session, {"--dest", "!10000001", "--set", "lora.hop_limit", "5"});
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Reading settings from !10000001 over the mesh\u2026",
                                                 "Wrote 1 settings update to !10000001"}));
    // The session key comes first, then the section to be changed, and only then the edit. There
    // is no owner request at the end: a remote change isn't confirmed.
    EXPECT_EQ(described(before),
              (std::vector<std::string>{"get_config_request SESSIONKEY_CONFIG", "get_config_request LORA_CONFIG",
                                        "begin_edit_settings", "set_config lora", "commit_edit_settings"}));

    // Reading it back asks for that section alone, and finds the new value with the rest kept.
    before = sim.admin_log().size();
    // Both fields are in the LoRa section, so two --get options must cost only one request, and
    // reading doesn't ask for the session key again.
    auto back = run_line(c.started.session, {"--dest", "!10000001", "--get", "lora.hop_limit", "--get", "lora.region"});
    ASSERT_TRUE(back.status) << back.status.error().message();
    std::string region;
    // The expected region is looked up in the standard model instead of being written out, so the
    // test holds if that model's default changes.
    for (const auto& section : sim::RadioModel::standard(far_node).config)
        if (section.has_lora()) region = pb::Config_LoRaConfig_RegionCode_Name(section.lora().region());
    ASSERT_FALSE(region.empty());
    EXPECT_EQ(back.lines, (std::vector<std::string>{"Reading settings from !10000001 over the mesh\u2026",
                                                    "lora.hop_limit: 5", "lora.region: " + region}));
    EXPECT_EQ(described(before), (std::vector<std::string>{"get_config_request LORA_CONFIG"}));
}

TEST(SettingsOnRadio, ADryRunsLinesDoWhatTheRealRunDid) {
    {
        SCOPED_TRACE("options");
        sim::SimulatedRadio real(three_channels()), dry(three_channels());
        // Ops goes to slot 4, the first free one, and --ch-set without an index then works on that
        // same slot. Keys are left aside because --ch-add draws a new one on each radio.
        expect_dry_run_replays(real, dry,
                               {"--set", "lora.hop_limit", "5", "--set", "lora.region", "EU_868", "--set-owner", "Base camp",
                                "--set-owner-short", "BC", "--ch-add", "Ops", "--ch-set",
                                "uplink_enabled", "true", "--setlat", "52.5", "--setlon", "-1.25"},
                               true);
    }
    {
        SCOPED_TRACE("configure");
        sim::SimulatedRadio real(three_channels()), dry(three_channels());
        test_support::TempDir dir;
        const auto yaml = (dir.path() / "plan.yaml").string();
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the file is opened again for appending further down.
        std::ofstream(yaml) << "owner: Hill top\n"
                               "config:\n"
                               "  lora:\n    region: EU_868\n    hopLimit: 4\n    usePreset: true\n    txEnabled: true\n"
                               "  device:\n    role: ROUTER\n";
        const auto start = real.model();
        // The file keeps the primary and first secondary channel only, so channels 2 and 3 go.
        std::vector<pb::Channel> kept(start.channels.begin(), start.channels.begin() + 2);
        pb::ChannelSet set;
        // The settings are copied with their keys, so the URL carries the same keys the radios
        // already hold.
        for (const auto& ch : kept) *set.add_settings() = ch.settings();
        // Base64 with the URL alphabet and no padding, made by hand: three bytes become 24 bits
        // and then four characters. A shorter last group gives fewer: the bytes 0x0a 0x1b make v =
        // 0x0a1b00, which splits into 2, 33 and 44 and is written as Chs.
        std::string bytes = set.SerializeAsString(), b64;
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            // The cast to an unsigned byte is needed where char is signed: a byte of 0x80 or more
            // would otherwise be sign-extended and overwrite the higher bits of v.
            std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
            if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
            if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
            b64 += alphabet[(v >> 18) & 63];
            b64 += alphabet[(v >> 12) & 63];
            // One byte left over gives two characters and two bytes give three, so the last two
            // characters depend on the bytes that are there.
            if (i + 1 < bytes.size()) b64 += alphabet[(v >> 6) & 63];
            if (i + 2 < bytes.size()) b64 += alphabet[v & 63];
        }
        std::ofstream(yaml, std::ios::app) << "channel_url: https://meshtastic.org/e/#" << b64 << "\n";
        // Both radios get their keys from the same file, so the keys must match and are compared.
        expect_dry_run_replays(real, dry, {"--configure", yaml}, false);
        const auto after = real.model();
        EXPECT_EQ(after.channels[2].role(), pb::Channel_Role_DISABLED);
        EXPECT_EQ(after.channels[3].role(), pb::Channel_Role_DISABLED);
        EXPECT_EQ(after.self.user().long_name(), "Hill top");
    }
}

// A file that gives part of a section changes only what it gives: every other LoRa field keeps
// the radio's value, read back with --get.
TEST(SettingsOnRadio, AConfigureFileWithOnlyTheRegionKeepsTheRestOfTheSection) {
    sim::SimulatedRadio sim(sim::RadioModel::standard(own));
    const auto before = sim.model().config;
    pb::Config::LoRaConfig lora_before;
    for (const auto& c : before)
        if (c.has_lora()) lora_before = c.lora();
    // These fields must start at something other than their defaults, or a section that was
    // wrongly reset would look the same as one that was kept.
    ASSERT_TRUE(lora_before.tx_enabled() && lora_before.use_preset() && lora_before.hop_limit() > 0)
        << "the simulated radio starts with a LoRa section worth keeping";
    // The file sets the region to US, so a radio that already had it would pass without any change
    // being made.
    ASSERT_NE(lora_before.region(), pb::Config_LoRaConfig_RegionCode_US);
    test_support::TempDir dir;
    const auto yaml = (dir.path() / "region.yaml").string();
    std::ofstream(yaml) << "config:\n  lora:\n    region: US\n";
    const auto port = sim.listen_tcp();
    {
        Connection c(port);
        auto r = run_line(c.started.session, {"--configure", yaml});
        ASSERT_TRUE(r.status) << r.status.error().message();
    }
    // The whole section is compared with the old one plus the new region, so a change to any other
    // LoRa field fails too, not only to the ones named above.
    pb::Config::LoRaConfig expected = lora_before;
    expected.set_region(pb::Config_LoRaConfig_RegionCode_US);
    for (const auto& c : sim.model().config)
        if (c.has_lora()) EXPECT_TRUE(same(c.lora(), expected)) << c.lora().DebugString();
    Connection c(port);
    auto got = run_line(c.started.session, {"--get", "lora.tx_enabled", "--get", "lora.use_preset", "--get", "lora.region"});
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.lines, (std::vector<std::string>{"lora.tx_enabled: true", "lora.use_preset: true", "lora.region: US"}));
}

// The page's equivalent command lines, run through the command line on a second radio, leave it
// as applying the change list left the first.
TEST(SettingsOnRadio, EquivalentLinesDoWhatTheChangeListDoes) {
    namespace change = changes::change;
    using nlohmann::json;
    auto channel = [](int index, json settings) {
        return change::Channel{json{{"index", index}, {"role", "SECONDARY"}, {"settings", std::move(settings)}}};
    };
    struct Case {
        const char* name;
        std::vector<changes::Change> changes;
    };
    // Slots 1 to 3 start out taken. Using slot 5 therefore leaves 4 free below it, and using 4 and
    // 6 leaves 5 free, so the lines must reach the exact slot asked for and not just the next free
    // one.
    const Case cases[] = {
        {"a whole LoRa section resets what it leaves out",
         {change::ConfigSection{"lora", json{{"region", "EU_868"}, {"hopLimit", 5}}}}},
        {"fields and an owner", {change::Config{"lora", "hop_limit", 6}, change::Owner{"long_name", "Ridge"}}},
        {"a slot above a free one", {channel(5, {{"name", "Ops"}, {"psk", "AQ=="}})}},
        {"the first free slot and one above the next free one",
         {channel(4, {{"name", "A"}, {"psk", "Ag=="}}), channel(6, {{"name", "B"}, {"psk", "Aw=="}})}},
        {"a slot removed and another added",
         {change::Channel{json{{"index", 2}, {"role", "DISABLED"}}}, channel(7, {{"name", "C"}, {"psk", "BA=="}})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimulatedRadio applied(three_channels()), replayed(three_channels());
        std::vector<std::string> lines;
        {
            Connection conn(applied.listen_tcp());
            // Both the lines and the change list are worked out from this one snapshot, taken
            // before anything is applied; settings read afterwards would already contain the
            // changes.
            const auto settings = changes::settings_from_state(run(conn.started.session->snapshot()));
            lines = commands::cli_lines_for_changes(c.changes, settings, false, std::nullopt);
            auto done = run(changes::apply_change_list(conn.started.session, std::nullopt, c.changes, settings));
            ASSERT_TRUE(done) << done.error().message();
        }
        ASSERT_FALSE(lines.empty());
        const auto port = replayed.listen_tcp();
        for (const auto& line : lines) {
            SCOPED_TRACE(line);
            ASSERT_TRUE(line.starts_with("meshtastic ")) << line;
            Connection conn(port);
            // The 11 characters cut off are "meshtastic" and the space after it, which the
            // assertion above has checked.
            auto r = run_line(conn.started.session, shell_split(std::string_view(line).substr(11)));
            ASSERT_TRUE(r.status) << r.status.error().message();
        }
        // What a disabled slot still holds is nobody's channel: the roles and the enabled slots count.
        auto a = applied.model(), b = replayed.model();
        // Clearing happens on both copies before the comparison, which still checks that the same
        // slots are disabled.
        for (auto* m : {&a, &b})
            for (auto& ch : m->channels)
                if (ch.role() == pb::Channel_Role_DISABLED) ch.clear_settings();
        expect_same_settings(a, b, false);
    }
}

// One byte over a radio's field size is refused (or the short name cut, as the Meshtastic command
// line cuts it), from the command line and through the page's road alike, and nothing is sent.
TEST(SettingsOnRadio, ValuesPastTheRadiosFieldSizesAreNotSent) {
    sim::SimulatedRadio sim(three_channels());
    const auto port = sim.listen_tcp();
    struct Row {
        std::vector<std::string> words;
        const char* error;
    };
    // Each value is one byte over its limit, such as 40 bytes where 39 fit, so a limit that is off
    // by one is caught. The messages are compared word for word.
    const Row rows[] = {
        {{"--set-owner", std::string(40, 'L')}, "The long name is 40 bytes long; the radio takes at most 39"},
        {{"--set-canned-message", std::string(201, 'c')}, "The canned messages is 201 bytes long; the radio takes at most 200"},
        {{"--set-ringtone", std::string(231, 'r')}, "The ringtone is 231 bytes long; the radio takes at most 230"},
        {{"--ch-set", "name", std::string(12, 'n'), "--ch-index", "1"},
         "Channel 1's name is 12 bytes long; the radio takes at most 11"},
        {{"--set", "network.wifi_ssid", std::string(33, 's')},
         "network.wifi_ssid is 33 bytes long; the radio takes at most 32"},
        {{"--set", "mqtt.password", std::string(32, 'p')}, "mqtt.password is 32 bytes long; the radio takes at most 31"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        Connection c(port);
        const auto before = sim.admin_log().size();
        auto r = run_line(c.started.session, row.words);
        ASSERT_FALSE(r.status);
        EXPECT_EQ(r.status.error().message(), row.error);
        EXPECT_EQ(sim.admin_log().size(), before) << "nothing was sent";
    }
    {
        Connection c(port);
        const auto settings = changes::settings_from_state(run(c.started.session->snapshot()));
        const auto before = sim.admin_log().size();
        // Here the same kind of value is refused, not cut: a short name of 7 bytes against a limit
        // of 4 is an error on this road.
        auto page = run(changes::apply_change_list(c.started.session, std::nullopt,
                                                   {changes::change::Owner{"short_name", "HARBOUR"}}, settings));
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().message(), "The short name is 7 bytes long; the radio takes at most 4");
        EXPECT_EQ(sim.admin_log().size(), before) << "nothing was sent";
    }
    Connection c(port);
    // The command line keeps the first four characters, warns and goes on, so the line succeeds
    // and HARB reaches the radio.
    auto cut = run_line(c.started.session, {"--set-owner-short", "HARBOUR"});
    ASSERT_TRUE(cut.status) << cut.status.error().message();
    EXPECT_EQ(cut.lines.front(), "warn: A short name holds at most 4 characters; using HARB");
    EXPECT_TRUE(eventually([&] { return sim.model().self.user().short_name() == "HARB"; }));
}

}  // namespace
