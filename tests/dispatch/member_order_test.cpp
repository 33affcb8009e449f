// Answers as the page receives them: members in the order their records give, and arguments in
// which the page's message names a member twice refused with the argument error.
#include <gtest/gtest.h>

#include <fstream>

#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/notifications.hpp"
#include "app/shell/page_message.hpp"
#include "backup/channel_link.hpp"
#include "engine_support.hpp"
#include "fake_app.hpp"
#include "store/store.hpp"
#include "support/command_call.hpp"
#include "support/fake_session.hpp"
#include "support/memory_keyring.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::app::dispatch {
namespace {

using app::MeshForwarding;
using app::mesh_notifications;

using nlohmann::json;
using nlohmann::ordered_json;

// peer is 85 in decimal, which is why the conversation with it is written dm:85 further down.
constexpr std::uint32_t me = 0x0a1b2c3d, peer = 0x55;

// Reports success for every packet at once and keeps none, so send_message runs to its answer with
// no radio behind it.
class QuietSession : public test_support::FakeSession {
public:
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket, std::chrono::milliseconds, bool) override {
        co_return Status{};
    }
};

// The member names of a JSON text in the order the text holds them: objects as {a,b:{c}},
// arrays by their first element.
void shape_of(const ordered_json& v, std::string& out) {
    // A scalar writes nothing, an object or a non-empty array its brackets. So
    // {"a":1,"b":{"c":2},"d":[]} gives {a,b:{c},d}, and an array of number arrays gives [[]], the
    // form days takes in the delivery history below.
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [name, value] : v.items()) {
            if (!first) out += ',';
            first = false;
            out += name;
            // An empty object or array gets its name alone, as a scalar does, so an expected shape
            // can't tell [] from 1 or null.
            if (value.is_structured() && !value.empty()) {
                out += ':';
                shape_of(value, out);
            }
        }
        out += '}';
    } else if (v.is_array() && !v.empty()) {
        out += '[';
        shape_of(v.front(), out);
        out += ']';
    }
}

// The text has to be parsed as ordered_json: plain json sorts member names, and the comparison
// would then see the alphabet instead of the order sent. Invalid text throws and fails the test.
std::string shape(const std::string& text) {
    std::string out;
    shape_of(ordered_json::parse(text), out);
    return out;
}

const std::string message_shape =
    "{id,conv,packetId,fromNode,toNode,channel,text,time,outgoing,status,error,snr,rssi,hops,viaMqtt,pki,replyId,"
    "emoji}";

struct MemberOrder : ::testing::Test {
    test_support::TempDir dir;
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Radio> radio = std::make_shared<Radio>();

    // Puts the services the commands look up in the app state. Storage is opened here, but the
    // history waits for connect(), since it is opened for a node number.
    MemberOrder() {
        mesh::MeshStorageOptions o;
        o.keyring = std::make_shared<test_support::MemoryKeyring>();
        o.vault.kdf = vault::KdfCost::cheap();
        mesh::MeshTimings timings;
        // An hour outlasts the test, so the timer for the message to dm:85 can't settle its
        // outcome between two cases.
        timings.outcome_delay = [](std::uint32_t) { return std::chrono::hours(1); };
        mesh = std::make_shared<Mesh>(dir / "history", nullptr, std::move(o), std::move(timings));
        mesh->open_storage();
        app->data = dir / "data";
        auto& s = app->state();
        s.put(mesh);
        s.put(radio);
        s.put(std::make_shared<Positions>());
        s.put(std::make_shared<Surveys>(nullptr, nullptr, std::nullopt, nullptr));
        s.put(testing::idle_engine());
    }

    void connect() {
        auto session = std::make_shared<QuietSession>();
        session->state.my_info.emplace().my_node_num = me;
        radio->set_connection({radio::TcpTarget{"127.0.0.1", 4403}, session, std::make_shared<std::atomic<bool>>(false)});
        ASSERT_TRUE(mesh->open_history(me));
    }

    std::string text(const std::string& name, json payload) { return testing::page_text(*app, name, std::move(payload)); }

    // The shell's path for a posted message: read it, then hand the call to the dispatcher.
    std::string posted(const std::string& message) {
        auto read = shell::read_page_message(message);
        if (!read) return read.error().message();
        // The repeats travel in a list of their own beside the arguments, since a parsed object
        // keeps just one member per name. Without that list the dispatcher could not refuse them.
        auto answer = testing::call_command_ordered(*app, read->value["cmd"], read->value["args"], read->repeated);
        return answer ? "ok: " + answer->dump() : answer.error().message();
    }
};

// The first half fills the store so that the list answers have a first element: an empty list
// would show up as value alone and leave its members unchecked.
TEST_F(MemberOrder, AnswersReachThePageInTheirRecordsOrder) {
    connect();
    auto history = mesh->history();
    ASSERT_TRUE(history->upsert_node(peer, {{"num", peer}, {"user", {{"longName", "Peer"}}}}, true));
    ordered_json trace = ordered_json::object();
    for (const char* name : {"from", "to", "towards", "snrTowards", "back", "snrBack", "time"}) trace[name] = 1;
    ASSERT_TRUE(history->insert_traceroute(peer, trace));
    ASSERT_TRUE(history->insert_telemetry(peer, {{"deviceMetrics", {{"batteryLevel", 80}}}}));
    std::filesystem::create_directories(dir / "data" / "backups");
    // The folder has to exist first, as an output stream creates the file but no directories. An
    // empty file is enough to get an entry listed.
    std::ofstream(dir / "data" / "backups" / "abc-100.yaml") << "";
    meshtastic::Channel primary;
    primary.role = 1;
    primary.settings.emplace().name = "Home";
    const auto link = backup::channel_set_url({primary}, meshtastic::Config::LoRaConfig{}, false);

    struct Case {
        const char* command;
        json args;
        std::string shape;
    };
    // The cases share one store and run in order. send_message writes the message that messages,
    // search_messages, conversations and delivery_history then find, so it must come before them,
    // and wipe_data after them. The last case gives conv a number to get the error envelope.
    const Case cases[] = {
        {"app_info", json::object(), "{ok,value:{backupsDir,dataDir,os,version}}"},
        {"storage_status", json::object(), "{ok,value:{mode,unlocked,keyFile,retentionDays,error,open}}"},
        {"send_message", {{"conv", "dm:85"}, {"text", "hi"}}, "{ok,value:" + message_shape + "}"},
        {"messages", {{"conv", "dm:85"}}, "{ok,value:[" + message_shape + "]}"},
        {"search_messages", {{"query", "hi"}}, "{ok,value:[" + message_shape + "]}"},
        {"conversations", json::object(), "{ok,value:[{conv,last:" + message_shape + ",unread}]}"},
        {"list_nodes", json::object(), "{ok,value:[{num,info:{num,user:{longName}},firstSeen,lastHeard,keyChanged,previousKey}]}"},
        {"traceroutes", {{"node", peer}}, "{ok,value:[{from,to,towards,snrTowards,back,snrBack,time}]}"},
        {"telemetry", {{"node", peer}, {"since", 0}}, "{ok,value:[{time,data:{deviceMetrics:{batteryLevel}}}]}"},
        {"delivery_history", {{"days", 7}},
         "{ok,value:[{node,tally:{sent,confirmed,unconfirmed,failed,waiting,errors},lastSent,days:[[]],hopsAway,snr,oneWay}]}"},
        {"list_backups", json::object(), "{ok,value:[{path,name,node,created,encrypted}]}"},
        {"position_status", json::object(), "{ok,value:{sources:[{source,on,fix,error,detail}],active,recording}}"},
        {"survey_status", json::object(), "{ok,value:{active,pingSecs,pingsSent}}"},
        {"parse_channel_url", {{"url", link}}, "{ok,value:{channels:[{name}],lora,add}}"},
        {"wipe_data", {{"req", {{"chat", true}, {"location", false}}}}, "{ok,value:{messages,surveys,positions}}"},
        {"messages", {{"conv", 7}}, "{ok,error}"},
    };
    for (const auto& c : cases) {
        const auto answer = text(c.command, c.args);
        EXPECT_EQ(shape(answer), c.shape) << c.command << ": " << answer;
    }
}

// The mesh side's events through the application's forwarding: the page gets the envelope
// {type, data} and the data as it was written.
TEST(MeshEvents, ReachThePageInTheOrderTheyWereWritten) {
    auto app = std::make_shared<testing::FakeApp>();
    // No mesh is needed, as the sink writes to the app. Coroutines handed to spawn are dropped
    // unstarted, so only texts sent directly are counted.
    auto sink = mesh_notifications(MeshForwarding{.app = app, .spawn = [](asio::awaitable<void>) {}});
    ordered_json trace = ordered_json::object();
    for (const char* name : {"from", "to", "towards", "snrTowards", "back", "snrBack", "time"}) trace[name] = 1;
    sink("traceroute", trace);
    // Sorted names would put deleted before id, so the second expectation fails if the data passes
    // through plain json.
    sink("waypoint", {{"id", 5}, {"deleted", true}});
    ASSERT_EQ(app->texts.size(), 2u);
    EXPECT_EQ(app->texts[0].second,
              R"({"type":"traceroute","data":{"from":1,"to":1,"towards":1,"snrTowards":1,"back":1,"snrBack":1,"time":1}})");
    EXPECT_EQ(app->texts[1].second, R"({"type":"waypoint","data":{"id":5,"deleted":true}})");
}

TEST(PageMessage, TheEnvelopeLeadsWithOkAndKeepsTheValuesOrder) {
    // Both levels are out of alphabetical order, zeta before alpha and y before b, so sorting at
    // either depth would show.
    ordered_json value = ordered_json::object();
    value["zeta"] = 1;
    value["alpha"] = {{"y", 2}, {"b", 3}};
    EXPECT_EQ(shell::answer_text(value), R"({"ok":true,"value":{"zeta":1,"alpha":{"y":2,"b":3}}})");
    EXPECT_EQ(shell::answer_text(fail("No radio connected")), R"({"ok":false,"error":"No radio connected"})");
    // Text that isn't UTF-8 still makes an envelope the page can parse.
    EXPECT_EQ(shell::answer_text(ordered_json("a\xff" "b")), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(PageMessage, ANameGivenTwiceIsCaughtWhereItStands) {
    struct Case {
        const char* text;
        std::string outcome;  // the refusal, or the repeats found as arg/member pairs
    };
    // A repeat in the envelope itself refuses the message, while one inside args is reported and
    // left to the dispatcher. The argument named is the outermost one, so a repeat deep in plan
    // gives plan/node. An argument is reported once: other repeats b and c but yields just
    // other/b. An argument given twice counts as its own member, req/req.
    const Case cases[] = {
        {R"({"kind":"invoke","cmd":"a","args":{}})", ""},
        {R"({"kind":"invoke","kind":"ready"})", "The page's message gives `kind` twice"},
        {R"({"cmd":"a","args":{"packet":{"to":1,"to":2}}})", "packet/to"},
        {R"({"cmd":"a","args":{"req":{},"req":{}}})", "req/req"},
        {R"({"cmd":"a","args":{"plan":{"x":[{"node":1,"node":2}]},"other":{"b":1,"b":2,"c":1,"c":2}}})",
         "plan/node other/b"},
        // Equal names in different objects are no repeat.
        {R"({"cmd":"a","args":{"p":{"to":1,"inner":{"to":2}},"q":[{"to":1},{"to":2}]}})", ""},
        {R"({"cmd":"a",)", "The page sent a message that isn't valid JSON"},
    };
    for (const auto& c : cases) {
        auto read = shell::read_page_message(c.text);
        std::string got;
        if (!read) {
            got = read.error().message();
        } else {
            for (const auto& r : read->repeated) got += (got.empty() ? "" : " ") + r.arg + "/" + r.member;
        }
        EXPECT_EQ(got, c.outcome) << c.text;
    }
}

TEST_F(MemberOrder, AnArgumentWithARepeatedMemberIsRefusedBeforeAnythingIsDone) {
    connect();
    // This message is the witness: had the refused wipe_data run with its first chat value, the
    // count at the end would be 0 rather than 1.
    ASSERT_TRUE(testing::call_command(*app, "send_message", {{"conv", "ch:0"}, {"text", "kept"}}));
    // The two to members stand at opposite ends of the packet, so they needn't be neighbours to be
    // caught.
    const std::string packet = R"("packet":{"to":1,"channel":0,"port":1,"payload":"x","encoding":"text",)"
                               R"("wantAck":false,"wantResponse":false,"to":2})";
    struct Case {
        std::string message;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"cmd":"send_raw_packet","args":{)" + packet + "}}",
         "invalid args `packet` for command `send_raw_packet`: duplicate field `to`"},
        {R"({"cmd":"wipe_data","args":{"req":{"chat":true,"location":false,"chat":false}}})",
         "invalid args `req` for command `wipe_data`: duplicate field `chat`"},
        {R"({"cmd":"connection_test","args":{"plan":{"node":85,"packets":1,"packets":2}}})",
         "invalid args `plan` for command `connection_test`: duplicate field `packets`"},
        {R"({"cmd":"messages","args":{"conv":"ch:0","conv":"ch:1"}})",
         "invalid args `conv` for command `messages`: duplicate field `conv`"},
        // A member no argument names is ignored, repeated or not.
        {R"({"cmd":"app_info","args":{"x":{"a":1,"a":2}}})", "ok: "},
    };
    for (const auto& c : cases) {
        const auto answer = posted(c.message);
        // app_info answers with folder paths that differ from run to run, so just the prefix is
        // compared there.
        if (c.answer == "ok: ")
            EXPECT_TRUE(answer.starts_with("ok: ")) << answer;
        else
            EXPECT_EQ(answer, c.answer) << c.message;
    }
    auto left = testing::call_command(*app, "messages", {{"conv", "ch:0"}});
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(left->size(), 1u);
}

}  // namespace
}  // namespace zorvi::app::dispatch
