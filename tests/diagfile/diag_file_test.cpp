/*
 * Builds diagnostic files from a seeded history store and a made-up radio state, then checks the
 * resulting record, its JSON text and the copy saved on disk. A shared setup owns the harness, the
 * store and the session. Each test changes the store or the session first and builds afterwards,
 * since the build reads both. All times are milliseconds set against one fixed `now`, which is
 * also the harness clock, so the window's edges can be compared exactly. The saving tests go on to
 * check file mode, replacement and what a failed write leaves behind.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cmath>
#include <fstream>
#include <sstream>

#include "backup/tools.hpp"
#include "diagfile/compare.hpp"
#include "diagfile/diag_file.hpp"
#include "diagfile/diag_reader.hpp"
#include "fixtures.hpp"
#include "mesh/mesh_harness.hpp"
#include "meshtastic/hardware_model.hpp"
#include "meshtastic/json/base64.hpp"
#include "support/needs.hpp"
#include "support/store_access.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::diagfile {
namespace {

using namespace testing;
namespace tools = backup::testing;
using mesh::testing::MeshHarness;
using mesh::testing::t0;

constexpr std::int64_t day = 86'400'000;
// Forty days past t0, so the oldest time seeded below, 20 days and 1 ms back, still falls after
// t0.
constexpr std::int64_t now = t0 + 40 * day;

// Opens in binary so that the bytes compare exactly with the generated text. A file that can't be
// opened yields an empty string rather than an error, so a comparison with real content still
// fails.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

store::StoredDelivery delivery(std::uint32_t id, std::int64_t time, std::vector<store::Event> events,
                               std::uint32_t to = remote) {
    store::StoredDelivery d;
    d.packet_id = id;
    d.from_node = own;
    d.to_node = to;
    d.time = time;
    // The flag follows the id's lowest bit, so 11 is true and 16 is false. The expected `sent`
    // list relies on this, and changing an id's parity changes its `pki` there.
    d.pki = id % 2 == 1;
    d.events = std::move(events);
    return d;
}

// Every event gets the same time, a day before `now`, whatever the time of the delivery that holds
// it. Events of one delivery therefore differ in kind, code and position only.
store::Event ev(std::string kind, std::optional<std::string> code = std::nullopt) {
    auto e = store::event_at(now - day, std::move(kind));
    e.code = std::move(code);
    return e;
}

// The harness is declared first and so destroyed last, after the session and the store that was
// opened through it.
struct Built {
    MeshHarness h;
    std::shared_ptr<store::Store> store;
    test_support::FakeSession session;

    Built() {
        store = h.mesh->open_history(own);
        // A constructor can't hold a fatal gtest assertion, so a failed open is recorded here and
        // construction carries on.
        EXPECT_TRUE(store);
        h.now = now;
        session.state = fixture_state();
    }
    // Runs the build on the harness until it has a result. The clock is passed as a function that
    // reads `h.now` when called, so a test may move the time up to the moment it builds. The
    // default of 7 days is the window that the rows marked in `seed` are placed around.
    Result<File> build(std::uint32_t node = remote, std::uint32_t days = 7) {
        return h.run(build_diag_file(session, store, node, days, [this] { return h.now; }));
    }
};

// A history with everything the file reads: the node's record with a changed key, deliveries of
// each outcome, receipts and listening periods.
void seed(store::Store& s, MeshHarness& h) {
    // The fatal assertions below return from this helper only. The calling test goes on and then
    // fails on its own expectations.
    nlohmann::json info = {{"user", {{"longName", "Hütte \"am\" Grat"}, {"publicKey", "b2xk"}}},
                           {"hopsAway", 2}, {"snr", -7}, {"isFavorite", true}};
    ASSERT_TRUE(s.upsert_node(remote, info, true));
    // Storing the same node again with another key is what makes `keyChanged` true. The file is
    // expected to show this second key as `keyIHave`.
    info["user"]["publicKey"] = "bmV3";
    ASSERT_TRUE(s.upsert_node(remote, info, true));
    // The error comes before the confirmation: the outcome is expected to be "confirmed", while
    // the code NO_RESPONSE stays in the file.
    ASSERT_TRUE(s.insert_delivery(delivery(11, now - 3 * day, {ev("queued"), ev("transmitted"), ev("error", "NO_RESPONSE"), ev("confirmed")})));
    ASSERT_TRUE(s.insert_delivery(delivery(12, now - 2 * day, {ev("queued"), ev("sendFailed")})));
    ASSERT_TRUE(s.insert_delivery(delivery(13, now - 2 * day + 5, {ev("transmitted"), ev("noConfirmation")})));
    ASSERT_TRUE(s.insert_delivery(delivery(14, now - day, {ev("transmitted"), ev("repeated")})));
    // A delivery without events isn't dropped; it is listed as "waiting".
    ASSERT_TRUE(s.insert_delivery(delivery(15, now - day + 5, {})));
    // Unlike delivery 11, this one is expected to have a null code although an event carries
    // PKI_FAILED.
    ASSERT_TRUE(s.insert_delivery(delivery(16, now - day + 9, {ev("error", "PKI_FAILED"), ev("refused")})));
    ASSERT_TRUE(s.insert_delivery(delivery(17, now - 8 * day, {ev("confirmed")})));  // before the window
    // The id is above the largest signed 32-bit number, so the expected 3735928559 also shows that
    // ids are written unsigned.
    ASSERT_TRUE(s.insert_receipt({0xdeadbeef, remote, now - 2 * day, 1, true, 6.5f, 1}));
    ASSERT_TRUE(s.insert_receipt({0x0badf00d, remote, now - day, 1, false, std::nullopt, std::nullopt}));
    ASSERT_TRUE(s.insert_receipt({77, remote, now - 9 * day, 1, false, 1.0f, 0}));  // before the window
    ASSERT_TRUE(s.insert_receipt({78, remote + 1, now - day, 1, false, 1.0f, 0}));  // someone else
    ASSERT_TRUE(s.open_listening_period(now - 10 * day));
    // Moves the end of the open period to 5 days back. That is the end it keeps when the next
    // period is opened, not the time of opening.
    ASSERT_TRUE(s.extend_listening_period(now - 5 * day));
    ASSERT_TRUE(s.open_listening_period(now - 20 * day - 1));  // closes the one before
    // Closing takes no time argument, so the clock is moved to where the period should end. That
    // makes it 1 ms long and wholly before the 7-day window.
    h.now = now - 20 * day;
    ASSERT_TRUE(s.close_listening_period());
    ASSERT_TRUE(s.open_listening_period(now - 3 * day));
    // The clock must be back at `now` before the build, which takes both `created` and the end of
    // the still open period from it.
    h.now = now;
}

TEST(DiagFile, HoldsTheRadioAndTheHistoryAsPythonWouldWriteIt) {
    if (!tools::executable(tools::python)) ZORVI_MISSING("Debian's /usr/bin/python3 is not installed");
    Built b;
    seed(*b.store, b.h);
    auto file = b.build();
    ASSERT_TRUE(file) << file.error().message();
    const auto text = diag_file_text(*file);

    test_support::TempDir dir;
    ASSERT_TRUE(save_diag_file(dir / "file.json", *file));
    EXPECT_EQ(read_all(dir / "file.json"), text);
    // Python parses the file and writes it again with the same indentation and with non-ASCII
    // characters left as they are. Byte equality then pins separators, escapes, number spelling
    // and member order, as Python's dictionaries keep insertion order. `sys.stdout.write` adds no
    // newline, which fits the check that the text doesn't end in one.
    auto python = tools::output_of(fmt::format(
        "{} -c 'import json,sys; sys.stdout.write(json.dumps(json.loads(open(sys.argv[1], encoding=\"utf-8\").read()), "
        "indent=2, ensure_ascii=False))' {}",
        tools::python, tools::quoted_path(dir / "file.json")));
    ASSERT_TRUE(python);
    EXPECT_EQ(*python, text);
    EXPECT_NE(text.back(), '\n');

    // The ordered type keeps members as they stand in the text. Plain `nlohmann::json` would sort
    // them by name and hide a change of order.
    const auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> top;
    for (const auto& [k, v] : j.items()) top.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"format", "version", "created", "since", "radio", "channels", "about",
                                             "sent", "received", "listening", "checks"}));
    EXPECT_EQ(j["format"], "zorvi-diagnostics");
    EXPECT_EQ(j["created"], now);
    EXPECT_EQ(j["since"], now - 7 * day);

    const auto& r = j["radio"];
    EXPECT_EQ(r["num"], own);
    EXPECT_EQ(r["name"], "Ridge \"Base\"\t\\ \u00fc\u2603");
    EXPECT_EQ(r["firmware"], "2.6.11.60ec05e");
    EXPECT_EQ(r["hwModel"], std::string(meshtastic::hardware_model_name(9)));
    EXPECT_EQ(r["role"], "ROUTER");
    EXPECT_EQ(r["region"], "EU_868");
    EXPECT_EQ(r["preset"], "LONG_FAST");
    EXPECT_EQ(r["channelNum"], 20);
    EXPECT_EQ(r["frequencyOffset"], 0.5);
    EXPECT_EQ(r["rebroadcast"], "ALL_SKIP_DECODING");
    // This is the key of the own node's user. The session holds another one, 32 times 's', which
    // is used only when this one is absent, as the radio cases further down show.
    EXPECT_EQ(r["publicKey"], meshtastic::json::base64(bytes_of(std::string(32, 'k'))));
    EXPECT_EQ(r["nodeCount"], 3);

    EXPECT_EQ(j["channels"].size(), 3u) << "the disabled channel is left out";
    EXPECT_EQ(j["channels"][0]["keyId"], "default 1");
    EXPECT_EQ(j["channels"][0]["role"], "PRIMARY");
    // The third entry has index 3: leaving out the disabled channel doesn't renumber the others. A
    // channel without a key gets "none".
    EXPECT_EQ(j["channels"][2], nlohmann::ordered_json::parse(R"({"index":3,"name":"","role":"SECONDARY","keyId":"none"})"));

    // The seeded record has no last-heard time of its own; the expected one is the harness clock's
    // `now`.
    EXPECT_EQ(j["about"], nlohmann::ordered_json::parse(R"({"num":268435457,"name":"Hütte \"am\" Grat","keyIHave":"bmV3",
        "lastHeard":)" + std::to_string(now) + R"(,"hopsAway":2,"snr":-7.0,"favorite":true,"keyChanged":true})"));

    // Newest first, each outcome from its events; the row from before the window is not there.
    EXPECT_EQ(j["sent"], nlohmann::ordered_json::parse(R"([
        {"packetId":16,"time":)" + std::to_string(now - day + 9) + R"(,"pki":false,"outcome":"failed","code":null},
        {"packetId":15,"time":)" + std::to_string(now - day + 5) + R"(,"pki":true,"outcome":"waiting","code":null},
        {"packetId":14,"time":)" + std::to_string(now - day) + R"(,"pki":false,"outcome":"repeated","code":null},
        {"packetId":13,"time":)" + std::to_string(now - 2 * day + 5) + R"(,"pki":true,"outcome":"unconfirmed","code":null},
        {"packetId":12,"time":)" + std::to_string(now - 2 * day) + R"(,"pki":false,"outcome":"failed","code":null},
        {"packetId":11,"time":)" + std::to_string(now - 3 * day) + R"(,"pki":true,"outcome":"confirmed","code":"NO_RESPONSE"}])"));
    // Receipts go oldest first, the reverse of `sent`. A missing signal value or hop count is
    // written as null, not left out.
    EXPECT_EQ(j["received"], nlohmann::ordered_json::parse(R"([
        {"packetId":3735928559,"time":)" + std::to_string(now - 2 * day) + R"(,"pki":true,"snr":6.5,"hops":1},
        {"packetId":195948557,"time":)" + std::to_string(now - day) + R"(,"pki":false,"snr":null,"hops":null}])"));
    // The period that began before the window keeps its start; the open one ends at the export.
    EXPECT_EQ(j["listening"], nlohmann::ordered_json::parse(
                                  fmt::format("[[{},{}],[{},{}]]", now - 10 * day, now - 5 * day, now - 3 * day, now)))
        << "the period that ended before the window is not listed";

    // Guards the loop, which would pass on an empty list, and the accesses to element 0 after it.
    ASSERT_FALSE(j["checks"].empty());
    for (const auto& c : j["checks"]) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : c.items()) keys.push_back(k);
        // Unlike the other parts, a check lists its members alphabetically, because checks are
        // held as plain `nlohmann::json`. Members without a value are still present, as null.
        EXPECT_EQ(keys, (std::vector<std::string>{"commands", "detail", "fix", "fixLabel", "id", "level", "link", "title"}));
    }
    EXPECT_EQ(j["checks"][0]["id"], "airSettings");
    EXPECT_EQ(j["checks"][0]["fix"], nullptr);
    EXPECT_EQ(j["checks"][0]["commands"], nlohmann::ordered_json::array());
}

TEST(DiagFile, TheWindowHoldsTheDaysToOneToThirty) {
    // Each pair is the days asked for and the days granted: 0 is raised to 1 and 45 is lowered to
    // 30, while 7 and 30 pass unchanged.
    for (const auto& [days, length] : std::vector<std::pair<std::uint32_t, std::int64_t>>{{0, 1}, {7, 7}, {30, 30}, {45, 30}}) {
        SCOPED_TRACE(days);
        Built b;
        auto file = b.build(remote, days);
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(file->created, now);
        EXPECT_EQ(file->since, now - length * day);
    }
}

TEST(DiagFile, RadioMembersFollowTheirSections) {
    struct Case {
        std::string name;
        std::function<void(radio::RadioState&)> change;
        std::function<void(const RadioPart&)> check;
    };
    // The explicit reference return type matters: without it the lambda would return a copy and
    // the edits would be lost. It relies on the fixture keeping the LoRa section at position 1,
    // and the device section at 0.
    auto lora = [](radio::RadioState& s) -> meshtastic::Config::LoRaConfig& { return *s.config[1].payload_variant.lora(); };
    // Numbers without a known name, such as preset 40 or region 99, are expected as empty text,
    // not as digits. Only switching `use_preset` off makes the preset a description built from the
    // three radio values.
    const Case cases[] = {
        {"custom settings", [&](auto& s) { lora(s).use_preset = false, lora(s).bandwidth = 125, lora(s).spread_factor = 12, lora(s).coding_rate = 8; },
         [](const RadioPart& r) { EXPECT_EQ(r.preset, "custom bw125 sf12 cr8"); }},
        {"an unnamed preset", [&](auto& s) { lora(s).modem_preset = 40; }, [](const RadioPart& r) { EXPECT_EQ(r.preset, ""); }},
        {"an unnamed region and role", [&](auto& s) { lora(s).region = 99, s.config[0].payload_variant.device()->role = 13; },
         [](const RadioPart& r) { EXPECT_EQ(r.region, ""); EXPECT_EQ(r.role, ""); }},
        {"no own node info", [](auto& s) { s.my_info.reset(); },
         [](const RadioPart& r) {
             // Without the own node's number its entry can't be looked up, so everything taken
             // from it is empty. The public key alone has a second source, the session's own
             // security settings.
             EXPECT_EQ(r.num, 0u); EXPECT_EQ(r.name, ""); EXPECT_EQ(r.hw_model, ""); EXPECT_FALSE(r.licensed);
             EXPECT_EQ(r.public_key, meshtastic::json::base64(bytes_of(std::string(32, 's'))));
         }},
        {"an own user without a key", [](auto& s) { s.nodes[own].user->public_key.clear(); },
         [](const RadioPart& r) { EXPECT_EQ(r.public_key, meshtastic::json::base64(bytes_of(std::string(32, 's')))); }},
        {"an unnamed board", [](auto& s) { s.nodes[own].user->hw_model = 100000; }, [](const RadioPart& r) { EXPECT_EQ(r.hw_model, ""); }},
        {"a later section of a kind", [&](auto& s) {
             // The copy is appended after the original, so two LoRa sections exist with different
             // hop limits. The last one counts, hence 6.
             auto again = s.config[1];
             again.payload_variant.lora()->hop_limit = 6;
             s.config.push_back(again);
         }, [](const RadioPart& r) { EXPECT_EQ(r.hop_limit, 6u); }},
        {"nothing reported", [](auto& s) { s = radio::RadioState{}; },
         [](const RadioPart& r) {
             // With no section at all the second source of the key is gone too, so it is empty
             // like the rest.
             EXPECT_EQ(r.firmware, ""); EXPECT_EQ(r.region, ""); EXPECT_EQ(r.public_key, ""); EXPECT_EQ(r.node_count, 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Built b;
        c.change(b.session.state);
        auto file = b.build();
        ASSERT_TRUE(file) << file.error().message();
        c.check(file->radio);
    }
}

TEST(DiagFile, ChannelKeysAreFingerprintedAsSha256sumDoes) {
    if (!tools::executable("/usr/bin/sha256sum")) ZORVI_MISSING("sha256sum is not installed");
    test_support::TempDir dir;
    for (const auto& key : {std::string("0123456789abcdef"), std::string(32, '\xa7')}) {
        tools::write_file(dir / "key", key);
        auto sum = tools::output_of("/usr/bin/sha256sum " + tools::quoted_path(dir / "key"));
        ASSERT_TRUE(sum);
        // The tool prints the digest first, so 8 characters are the first 4 bytes in hexadecimal.
        EXPECT_EQ(key_fingerprint(bytes_of(key)), sum->substr(0, 8));
    }
    EXPECT_EQ(key_fingerprint({}), "none");
    // A key of one byte isn't hashed but shown as its decimal value. The 200 below shows that the
    // byte is read as unsigned.
    EXPECT_EQ(key_fingerprint({1}), "default 1");
    EXPECT_EQ(key_fingerprint({200}), "default 200");
}

TEST(DiagFile, AboutANodeNobodyKnowsAndRecordsOfOddShapes) {
    {
        Built b;
        auto file = b.build(0x7777);
        ASSERT_TRUE(file) << file.error().message();
        // A node missing from the history still gets an `about` part, with the number asked for
        // and empty values elsewhere.
        ASSERT_TRUE(file->about);
        EXPECT_EQ(file->about->num, 0x7777u);
        EXPECT_EQ(file->about->name, "");
        EXPECT_EQ(file->about->last_heard, 0);
        EXPECT_FALSE(file->about->hops_away);
        EXPECT_FALSE(file->about->snr);
        EXPECT_FALSE(file->about->favorite || file->about->key_changed);
        EXPECT_NE(diag_file_text(*file).find("\"hopsAway\": null,\n    \"snr\": null"), std::string::npos);
    }
    // Only a whole number from 0 up counts as a hop count. A negative, fractional or textual value
    // reads as absent and doesn't fail the build.
    const std::pair<nlohmann::json, std::optional<std::uint32_t>> hops[] = {
        {0, 0u}, {-1, std::nullopt}, {2.5, std::nullopt}, {"3", std::nullopt}};
    for (const auto& [value, expected] : hops) {
        SCOPED_TRACE(value.dump());
        Built b;
        ASSERT_TRUE(b.store->upsert_node(remote, {{"hopsAway", value}, {"user", {{"longName", ""}}}, {"isFavorite", 1}}, false));
        auto file = b.build();
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(file->about->hops_away, expected);
        EXPECT_FALSE(file->about->favorite) << "only the value true is a favourite";
    }
}

TEST(DiagFile, KeepsTheNewestThousandDeliveries) {
    Built b;
    for (std::uint32_t i = 0; i < 1001; ++i) ASSERT_TRUE(b.store->insert_delivery(delivery(1000 + i, now - day + i, {})));
    // This is the newest row of all, but it goes to another address. If it weren't filtered out,
    // it would come first in place of 2000.
    ASSERT_TRUE(b.store->insert_delivery(delivery(5000, now - 1, {}, 0xFFFFFFFF)));
    auto file = b.build();
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_EQ(file->sent.size(), 1000u);
    // Ids 1000 to 2000 were stored in order of time, so the limit drops just the oldest, 1000.
    EXPECT_EQ(file->sent.front().packet_id, 2000u);
    EXPECT_EQ(file->sent.back().packet_id, 1001u);
}

TEST(DiagFile, ANotANumberOffsetIsWrittenAsNullAndReadBackAsOne) {
    Built b;
    b.session.state.config[1].payload_variant.lora()->frequency_offset = std::nanf("");
    auto file = b.build();
    ASSERT_TRUE(file) << file.error().message();
    const auto text = diag_file_text(*file);
    EXPECT_NE(text.find("\"frequencyOffset\": null,"), std::string::npos);
    auto back = parse_diag_file(text);
    ASSERT_TRUE(back) << back.error().message();
    // NaN is unequal even to itself, so this can't be an equality check. JSON can't express NaN,
    // which is why it travels as null.
    EXPECT_TRUE(std::isnan(back->radio.frequency_offset));
    const auto rows = compare_diag_files(*back, *back).rows;
    EXPECT_EQ(rows[3].mine, "NaN Hz");
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    return st.st_mode & 07777;
}

TEST(DiagFile, SavingReplacesTheFileWholeAsAPrivateOne) {
    Built b;
    auto file = b.build();
    ASSERT_TRUE(file) << file.error().message();
    test_support::TempDir dir;
    const auto path = dir / "theirs.json";
    tools::write_file(path, "old");
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(save_diag_file(path, *file));
    EXPECT_EQ(read_all(path), diag_file_text(*file));
    // The new file doesn't take over the 0644 of the one it replaces.
    EXPECT_EQ(mode_of(path), 0600);

    // A write that stops part-way (the file size limit) leaves the earlier file and no spare.
    tools::write_file(path, "earlier");
    // By default this signal ends the process. Ignored, it lets the oversized write return an
    // error that the saving code can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit low = before;
    // Only the soft limit is lowered, because an unprivileged process couldn't raise the hard one
    // again.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    auto failed = save_diag_file(path, *file);
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The limit and the handler are restored before any assertion, since a fatal one would leave
    // the test and keep them in force for later tests.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().message().empty());
    EXPECT_EQ(read_all(path), "earlier");
    // One directory entry means that no temporary file was left next to the earlier one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

    auto nowhere = save_diag_file(dir / "missing" / "x.json", *file);
    ASSERT_FALSE(nowhere);
    EXPECT_NE(nowhere.error().message().find("No such file or directory"), std::string::npos) << nowhere.error().message();
}

TEST(DiagFile, AFailedQueryEndsTheBuild) {
    for (const char* table : {"receipts", "listening"}) {
        SCOPED_TRACE(table);
        Built b;
        {
            // The inner scope ends this access to the store's connection before the build queries
            // the store.
            auto conn = store::ConnectionAccess::of(*b.store);
            ASSERT_TRUE(conn.db().exec(fmt::format("DROP TABLE {}", table).c_str()));
        }
        auto file = b.build();
        ASSERT_FALSE(file);
        EXPECT_NE(file.error().message().find(table), std::string::npos) << file.error().message();
    }
}

}  // namespace
}  // namespace zorvi::diagfile
