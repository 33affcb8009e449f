// Restart, reset and update options against a stand-in session that records every request.
#include "script/exec/device_actions.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "script/args/parse.hpp"
#include "support/fake_session.hpp"
#include "support/heap_peak.hpp"
#include "support/temp_dir.hpp"

using namespace zorvi;
using namespace zorvi::script;

namespace {

using Payload = meshtastic::AdminMessage::PayloadVariant;
using Answer = Result<std::optional<meshtastic::AdminMessage>>;
using Case = Payload::Case;

// The tests name this number on the command line as !0a1b2c3d, so the eight hex digits here and
// there have to stay the same; remote_num pairs with !a3f2c19e in the same way.
constexpr std::uint32_t own_num = 0x0a1b2c3d;
constexpr std::uint32_t remote_num = 0xa3f2c19e;

// Stands in for the radio's session: a request is stored first and then answered by a function the
// test can replace. With the defaults each request succeeds without a reply message, and the
// session reports no TCP host, which the update option treats as not connected over TCP.
class Recording : public test_support::FakeSession {
public:
    struct Asked {
        // Empty means the connected radio itself, which is also how a --dest naming its own number
        // arrives here.
        std::optional<std::uint32_t> destination;
        Payload payload;
        bool want_response;
    };
    std::vector<Asked> asked;
    std::optional<std::string> host;
    // A replacement stays in force for the rest of the test, since the fixture is built anew only
    // for the next one.
    std::function<Answer(const Asked&)> answer = [](const Asked&) -> Answer { return std::nullopt; };

    asio::awaitable<Answer> admin_request(std::optional<std::uint32_t> destination, Payload payload,
                                          bool want_response) override {
        // Recording comes before answering, so a refused request is still listed in asked. The
        // payload has been moved away by then, which is why the answer function is handed the
        // stored entry and not the parameters.
        asked.push_back({destination, std::move(payload), want_response});
        co_return answer(asked.back());
    }
    std::optional<std::string> tcp_host() const override { return host; }
};

struct LineRun {
    Status status;
    std::vector<std::string> lines;
    // Gives an empty string on success, so a test can compare or print it without first checking
    // the status.
    std::string error() const { return status ? "" : status.error().message(); }
};

struct DeviceActions : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<Recording> session = std::make_shared<Recording>();
    test_support::TempDir dir;

    DeviceActions() {
        // Gives the session its own node number, the one the --dest !0a1b2c3d runs below refer to.
        session->state.my_info = meshtastic::MyNodeInfo{};
        session->state.my_info->my_node_num = own_num;
    }

    // Parses the words, runs the line to its end on the fixture's io_context and returns its
    // status with the printed lines. Warnings get a "warn: " prefix, so a line that turns into a
    // warning no longer equals its expected text. The sink holds a reference to the local result,
    // which is sound because io.run() returns before the result does.
    LineRun run(const std::vector<std::string>& words, bool dry_run = false) {
        LineRun r;
        auto args = parse_command_line(words);
        // An EXPECT, because gtest's ASSERT macros can't be used in a function that returns a
        // value. After a parse error the run goes on with empty arguments.
        EXPECT_TRUE(args) << args.error();
        ExecContext context{
            .output = [&r](OutputLine l) { r.lines.push_back((l.warn ? "warn: " : "") + l.text); },
            .send_limiter = nullptr,
            .session = session,
            .mesh = nullptr,
            .may_change_settings = true,
            .may_restart = true,
            .dry_run = dry_run,
            .from_terminal = true,
            .wifi_update_waits = nullptr,
        };
        // io.run() also returns when a coroutine is suspended with nothing left to wake it. The
        // flag tells that case from a finished line.
        bool done = false;
        asio::co_spawn(io, exec_command_line(std::move(context), args.value_or(ParsedArgs{})),
                       [&](std::exception_ptr e, Status s) {
                           // An exception rethrown here leaves through io.run() and fails the
                           // test, where otherwise it would be lost in the completion handler.
                           if (e) std::rethrow_exception(e);
                           r.status = std::move(s);
                           done = true;
                       });
        // An io_context that has run out of work stays stopped. Without the restart, the second
        // run() in a test would return at once and leave done false.
        io.restart();
        io.run();
        EXPECT_TRUE(done);
        return r;
    }

    // The name may contain a folder, as in "dir/fw.Factory.BIN", so the parents are created first.
    std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        auto path = dir.path() / name;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before its path is handed out.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // An ESP32 image of `size` bytes, sparse past its first byte.
    std::string sized(const std::string& name, std::size_t size) {
        auto path = file(name, {0xE9});
        std::filesystem::resize_file(path, size);
        return path;
    }

    std::vector<Case> cases() const {
        std::vector<Case> out;
        for (const auto& a : session->asked) out.push_back(a.payload.which());
        return out;
    }
};

// The leading 0xE9 is what makes the file pass as an ESP32 image; the rest is filler. Size 0 gives
// an empty vector, hence the guard before the first byte is written.
std::vector<std::uint8_t> esp32_image(std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0x5a);
    if (size) bytes[0] = 0xE9;
    return bytes;
}

// The options are given in a different order from the one they run in: --reboot comes first on the
// line yet is sent last, after the resets and the shutdown.
TEST_F(DeviceActions, RowsRunInTableOrderWithTheirLabels) {
    auto r = run({"--reboot", "--shutdown", "--enter-dfu", "--factory-reset-device", "--factory-reset-config",
                  "--reboot-ota"});
    ASSERT_TRUE(r.status) << r.error();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Telling node to reboot to OTA in 10 seconds",
                                                  "Factory reset (settings)", "Full factory reset",
                                                  "Entering update mode", "Shutting down in 5 seconds",
                                                  "Restarting in 5 seconds"}));
    // Stops the test on a mismatch, because the checks below index the requests and dereference
    // the payload variant expected at each position.
    ASSERT_EQ(cases(), (std::vector<Case>{Case::reboot_ota_seconds, Case::factory_reset_config,
                                          Case::factory_reset_device, Case::enter_dfu_mode_request,
                                          Case::shutdown_seconds, Case::reboot_seconds}));
    const auto& a = session->asked;
    EXPECT_EQ(*a[0].payload.reboot_ota_seconds(), 10);
    EXPECT_EQ(*a[1].payload.factory_reset_config(), 1);
    EXPECT_EQ(*a[2].payload.factory_reset_device(), 1);
    EXPECT_TRUE(*a[3].payload.enter_dfu_mode_request());
    EXPECT_EQ(*a[4].payload.shutdown_seconds(), 5);
    EXPECT_EQ(*a[5].payload.reboot_seconds(), 5);
    for (const auto& asked : a) {
        EXPECT_EQ(asked.destination, std::nullopt);
        EXPECT_FALSE(asked.want_response);
    }
}

TEST_F(DeviceActions, RemoteDestinationsDryRunsAndFailures) {
    auto remote = run({"--dest", "!a3f2c19e", "--reboot", "--reboot-ota"});
    ASSERT_TRUE(remote.status) << remote.error();
    ASSERT_EQ(session->asked.size(), 2u);
    for (const auto& a : session->asked) EXPECT_EQ(a.destination, remote_num);
    session->asked.clear();

    // Naming the connected radio's own number must give the same empty destination as leaving
    // --dest out.
    auto own = run({"--dest", "!0a1b2c3d", "--shutdown"});
    ASSERT_TRUE(own.status) << own.error();
    ASSERT_EQ(session->asked.size(), 1u);
    EXPECT_EQ(session->asked[0].destination, std::nullopt);
    session->asked.clear();

    // A plain --factory-reset resolves to the settings reset, and the dry run keeps table order:
    // the update mode restart is described first although it was typed last.
    auto dry = run({"--factory-reset", "--reboot-ota"}, true);
    ASSERT_TRUE(dry.status) << dry.error();
    EXPECT_EQ(dry.lines, (std::vector<std::string>{
                             "Would tell the radio to restart into its update mode in 10 seconds (firmware before 2.7.18)",
                             "Would do: Factory reset (settings)"}));
    EXPECT_TRUE(session->asked.empty());

    // The first refused request ends the line; nothing after it is sent.
    session->answer = [](const Recording::Asked& a) -> Answer {
        // The accessor tests true only when the payload holds that variant, so the other requests
        // still succeed.
        if (a.payload.shutdown_seconds()) return fail("No answer from !a3f2c19e within 45s.");
        return std::nullopt;
    };
    // In table order this is update mode, shutdown, restart. The first succeeds and prints its
    // label, the second is recorded but refused, so its label is missing from the output, and the
    // restart is never sent.
    auto failed = run({"--reboot", "--shutdown", "--enter-dfu"});
    EXPECT_EQ(failed.error(), "No answer from !a3f2c19e within 45s.");
    EXPECT_EQ(failed.lines, std::vector<std::string>{"Entering update mode"});
    EXPECT_EQ(cases(), (std::vector<Case>{Case::enter_dfu_mode_request, Case::shutdown_seconds}));
}

TEST_F(DeviceActions, UpdateImagesAreCheckedBeforeAnythingIsSent) {
    session->host = "radio.local";
    struct ImageCase {
        const char* name;
        std::string path;
        std::string expected;  // the error, or the dry run's line
    };
    const std::string good = file("fw.bin", esp32_image(2500));
    // The row with 0xE8, 0xE9 shows that the mark counts only as the first byte, and "Factory.BIN"
    // that the name is matched whatever its case. The "dir/.." row relies on the factory row
    // having created dir. 2500 bytes show as 2 KB, and 16 << 20 bytes, or 16384 KB, is the last
    // accepted size: one byte more is refused.
    const ImageCase table[] = {
        {"empty", file("empty.bin", {}), "empty.bin isn't an ESP32 firmware image"},
        {"wrong magic", file("other.bin", {0xE8, 0xE9}), "other.bin isn't an ESP32 firmware image"},
        {"factory image in its own case", file("dir/fw.Factory.BIN", esp32_image(4)),
         "fw.Factory.BIN is a full (factory) image. Updating over WiFi needs the app-only .bin from the same release."},
        {"missing", (dir.path() / "gone.bin").string(),
         "Error: OTA firmware file not found: " + (dir.path() / "gone.bin").string() + " (No such file or directory)"},
        {"a folder's parent", (dir.path() / "dir/..").string(),
         "Error: OTA firmware file not found: " + (dir.path() / "dir/..").string() + " (Is a directory)"},
        {"good", good, "Would update radio.local over WiFi with fw.bin (2 KB)"},
        {"the largest flash", sized("full.bin", 16u << 20), "Would update radio.local over WiFi with full.bin (16384 KB)"},
        {"past the largest flash", sized("over.bin", (16u << 20) + 1),
         "Error: " + (dir.path() / "over.bin").string() + " is larger than 16 MiB, more than any ESP32 radio holds"},
        {"an endless file", "/dev/zero", "Error: /dev/zero is larger than 16 MiB, more than any ESP32 radio holds"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        auto r = run({"--ota-update", c.path}, true);
        // A row passes either by its dry-run line or by its error; a refused image must not print
        // anything as well.
        if (r.status) {
            EXPECT_EQ(r.lines, std::vector<std::string>{c.expected});
        } else {
            EXPECT_EQ(r.error(), c.expected);
            EXPECT_TRUE(r.lines.empty());
        }
    }
    EXPECT_TRUE(session->asked.empty());
    // The endless file is given up at the cap, not read into memory.
    auto peak = test_support::heap_peak_of([&] { run({"--ota-update", "/dev/zero"}, true); });
    // 40 MiB leaves room above the 16 MiB cap while still catching a read that runs on. Without a
    // measurement the check is skipped.
    if (peak) EXPECT_LT(*peak, 40u << 20);

    // The own number and broadcast are the connected radio; another node fails before the read.
    for (const char* dest : {"!0a1b2c3d", "^all"}) {
        auto r = run({"--dest", dest, "--ota-update", good}, true);
        EXPECT_TRUE(r.status) << dest << ": " << r.error();
    }
    // The file doesn't exist, so getting the destination error and not "file not found" proves
    // which check comes first. The serial case below uses the same trick for the TCP check.
    auto other = run({"--dest", "!a3f2c19e", "--ota-update", (dir.path() / "gone.bin").string()}, true);
    EXPECT_EQ(other.error(), "--ota-update only works on the radio you're connected to (as in the CLI)");

    session->host.reset();
    auto serial = run({"--ota-update", (dir.path() / "gone.bin").string()}, true);
    EXPECT_EQ(serial.error(), "Error: OTA update currently requires a TCP connection to the node (use --host).");
}

TEST(WifiUpdateProgress, PrintsEachNewTenthOnce) {
    std::vector<std::string> lines;
    OutputSink sink = [&](OutputLine l) { lines.push_back(l.text); };
    // The largest value stands for "nothing printed yet", as no real tenth can equal it.
    std::atomic<std::uint64_t> last{std::numeric_limits<std::uint64_t>::max()};
    using namespace ota::event;
    // Percentages are cut down to the tenth: 1024 of 2500 is 40.96% and prints as 40%, 2048 is
    // 81.92% and prints as 80%. UpdateStarted prints no line.
    for (ota::WifiUpdateEvent e : std::vector<ota::WifiUpdateEvent>{
             UpdateStarted{}, WaitingForReboot{}, Erasing{}, Progress{1024, 2500}, Progress{2048, 2500},
             Progress{2500, 2500}, Verifying{}})
        print_wifi_update_progress(sink, last, e);
    EXPECT_EQ(lines, (std::vector<std::string>{"Waiting for device to reboot into OTA mode...",
                                               "Device is erasing flash...", "[ 40%] Sent 1024 of 2500 bytes...",
                                               "[ 80%] Sent 2048 of 2500 bytes...",
                                               "[100%] Sent 2500 of 2500 bytes...",
                                               "Firmware sent, waiting for verification..."}));
    // The first chunk prints even when it rounds down to nothing; an empty total counts as one.
    lines.clear();
    last = std::numeric_limits<std::uint64_t>::max();
    // 1 of 100 falls in tenth 0 and prints, being the first. 5 of 100 is still in tenth 0, and 0
    // of 0 counts as 0 of 1, so both stay silent.
    for (auto p : {Progress{1, 100}, Progress{5, 100}, Progress{0, 0}}) print_wifi_update_progress(sink, last, p);
    EXPECT_EQ(lines, std::vector<std::string>{"[  0%] Sent 1 of 100 bytes..."});
}

}  // namespace
