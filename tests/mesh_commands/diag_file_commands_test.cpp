/*
 * Runs the diagnostic file export and compare commands against a mesh harness, first where they
 * must refuse and then end to end on a simulated radio. The refusal test fixes the order of the
 * checks: the other side's file is judged first, then the radio, then the history. The end-to-end
 * test sends a real message, exports it, and builds the other side's file from values in that
 * export, so that packet ids and times line up. The exported file is finally compared with itself,
 * which should give a finding of its own and no differing row.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "backup/tools.hpp"
#include "diagfile/diag_reader.hpp"
#include "mesh/send.hpp"
#include "mesh_commands/diag_file_commands.hpp"
#include "on_radio.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::mesh_commands {
namespace {

using namespace testing;
namespace tools = backup::testing;

// Folds success into the text "ok", so one string comparison checks both whether a command failed
// and which sentence it gave.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits: a
// regular file with st_mode 0100600 gives 0600.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(DiagFileCommands, TheirFileIsJudgedBeforeTheRadioIsLookedAt) {
    mesh::testing::MeshHarness h;
    radio::Radio none;
    test_support::TempDir dir;
    tools::write_file(dir / "empty.json", "");
    tools::write_file(dir / "v2.json", R"({"format": "zorvi-diagnostics", "version": 2})");
    // The trailing space in the format name is deliberate: a name that is only nearly right must
    // be refused like any foreign file.
    tools::write_file(dir / "other.json", R"({"format": "zorvi-diagnostics ", "version": 1})");
    tools::write_file(dir / "good.json", R"({"format": "zorvi-diagnostics", "version": 1})");
    const std::pair<std::string, std::string> cases[] = {
        {"missing.json", "No such file or directory"},
        {"empty.json", "Not a Zorvi diagnostic file (the file ends where a value should be at line 1, column 1)"},
        {"v2.json", "This file is from a newer Zorvi (format 2); update to read it"},
        {"other.json", "Not a Zorvi diagnostic file"},
        {"good.json", "No radio connected"},
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        // No radio is connected in any of these cases, so a file error here proves the file was
        // judged first. Only the good file gets as far as the radio check.
        EXPECT_EQ(error_of(run(diag_compare(*h.mesh, none, (dir / name).string()))), error);
    }
    EXPECT_EQ(error_of(run(diag_export(*h.mesh, none, remote, 7, (dir / "mine.json").string()))), "No radio connected");
    // A refused export must leave nothing at the target path, not even an empty file.
    EXPECT_FALSE(std::filesystem::exists(dir / "mine.json"));

    OnRadio r;
    // The radio stays connected but its history is taken away, so both commands pass the radio
    // check and stop at the next one.
    auto closed = r.h.mesh->storage_side()->take_history();
    EXPECT_EQ(error_of(run(diag_export(*r.h.mesh, r.radio, remote, 7, (dir / "mine.json").string()))),
              "This radio's history isn't open (locked, or not connected)");
    EXPECT_EQ(error_of(run(diag_compare(*r.h.mesh, r.radio, (dir / "good.json").string()))),
              "This radio's history isn't open (locked, or not connected)");
    EXPECT_FALSE(std::filesystem::exists(dir / "mine.json"));
}

TEST(DiagFileCommands, ExportThenCompareOnTheSimulatedRadio) {
    OnRadio r;
    // A direct message through the real send path, confirmed by the simulated node.
    auto sending = mesh::send_to_conversation(*r.h.mesh, *r.started.session, fmt::format("dm:{}", remote), "hello", 0, false);
    auto message = run(std::move(sending));
    ASSERT_TRUE(message) << message.error().message();
    const auto id = message->packet_id;
    // The export below is expected to give the outcome "confirmed", so it has to wait until the
    // delivery record holds that event. A missing or unreadable record just means another try.
    ASSERT_TRUE(eventually(
        [&]() -> bool {
            auto d = r.h.mesh->history()->delivery(id);
            if (!d || !*d) return false;
            const auto& events = (*d)->events;
            return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.kind == "confirmed"; });
        },
        20s));

    test_support::TempDir dir;
    const auto path = dir / "mine.json";
    // The target already exists with other content and is made readable by everyone. The export
    // must replace the content and also narrow the mode to 0600, not inherit the old one.
    tools::write_file(path, "older");
    ::chmod(path.c_str(), 0644);
    ASSERT_EQ(error_of(run(diag_export(*r.h.mesh, r.radio, remote, 100, path.string()))), "ok");
    EXPECT_EQ(mode_of(path), 0600);
    auto mine = diagfile::open_diag_file(path);
    ASSERT_TRUE(mine) << mine.error().message();
    EXPECT_EQ(mine->radio.num, own);
    // The export reaches back 30 days: 30 * 86,400,000 ms is 2,592,000,000, which doesn't fit a
    // 32-bit int, hence the LL.
    EXPECT_EQ(mine->since, mine->created - 30 * 86'400'000LL);
    ASSERT_TRUE(mine->about);
    EXPECT_EQ(mine->about->num, remote);
    ASSERT_EQ(mine->sent.size(), 1u);
    EXPECT_EQ(mine->sent[0].packet_id, id);
    EXPECT_EQ(mine->sent[0].outcome, "confirmed");
    EXPECT_FALSE(mine->checks.empty());

    // Their side: another region, a message of ours they got and one of theirs we never saw.
    auto theirs = nlohmann::ordered_json::parse(R"({"format": "zorvi-diagnostics", "version": 1})");
    // The hop limit is copied from our own export and the region is set by hand, so that the
    // region is the difference that leads the rows and the findings.
    theirs["created"] = mine->created;
    theirs["radio"] = {{"num", remote}, {"name", "Ridge's Relay #2"}, {"region", "US"}, {"preset", "LONG_FAST"},
                       {"txEnabled", true}, {"hopLimit", mine->radio.hop_limit}};
    using Json = nlohmann::ordered_json;
    // They list our packet id as received 900 ms after we sent it, which is what makes our message
    // count as arrived below.
    theirs["received"] = Json::array({Json{{"packetId", id}, {"time", mine->sent[0].time + 900}}});
    // Packet 4242 was never heard by our radio. It must still show up, as an incoming message
    // known only from their file.
    theirs["sent"] = Json::array({Json{{"packetId", 4242}, {"time", mine->sent[0].time + 1}, {"outcome", "failed"}}});
    tools::write_file(dir / "theirs.json", theirs.dump(2));
    auto answer = run(diag_compare(*r.h.mesh, r.radio, (dir / "theirs.json").string()));
    ASSERT_TRUE(answer) << answer.error().message();
    const auto c = nlohmann::json::parse(*answer);
    EXPECT_EQ(c["theirs"], "Ridge's Relay #2");
    EXPECT_EQ(c["rows"][0]["label"], "Region");
    EXPECT_EQ(c["rows"][0]["same"], false);
    EXPECT_EQ(c["findings"][0]["id"], "air-Region");
    ASSERT_EQ(c["messages"].size(), 2u);
    EXPECT_EQ(c["messages"][0]["direction"], "out");
    EXPECT_EQ(c["messages"][0]["arrived"], true);
    EXPECT_EQ(c["messages"][1]["direction"], "in");
    EXPECT_EQ(c["messages"][1]["packetId"], 4242);

    // Our own file back: said first, and every row the same.
    auto self = run(diag_compare(*r.h.mesh, r.radio, path.string()));
    ASSERT_TRUE(self) << self.error().message();
    const auto s = nlohmann::json::parse(*self);
    EXPECT_EQ(s["findings"][0]["id"], "self");
    // The row is printed on failure, because the loop alone wouldn't tell which setting differed
    // from itself.
    for (const auto& row : s["rows"]) EXPECT_EQ(row["same"], true) << row.dump();
}

}  // namespace
}  // namespace zorvi::mesh_commands
