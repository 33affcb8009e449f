// Remembered boards: their key, the strict reading of known-boards.json and its rewriting.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "radio/known_boards.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::radio {
namespace {

// A non-empty serial number gives vendor:serial. Without one the key is vendor:product@port chain,
// and an empty serial counts the same as an absent one. Ids are lower-case hex padded to four
// digits, so 0x0001 becomes "0001", and an absent location leaves nothing after the "@".
TEST(KnownBoardKey, SerialNumberElsePortChain) {
    struct Case {
        UsbInfo usb;
        const char* expected;
    };
    const Case cases[] = {
        {{0x10c4, 0xea60, "0001A2B3", "Silicon Labs", "CP2102", "1-1.4"}, "10c4:0001A2B3"},
        {{0x10c4, 0xea60, "", {}, {}, "1-1.4"}, "10c4:ea60@1-1.4"},
        {{0x1a86, 0x7523, {}, {}, {}, "3-2"}, "1a86:7523@3-2"},
        {{0x0001, 0x0002, {}, {}, {}, {}}, "0001:0002@"},
    };
    for (const auto& c : cases) EXPECT_EQ(known_board_key(c.usb), c.expected);
}

// Reading is all or nothing: one bad entry or any stray text rejects the whole file with nullopt.
// That differs from "{}", which is valid and gives an empty map. Members may come in any order and
// unknown ones are skipped, but hwModel and pioEnv must both be there, and a repeated hwModel is
// refused rather than letting one value win.
TEST(KnownBoardsFile, ReadsOnlyAWholeWellFormedFile) {
    const KnownBoards tbeam{{"10c4:0001A2B3", {"TBEAM", "tbeam"}}};
    struct Case {
        const char* what;
        const char* text;
        std::optional<KnownBoards> expected;
    };
    const Case cases[] = {
        {"one board", R"({"10c4:0001A2B3":{"hwModel":"TBEAM","pioEnv":"tbeam"}})", tbeam},
        {"white space around", " \n{\"10c4:0001A2B3\": {\"pioEnv\": \"tbeam\", \"hwModel\": \"TBEAM\"}}\n\t", tbeam},
        {"other members ignored", R"({"10c4:0001A2B3":{"hwModel":"TBEAM","pioEnv":"tbeam","seen":3}})", tbeam},
        {"empty", "{}", KnownBoards{}},
        {"lacking pioEnv", R"({"10c4:0001A2B3":{"hwModel":"TBEAM"}})", std::nullopt},
        {"hwModel not text", R"({"a":{"hwModel":43,"pioEnv":"x"}})", std::nullopt},
        {"hwModel twice", R"({"a":{"hwModel":"A","hwModel":"B","pioEnv":"x"}})", std::nullopt},
        {"text after the brace", R"({"a":{"hwModel":"A","pioEnv":"x"}} trailing)", std::nullopt},
        {"a second value", R"({} {})", std::nullopt},
        {"not an object", R"(["a"])", std::nullopt},
        {"entry not an object", R"({"a":"TBEAM"})", std::nullopt},
        {"cut short", R"({"a":{"hwModel":"A","pioEnv":"x"})", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_known_boards(c.text), c.expected) << c.what;
}

// The output is compared byte for byte, so indentation, key order and the lack of a final line
// break are all part of the format. An empty map stays on one line as "{}".
TEST(KnownBoardsFile, WritesTwoSpaceIndentationByKey) {
    EXPECT_EQ(known_boards_text({}), "{}");
    // Listed with 239a first on purpose: the text must come out sorted by key, 10c4 before 239a.
    // The quote inside the second key checks escaping.
    KnownBoards boards{{"239a:8029@1-2", {"RAK4631", "rak4631"}}, {"10c4:AB\"1", {"TBEAM", "tbeam"}}};
    const char* expected =
        "{\n"
        "  \"10c4:AB\\\"1\": {\n"
        "    \"hwModel\": \"TBEAM\",\n"
        "    \"pioEnv\": \"tbeam\"\n"
        "  },\n"
        "  \"239a:8029@1-2\": {\n"
        "    \"hwModel\": \"RAK4631\",\n"
        "    \"pioEnv\": \"rak4631\"\n"
        "  }\n"
        "}";
    EXPECT_EQ(known_boards_text(boards), expected);
    // Reading the written text back must give the same map, escaped quote included.
    EXPECT_EQ(parse_known_boards(expected), boards);
}

// A file that can't be opened reads as an empty string, so callers that rely on the content must
// check for that themselves.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// line runs. It truncates an existing file but doesn't create parent directories.
void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(RememberBoard, AddsToTheFileOrReplacesAMalformedOne) {
    test_support::TempDir dir;
    DataDir data;
    data = dir / "data" / "org.zorvi-mesh.app";  // not there yet: made on the first write
    ProbeIdentity identity{7, "!00000007", "Base", "B", "HELTEC_V3", "heltec-v3", "2.6.11"};
    // Ignores the port path it is asked about, so the keys depend only on the serial number and
    // location given here. Both are captured by value because the returned options outlive the
    // parameters.
    auto usb = [](std::optional<std::string> serial, std::string location = "1-3") {
        return KnownBoardOptions{[serial, location](const std::string&) -> std::optional<UsbInfo> {
            return UsbInfo{0x303a, 0x1001, serial, {}, {}, location};
        }};
    };

    // One call writes two entries for the same board, one under its serial number (303a:F1) and
    // one under its port (303a:1001@1-3).
    remember_board(data, "/dev/ttyACM0", identity, usb("F1"));
    EXPECT_EQ(read_known_boards(data),
              (KnownBoards{{"303a:1001@1-3", {"HELTEC_V3", "heltec-v3"}}, {"303a:F1", {"HELTEC_V3", "heltec-v3"}}}));

    // The same board flashed with other firmware on the same port: its memory is replaced.
    identity.hw_model = "TBEAM";
    // Without a serial number only the port entry 303a:1001@1-4 is added. The F1 and 1-3 entries
    // change to TBEAM with the next call, which has the same serial number and location as the
    // first.
    remember_board(data, "/dev/ttyACM1", identity, usb(std::nullopt, "1-4"));
    remember_board(data, "/dev/ttyACM0", identity, usb("F1"));
    EXPECT_EQ(read_known_boards(data),
              (KnownBoards{{"303a:1001@1-3", {"TBEAM", "heltec-v3"}}, {"303a:1001@1-4", {"TBEAM", "heltec-v3"}},
                           {"303a:F1", {"TBEAM", "heltec-v3"}}}));

    // The entry lacks pioEnv, so the strict reading rejects the file and the reader reports no
    // boards instead of an error.
    write_file(dir / "data" / "org.zorvi-mesh.app" / "known-boards.json", "{\"x\":{\"hwModel\":\"A\"}}");
    EXPECT_TRUE(read_known_boards(data).empty());
    // The rejected file is replaced, not merged: "x" and the three earlier entries are gone and
    // just the two keys of this board remain. The empty location still gives a port key, ending in
    // "@".
    remember_board(data, "/dev/ttyACM0", identity, usb("F1", ""));
    EXPECT_EQ(read_file(dir / "data" / "org.zorvi-mesh.app" / "known-boards.json"),
              "{\n  \"303a:1001@\": {\n    \"hwModel\": \"TBEAM\",\n    \"pioEnv\": \"heltec-v3\"\n  },\n  \"303a:F1\": {\n    "
              "\"hwModel\": \"TBEAM\",\n    \"pioEnv\": \"heltec-v3\"\n  }\n}");
}

// Bridges often carry one factory serial number: two different boards under it, remembered one
// after the other on two ports, each keep their own model, told apart by their port.
TEST(RememberBoard, BoardsSharingASerialNumberAreKnownByTheirPort) {
    test_support::TempDir dir;
    DataDir data;
    data = dir.path();
    // Vendor, product and serial number stay fixed, so the location is the sole difference between
    // the two boards.
    auto on = [](std::string location) {
        return UsbInfo{0x1a86, 0x55d4, "0001", {}, {}, std::move(location)};
    };
    auto options = [](UsbInfo usb) {
        KnownBoardOptions o;
        o.usb_for_port = [usb](const std::string&) -> std::optional<UsbInfo> { return usb; };
        return o;
    };
    remember_board(data, "/dev/ttyACM0", {1, "!00000001", "", "", "TBEAM", "tbeam", ""}, options(on("1-1")));
    EXPECT_EQ(find_known_board(read_known_boards(data), on("1-1")), (KnownBoard{"TBEAM", "tbeam"}));
    // Nothing is stored for port 1-9, so the lookup falls back to the serial number, which so far
    // stands for one model.
    EXPECT_EQ(find_known_board(read_known_boards(data), on("1-9")), (KnownBoard{"TBEAM", "tbeam"}))
        << "a serial number seen once still follows its board to another port";
    // A second model under serial number 0001 makes that number ambiguous. From here on it may
    // identify nothing, while the port entries 1-1 and 1-2 still answer for their own boards.
    remember_board(data, "/dev/ttyACM1", {2, "!00000002", "", "", "HELTEC_V3", "heltec-v3", ""}, options(on("1-2")));
    const auto boards = read_known_boards(data);
    EXPECT_EQ(find_known_board(boards, on("1-1")), (KnownBoard{"TBEAM", "tbeam"}));
    EXPECT_EQ(find_known_board(boards, on("1-2")), (KnownBoard{"HELTEC_V3", "heltec-v3"}));
    EXPECT_EQ(find_known_board(boards, on("1-9")), std::nullopt) << "a shared serial number names no board";
    // Either one plugged in again stays itself, and the shared mark stays.
    remember_board(data, "/dev/ttyACM0", {1, "!00000001", "", "", "TBEAM", "tbeam", ""}, options(on("1-1")));
    // Remembering the first board again must not hand the serial number back to it, or port 1-9
    // would wrongly report TBEAM.
    EXPECT_EQ(find_known_board(read_known_boards(data), on("1-2")), (KnownBoard{"HELTEC_V3", "heltec-v3"}));
    EXPECT_EQ(find_known_board(read_known_boards(data), on("1-9")), std::nullopt);
}

TEST(RememberBoard, NothingWithoutUsbIdentityOrDataDirectory) {
    test_support::TempDir dir;
    // Left without a directory for the first half: remembering then does nothing, and reading
    // gives an empty map.
    DataDir data;
    ProbeIdentity identity{7, "!00000007", "", "", "UNSET", "", ""};
    KnownBoardOptions with_usb{[](const std::string&) -> std::optional<UsbInfo> { return UsbInfo{1, 2, "S", {}, {}, {}}; }};
    remember_board(data, "/dev/ttyUSB0", identity, with_usb);  // no data directory
    EXPECT_TRUE(read_known_boards(data).empty());

    data = dir.path();
    KnownBoardOptions without{[](const std::string&) -> std::optional<UsbInfo> { return std::nullopt; }};
    remember_board(data, "/dev/ttyUSB0", identity, without);
    // No file may appear at all, not even one holding "{}".
    EXPECT_FALSE(std::filesystem::exists(dir / "known-boards.json"));
}

// Remembering reads the file, adds to it and writes it back. If two threads did that from the same
// old text, the later write would drop the other's board, so these steps must not interleave.
TEST(RememberBoard, BoardsRememberedAtOnceAreAllKept) {
    test_support::TempDir dir;
    DataDir data;
    data = dir.path();
    ProbeIdentity identity{7, "!00000007", "", "", "TBEAM", "tbeam", ""};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // `i` is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those locals go away.
        threads.emplace_back([&, i] {
            KnownBoardOptions usb{[i](const std::string&) -> std::optional<UsbInfo> {
                return UsbInfo{0x10c4, 0xea60, "S" + std::to_string(i), {}, {}, {}};
            }};
            remember_board(data, "/dev/ttyUSB" + std::to_string(i), identity, usb);
        });
    }
    for (auto& t : threads) t.join();
    // Eight entries are the serial keys 10c4:S0 to 10c4:S7. No location is given, so no port entry
    // is counted.
    EXPECT_EQ(read_known_boards(data).size(), 8u);
}

// The file size limit cuts the rewrite short after the old file's length: the old file stays.
TEST(RememberBoard, AWriteFailingPartWayLeavesTheOldFile) {
    test_support::TempDir dir;
    DataDir data;
    data = dir.path();
    auto usb = [](const char* serial) {
        return KnownBoardOptions{[serial](const std::string&) -> std::optional<UsbInfo> {
            return UsbInfo{0x10c4, 0xea60, serial, {}, {}, {}};
        }};
    };
    remember_board(data, "/dev/ttyUSB0", {1, "!00000001", "", "", "TBEAM", "tbeam", ""}, usb("A"));
    const auto old_text = read_file(dir / "known-boards.json");
    // An empty text would mean the first write didn't happen, and the limit below would then be
    // zero and the final comparison pointless.
    ASSERT_FALSE(old_text.empty());

    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error instead.
    auto previous_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Only the soft limit is lowered, so it can be raised again without privileges. The new text
    // holds both boards and is longer than the old one, so its write must hit the limit.
    small.rlim_cur = old_text.size();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    remember_board(data, "/dev/ttyUSB1", {2, "!00000002", "", "", "RAK4631", "rak4631", ""}, usb("B"));
    // The limit applies to the whole process, so it is put back before the checks, with no fatal
    // assertion in between that could skip this.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_signal);

    EXPECT_EQ(read_file(dir / "known-boards.json"), old_text);
    // Just known-boards.json may be left in the directory: a half-written temporary file would
    // make the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace zorvi::radio
