// Contact links read strictly and made by an outside encoder, contacts shared from a real store
// and added to a simulated radio, and key exchange with nodes that answer or stay silent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backup/tools.hpp"
#include "mesh_commands/contact_commands.hpp"
#include "meshtastic/json.hpp"
#include "on_radio.hpp"
#include "store/store.hpp"
#include "support/fake_session.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace zorvi::mesh_commands {
namespace {

using namespace testing;
using nlohmann::json;
namespace pb = ::meshtastic;
namespace tools = backup::testing;

constexpr std::uint32_t stranger = 0x2000abcd;  // in no node list
// Standard padded base64, as the history and the JSON hold keys. Its 44 characters with one pad
// stand for 32 bytes.
const std::string key_a = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Takes a Result of any value type and drops the value, so tests that care about it have to look
// at the Result itself.
std::string error_of(const auto& r) { return r ? "ok" : r.error().message(); }

// The id is fixed and doesn't follow the node number, so contacts for other nodes carry
// "!00000005" too. A key that doesn't decode is left out without a word, which gives a user
// without a key.
meshtastic::User user_of(std::string long_name, std::string key_b64) {
    meshtastic::User u;
    u.id = "!00000005";
    u.long_name = std::move(long_name);
    u.short_name = "FIVE";
    u.hw_model = 4;
    if (auto key = base64_decode_padded(key_b64)) u.public_key = std::move(*key);
    return u;
}

// Gives the payload without the "#", so callers put the hash or a whole prefix in front. It uses
// the project's own encoder, which is why a separate test below reads a link made by Python.
std::string payload_of(const meshtastic::SharedContact& c) {
    return base64url_encode(meshtastic::shared_contact_encode(c));
}

TEST(ContactLink, ReadsOnlyTheFragmentAsStrictBase64url) {
    // should_ignore is set so that the comparison would notice a reader that drops or resets it.
    const meshtastic::SharedContact contact{.node_num = 5, .user = user_of("Five", key_a), .should_ignore = true};
    const std::string p = payload_of(contact);
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: reads as `contact`
    };
    // The reader takes what follows the hash, whatever stands before it. The two alphabet rows
    // replace the fifth symbol, so the length stays right and the symbol alone is at fault. "#AB"
    // is 12 bits, one byte and 4 bits over, and B leaves those as 0001 where zeros are required.
    // In "#AAAAA" four symbols make 3 bytes and the fifth brings just 6 bits, too few for another.
    // "#CA" is sound base64 whose one byte announces node_num and then ends, so it fails in the
    // protobuf step.
    const Case cases[] = {
        {"our own host", std::string(contact_link_prefix) + p, nullptr},
        {"any prefix", "zorvi://elsewhere/?x=1#" + p, nullptr},
        {"just the hash", "#" + p, nullptr},
        {"spaces and line breaks", " \r\n\t\u00a0#" + p + "\n  ", nullptr},
        {"trailing padding", "#" + p + "==", nullptr},
        {"no hash", p, contact_link_not_link},
        {"standard alphabet plus", "#" + p.substr(0, 4) + "+" + p.substr(5), contact_link_damaged},
        {"standard alphabet slash", "#" + p.substr(0, 4) + "/" + p.substr(5), contact_link_damaged},
        {"leftover bits", "#AB", contact_link_damaged},
        {"padding inside", "#AA=A" + p, contact_link_damaged},
        {"lone last symbol", "#AAAAA", contact_link_damaged},
        {"ends after the hash", "https://meshtastic.org/v/#", contact_link_empty},
        {"node zero", "#" + payload_of({.node_num = 0, .user = user_of("Zero", key_a)}), contact_link_empty},
        {"no user", "#" + payload_of({.node_num = 5}), contact_link_empty},
        {"not a SharedContact", "#CA", "failed to decode Protobuf message: SharedContact.node_num: invalid varint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_contact_link(c.text);
        // A null error marks a row that must read, and the whole contact is compared, key and
        // flags included.
        if (!c.error) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, contact) << "should_ignore stays as the link carries it";
        } else {
            EXPECT_EQ(error_of(read), c.error);
        }
    }
}

TEST(ContactLink, ALinkMadeOutsideReadsAsTheSameNodeAndUser) {
    if (!tools::executable(tools::python)) ZORVI_MISSING("Debian's /usr/bin/python3 is not installed");
    pb::SharedContact outside;
    // Above 2147483647, so a reader that went through a signed 32-bit number would give a
    // different node.
    outside.set_node_num(0xdeadbeef);
    auto* u = outside.mutable_user();
    u->set_id("!deadbeef");
    u->set_long_name("Hütte am Grat");
    u->set_short_name("HAG");
    u->set_hw_model(pb::T_ECHO);
    u->set_role(pb::Config_DeviceConfig_Role_ROUTER);
    // Chosen bytes matter here: three of 0xfb split into the 6-bit values 62, 63, 47 and 59, and
    // 62 and 63 are the two symbols in which the URL alphabet differs from the standard one. The
    // link therefore contains both "-" and "_".
    u->set_public_key(std::string(32, '\xfb'));
    outside.set_manually_verified(true);

    test_support::TempDir dir;
    // The bytes come from libprotobuf and the text from Python, so neither half of the link is
    // made by the code under test.
    tools::write_file(dir / "contact.bin", outside.SerializeAsString());
    // Python pads its output; the reader drops the padding.
    auto text = tools::output_of(fmt::format(
        "{} -c 'import base64,sys; print(\"https://meshtastic.org/v/#\" + "
        "base64.urlsafe_b64encode(open(sys.argv[1], \"rb\").read()).decode())' {}",
        tools::python, tools::quoted_path(dir / "contact.bin")));
    ASSERT_TRUE(text);

    auto parsed = contact_parse(*text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ((*parsed)["num"], 0xdeadbeefu);
    // The expected user is decoded straight from the protobuf bytes, without a link in between.
    // The serialised string is a temporary that lasts until the end of this statement, so the span
    // can't be kept for a later one.
    auto expected = meshtastic::user_to_json(*meshtastic::user_decode(
        std::span(reinterpret_cast<const std::uint8_t*>(outside.user().SerializeAsString().data()),
                  outside.user().ByteSizeLong())));
    ASSERT_TRUE(expected);
    EXPECT_EQ((*parsed)["user"], *expected);
    // The two sides above share user_to_json, so these literals pin what it writes: the umlaut
    // unharmed and the board as its name.
    EXPECT_EQ((*parsed)["user"]["longName"], "Hütte am Grat");
    EXPECT_EQ((*parsed)["user"]["hwModel"], "T_ECHO");
    // contact_parse gives just the number and the user, so the verified flag has to be read from
    // the link itself.
    auto link = parse_contact_link(*text);
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->manually_verified);
}

// --- sharing from the history

struct Share : ::testing::Test {
    // Must be declared before the store, whose initialiser opens the history through it. Members
    // are built in the order of declaration.
    mesh::testing::MeshHarness h;
    std::shared_ptr<store::Store> store = h.mesh->open_history(own);
};

TEST_F(Share, TheLinkReadsBackAsTheStoredUserAndItsCodeScans) {
    // The values are written just as the JSON reader gives them back, with the board as a name and
    // the key in padded base64, so the object can be compared whole further down.
    const json user = {{"id", "!10000001"}, {"longName", "Hill"}, {"shortName", "HL"},
                       {"hwModel", "RAK4631"},  {"publicKey", key_a}};
    // The favourite mark is stored beside the user to show that it stays at home: the parsed link
    // holds the number and the user and nothing else.
    ASSERT_TRUE(store->upsert_node(remote, {{"user", user}, {"isFavorite", true}}, true));
    auto shared = contact_share(*h.mesh, remote);
    ASSERT_TRUE(shared) << shared.error().message();
    const auto url = (*shared)["url"].get<std::string>();
    EXPECT_TRUE(url.starts_with(contact_link_prefix)) << url;

    auto parsed = contact_parse(url);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, json({{"num", remote}, {"user", user}}));
    auto link = parse_contact_link(url);
    ASSERT_TRUE(link);
    // A shared link claims neither flag. Whether the key is verified is up to whoever adds the
    // contact.
    EXPECT_FALSE(link->should_ignore);
    EXPECT_FALSE(link->manually_verified);

    // The link has been checked by now, so that part runs on machines without these tools as well.
    // What follows needs both: one draws the SVG as a picture, the other scans it.
    if (!tools::executable("/usr/bin/rsvg-convert") || !tools::executable("/usr/bin/zbarimg"))
        ZORVI_MISSING("rsvg-convert and zbarimg (librsvg2-bin, zbar-tools) are not installed");
    test_support::TempDir dir;
    tools::write_file(dir / "code.svg", (*shared)["svg"].get<std::string>());
    ASSERT_TRUE(tools::output_of("/usr/bin/rsvg-convert -o " + tools::quoted_path(dir / "code.png") + " " +
                                 tools::quoted_path(dir / "code.svg")));
    // The output is compared whole with the link, so the options must keep zbarimg from adding the
    // type of the code or a line break to it.
    auto read = tools::output_of("/usr/bin/zbarimg --quiet --raw -Sbinary " + tools::quoted_path(dir / "code.png"));
    ASSERT_TRUE(read) << "zbarimg found no code";
    EXPECT_EQ(*read, url);
}

TEST_F(Share, ABoardAndRoleNewerThanTheSchemaGoIntoTheLinkAsTheirNumbers) {
    // The board and the role are plain numbers here, where a known board is stored by its name, as
    // "RAK4631" above. They have to pass through the link unchanged and not be dropped or turned
    // into a default.
    const json user = {{"id", "!10000001"}, {"longName", "Hill"}, {"hwModel", 4000}, {"role", 99}, {"publicKey", key_a}};
    ASSERT_TRUE(store->upsert_node(remote, {{"user", user}}, true));
    auto shared = contact_share(*h.mesh, remote);
    ASSERT_TRUE(shared) << shared.error().message();
    auto link = parse_contact_link((*shared)["url"].get<std::string>());
    ASSERT_TRUE(link && link->user);
    EXPECT_EQ(link->user->hw_model, 4000);
    EXPECT_EQ(link->user->role, 99);
    EXPECT_EQ(link->user->long_name, "Hill");
}

TEST_F(Share, NodesThatCantBeSharedSaySo) {
    const char* no_key = "This node hasn't shared its public key yet, so a contact can't be verified";
    // Three ways to be unshareable: a row with no user at all, a user with no key, and no row. The
    // first two get the same sentence, the third names the node by its id.
    ASSERT_TRUE(store->upsert_node(remote, {{"snr", 4.5}}, true));
    ASSERT_TRUE(store->upsert_node(third, {{"user", {{"longName", "Keyless"}}}}, true));
    EXPECT_EQ(error_of(contact_share(*h.mesh, remote)), no_key) << "no user is an empty user";
    EXPECT_EQ(error_of(contact_share(*h.mesh, third)), no_key);
    EXPECT_EQ(error_of(contact_share(*h.mesh, stranger)), "Unknown node !2000abcd");

    // A second harness that has opened no history, since the fixture's own is open from the start.
    mesh::testing::MeshHarness locked;
    EXPECT_EQ(error_of(contact_share(*locked.mesh, remote)),
              "This radio's history isn't open (locked, or not connected)");
}

// --- adding contacts to the simulated radio

std::vector<pb::SharedContact> contacts_received(const sim::SimulatedRadio& sim) {
    std::vector<pb::SharedContact> out;
    // Picks the added contacts out of the other admin messages and keeps their order, so index 0
    // is the first add and index 1 the second.
    for (const auto& r : sim.admin_log())
        if (r.message.has_add_contact()) out.push_back(r.message.add_contact());
    return out;
}

TEST(ContactAdd, TheRadioGetsTheContactAndTheHistoryPinsItsKey) {
    OnRadio rig;
    auto store = rig.h.mesh->history();
    // The node's row comes into the history some time after the rig is connected, and sharing
    // needs it. node() gives a Result around an optional, and value_or treats an error like a row
    // that isn't there yet.
    ASSERT_TRUE(eventually([&] { return store->node(remote).value_or(std::nullopt).has_value(); }, 20s));
    auto shared = contact_share(*rig.h.mesh, remote);
    ASSERT_TRUE(shared) << shared.error().message();
    const auto url = (*shared)["url"].get<std::string>();

    // The link goes back to the node it was made from, so the key is the known one. The last
    // argument says that the user has verified it.
    ASSERT_EQ(error_of(run(contact_add(*rig.h.mesh, rig.radio, url, true))), "ok");
    // A finished contact_add doesn't yet mean that the simulated radio has handled the message, so
    // its log is polled.
    ASSERT_TRUE(eventually([&] { return contacts_received(rig.sim).size() == 1; }, 20s));
    auto sent = contacts_received(rig.sim)[0];
    EXPECT_EQ(sent.node_num(), remote);
    // The link carries no verified mark, so the one the radio receives comes from the argument.
    EXPECT_TRUE(sent.manually_verified());
    EXPECT_FALSE(sent.should_ignore());
    // The message goes to the connected radio, whose node list is to change, and not to the node
    // in the contact.
    EXPECT_EQ(rig.sim.admin_log().back().to, own);
    auto row = store->node(remote);
    // The Result may hold an error and the optional inside may be empty, so both are checked
    // before the row is used.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->info["isKeyManuallyVerified"], true);
    EXPECT_FALSE((*row)->key_changed);

    // Unverified adds never take the mark away.
    ASSERT_EQ(error_of(run(contact_add(*rig.h.mesh, rig.radio, url, false))), "ok");
    ASSERT_TRUE(eventually([&] { return contacts_received(rig.sim).size() == 2; }, 20s));
    // The radio is told what this call said, while the history keeps the mark from the earlier
    // add.
    EXPECT_FALSE(contacts_received(rig.sim)[1].manually_verified());
    EXPECT_EQ((*store->node(remote))->info["isKeyManuallyVerified"], true);

    // A contact with a new key for a known node: the members it leaves out stay, the key is flagged.
    const auto before = (*store->node(remote))->info["user"];
    // It has no id and no short name, so the checks below can tell a merge from a replacement: the
    // long name changes and the short name stays.
    meshtastic::User changed;
    changed.long_name = "Hill again";
    changed.public_key = *base64_decode_padded(key_a);
    ASSERT_EQ(error_of(run(contact_add(*rig.h.mesh, rig.radio,
                                       "#" + payload_of({.node_num = remote, .user = changed}), false))),
              "ok");
    // No polling here: the history has the change by the time contact_add returns, unlike the log
    // of the simulated radio.
    auto after = store->node(remote);
    ASSERT_TRUE(after && *after);
    EXPECT_TRUE((*after)->key_changed);
    // The old key is kept next to the flag, in the same base64 text the user held before.
    EXPECT_EQ((*after)->previous_key, before["publicKey"].get<std::string>());
    EXPECT_EQ((*after)->info["user"]["longName"], "Hill again");
    EXPECT_EQ((*after)->info["user"]["shortName"], before["shortName"]);

    // A node the history has not heard gets its row.
    ASSERT_EQ(error_of(run(contact_add(*rig.h.mesh, rig.radio,
                                       "#" + payload_of({.node_num = stranger, .user = user_of("New", key_a)}),
                                       false))),
              "ok");
    auto created = store->node(stranger);
    ASSERT_TRUE(created && *created);
    EXPECT_EQ((*created)->info["user"]["longName"], "New");
    // Adding without verification leaves the member out altogether, so contains() is asked and not
    // a comparison with false.
    EXPECT_FALSE((*created)->info.contains("isKeyManuallyVerified"));
}

TEST(ContactAdd, TheLinkIsCheckedBeforeTheRadio) {
    mesh::testing::MeshHarness h;
    // No radio is connected in these three calls, yet the first two name what is wrong with the
    // link. Just the readable one gets as far as the radio.
    radio::Radio none;
    EXPECT_EQ(error_of(run(contact_add(*h.mesh, none, "#AB", true))), contact_link_damaged);
    EXPECT_EQ(error_of(run(contact_add(*h.mesh, none, "no link", true))), contact_link_not_link);
    EXPECT_EQ(error_of(run(contact_add(*h.mesh, none, "#" + payload_of({.node_num = 5, .user = user_of("F", key_a)}),
                                       true))),
              "No radio connected");
}

// --- exchanging keys

TEST(ExchangeKeys, ANodeOfTheDatabaseAnswersAndASecondAskIsRateLimited) {
    OnRadio rig;
    auto first = run(exchange_keys(rig.radio, remote));
    // Two answers in one: the Result tells whether the exchange could be carried out, the bool
    // inside whether the node replied.
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(*first);
    auto sent = rig.wait_sent_on(pb::NODEINFO_APP, 1);
    EXPECT_EQ(sent[0].to(), remote);
    // Asking for a response is what makes this an exchange: the packet carries our key out and
    // calls for the other node's in return.
    EXPECT_TRUE(sent[0].decoded().want_response());
    // The payload is a bare User and not a whole NodeInfo. Comparing the serialised bytes covers
    // every field that is set.
    pb::User own_user;
    ASSERT_TRUE(own_user.ParseFromString(sent[0].decoded().payload()));
    EXPECT_EQ(own_user.SerializeAsString(), rig.sim.model().self.user().SerializeAsString())
        << "the radio's own user, key included";

    // A different node is asked this time, so the limit belongs to the radio and not to the node.
    // The remaining seconds vary with the speed of the test, hence the check of the beginning
    // alone.
    auto second = run(exchange_keys(rig.radio, third));
    EXPECT_THAT(error_of(second), ::testing::StartsWith("The radio sends one node info every 30 seconds at most. Try again in "));
}

// Never answers: stands in for a silent node without waiting out the real limit.
class Silent : public test_support::FakeSession {
public:
    // The exchange sends the radio's own user, so the state needs both the own number and a node
    // entry for it. The session with my_info alone, further down, is refused for lack of that
    // entry.
    Silent() {
        state.my_info = meshtastic::MyNodeInfo{.my_node_num = own};
        state.nodes[own] = meshtastic::NodeInfo{.num = own, .user = user_of("Me", key_a)};
    }
    // Fails at once and merely records the timeout it was given, so a wait of 50 seconds can be
    // checked without spending it. This failure leaves exchange_keys as false, not as an error.
    asio::awaitable<Result<meshtastic::MeshPacket>> request(link::Bytes, std::uint32_t port, std::uint32_t to,
                                                            std::uint32_t, std::chrono::milliseconds timeout) override {
        asked_port = port;
        waited = timeout;
        co_return fail(fmt::format("No answer from {} within {}s (out of range, asleep, or busy?)",
                                   radio::node_id_text(to),
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    // Atomic, because the request may run on another thread than the test that reads them.
    std::atomic<std::uint32_t> asked_port{0};
    std::atomic<std::chrono::milliseconds> waited{};
};

TEST(ExchangeKeys, SilenceIsFalseAndOtherFaultsAreSentences) {
    auto silent = std::make_shared<Silent>();
    radio::Radio radio;
    // The session is handed in ready-made and gives the answers, so nothing has to listen at the
    // target address.
    radio.set_connection({radio::TcpTarget{"127.0.0.1", 1}, silent, std::make_shared<std::atomic<bool>>(false)});
    auto answered = run(exchange_keys(radio, stranger));
    // Silence is an outcome and no fault: the Result holds a value, and that value is false.
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_FALSE(*answered);
    EXPECT_EQ(silent->asked_port.load(), static_cast<std::uint32_t>(meshtastic::PortNum::NODEINFO_APP));
    EXPECT_EQ(silent->waited.load(), std::chrono::milliseconds(50s)) << "ten seconds a hop at hop limit 3, and 20";

    auto closing = std::make_shared<test_support::FakeSession>();
    // The same state as the silent session, so the own details are present and the different
    // result comes from the way the request ends.
    closing->state = silent->state;
    radio::Radio closed;
    closed.set_connection({radio::TcpTarget{"127.0.0.1", 1}, closing, std::make_shared<std::atomic<bool>>(false)});
    EXPECT_EQ(error_of(run(exchange_keys(closed, stranger))), "The connection closed while waiting for an answer");

    auto anonymous = std::make_shared<test_support::FakeSession>();
    // The radio's number is known but not its user, as early in a connection. There is no key to
    // send yet, so the call ends with its own sentence.
    anonymous->state.my_info = meshtastic::MyNodeInfo{.my_node_num = own};
    radio::Radio early;
    early.set_connection({radio::TcpTarget{"127.0.0.1", 1}, anonymous, std::make_shared<std::atomic<bool>>(false)});
    EXPECT_EQ(error_of(run(exchange_keys(early, stranger))), "The radio hasn't sent its own details yet");

    radio::Radio none;
    EXPECT_EQ(error_of(run(exchange_keys(none, stranger))), "No radio connected");
}

}  // namespace
}  // namespace zorvi::mesh_commands
