#include <gtest/gtest.h>

#include <sys/stat.h>

#include <asio/steady_timer.hpp>

#include <future>

#include "fixture.hpp"
#include "flash/flash_task.hpp"
#include "support/eventually.hpp"
#include "support/fake_session.hpp"
#include "support/release_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::flash {
namespace {

using firmware::FlashStage;
using fixture::FakeClock;
using fixture::Recorder;
using nlohmann::json;

const char* port_a = "/dev/ttyFAKE0";
const char* port_b = "/dev/ttyFAKE1";

// One fixed USB identity. Listing it under both port names makes the two entries look like the
// same device after a rename.
radio::UsbInfo usb_a() { return {0x303a, 0x1001, std::string("SER-A"), {}, {}, {}}; }

// The key is "serial:" plus the port, so a request for "serial:/dev/ttyFAKE0" finds the entry made
// from port_a.
discovery::ScannedPort scanned(std::string port, std::optional<radio::UsbInfo> usb,
                               discovery::BoardFamily family = discovery::BoardFamily::esp32) {
    discovery::BridgeGuess guess;
    guess.family = family;
    guess.likely_radio = true;
    // Braced initialisers are evaluated left to right, so the key is built from the port before
    // the port is moved from. Swapping the two fields would leave the key without its name.
    return {"serial:" + port, std::move(port), std::move(usb), guess};
}

// With no version the metadata stays absent rather than holding an empty string, which is how a
// test shows a radio that has not told its version. The node number is always set; 0x1234abcd
// returns as "1234abcd" in the name of a backup file.
radio::RadioState answering(std::optional<std::string> version, bool complete = true) {
    radio::RadioState s;
    s.config_complete = complete;
    s.my_info = meshtastic::MyNodeInfo{.my_node_num = 0x1234abcd};
    if (version) s.metadata.emplace().firmware_version = *version;
    return s;
}

// The holder's text ends up word for word in the message the backup test expects, so changing it
// here means changing it there.
link::SerialOpenError held(const std::string& port) {
    link::SerialOpenError e;
    e.kind = link::SerialOpenError::Kind::InUse;
    e.port = port;
    e.holders = {"minicom (pid 42)"};
    return e;
}

firmware::PreparedFirmware esp32_images() {
    firmware::FlashImage app;
    app.file.name = "firmware-heltec-v3-2.7.15.bin";
    app.label = "firmware";
    app.offset = 0x10000;
    app.data = {0xE9, 1, 2, 3};
    return std::vector<firmware::FlashImage>{app};
}

firmware::PreparedFirmware uf2_image() { return firmware::Uf2Image{"firmware.uf2", {1, 2, 3}}; }

// Backup is off by default, so that the call list of a plain flash starts with "prepare" followed
// directly by the write or the opening of the drive.
json request(std::string key, std::string mode = "update", bool backup = false,
             std::optional<std::string> architecture = std::nullopt) {
    json r = {{"deviceKey", key}, {"source", {{"kind", "file"}, {"path", "/tmp/firmware.bin"}}}, {"mode", mode},
              {"backup", backup}};
    // Without an architecture the field is left out altogether, not sent as null; that is the case
    // in which the device's own guess decides the family.
    if (architecture) r["architecture"] = *architecture;
    return r;
}

// A flash against a device list of the test's own: every writer, probe and wait is a recording
// stand-in, and time moves only when the task sleeps.
struct Bench {
    // Declared first and so destroyed last: log output keeps going to this recorder until the
    // members below are gone, and only then does its destructor set logging up afresh.
    Recorder recorder;
    FakeClock fake;
    std::shared_ptr<radio::Radio> radio = std::make_shared<radio::Radio>(radio::RadioOptions{.close_settle = std::chrono::milliseconds(1)});
    std::shared_ptr<discovery::Discovery> discovery;
    std::vector<discovery::ScannedPort> listed;  // what the device list shows before the flash
    std::vector<discovery::Uf2Drive> drives;
    // Guards calls and after, which the flash changes on the scheduler while a test may be
    // reading. The other fields are set before a flash starts and read once it has ended.
    std::mutex mutex;
    std::vector<discovery::ScannedPort> after;  // what the port scans see during and after it
    std::optional<std::vector<discovery::ScannedPort>> after_copy;  // what they see once a UF2 copy is done
    std::vector<std::string> calls;
    firmware::PreparedFirmware firmware = esp32_images();
    // The board family handed to the latest prepare call; empty means prepare was never reached.
    std::optional<radio::BoardFamily> family;
    // By default the radio gives its node number but no version and an incomplete configuration,
    // so the check after writing never succeeds and the flash still ends as done, without a
    // verified version.
    std::function<ProbeResult(const std::string&, bool admin)> probe = [](const std::string&, bool) {
        return ProbeResult(answering(std::nullopt, false));
    };
    // What the ESP32 writer returns: the port the radio has after the write, or a failure. A test
    // sets port_b here to imitate a radio that comes back under another name.
    Result<std::string> written = std::string(port_a);
    Status wifi_result;
    // One entry per write, taken while the write is under way. Comparing with a list of a single
    // true therefore also proves that there was exactly one write.
    std::vector<bool> paused_while_writing;
    std::vector<bool> claimed_while_writing;
    std::vector<std::string> passphrases;
    std::shared_ptr<asio::steady_timer> gate;  // holds prepare until the test cancels it

    // Fills a real Discovery by running one cycle over the bench's lists. Devices added to listed
    // or drives afterwards are not seen, since tools() calls this only while there is no discovery
    // yet.
    void list() {
        discovery::DiscoveryOptions o;
        o.scan_serial = [this] { return listed; };
        o.scan_uf2 = [this] { return drives; };
        discovery = std::make_shared<discovery::Discovery>(o);
        // Paused for this cycle so that listing made-up ports does not lead to probing them, then
        // resumed, because the tests expect probing to be running again when a flash is over.
        discovery->pause_probing(true);
        // The lambda captures nothing and takes the pointer by value, so the coroutine's own frame
        // keeps the discovery alive while it is suspended.
        auto cycle = [](std::shared_ptr<discovery::Discovery> d) -> asio::awaitable<bool> {
            co_await discovery::run_discovery_cycle(std::move(d));
            co_return true;
        };
        test_support::run_on_scheduler(cycle(discovery));
        discovery->pause_probing(false);
    }

    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }

    // Every callable here holds a pointer to the bench, so the bench must outlive the flash that
    // uses the tools. Tests that need a real part or another setting change the returned struct
    // before passing it on.
    FlashTools tools() {
        if (!discovery) list();
        FlashTools t;
        t.context.progress = recorder.publisher();
        t.radio = radio;
        t.discovery = discovery;
        t.clock = fake.clock();
        t.prepare = [this](const FlashRequest&, radio::BoardFamily f) -> asio::awaitable<Result<firmware::PreparedFirmware>> {
            family = f;
            note("prepare");
            // Keeps the flash in the middle of prepare for as long as the test likes. Cancelling
            // the timer ends the wait with an error code, and redirect_error puts that in ec
            // instead of throwing, so prepare then returns its firmware as usual.
            if (gate) {
                std::error_code ec;
                co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            co_return firmware;
        };
        t.probe = [this](std::string port, std::chrono::milliseconds limit, std::optional<meshtastic::AdminMessage> admin,
                         bool) -> asio::awaitable<ProbeResult> {
            // A backup probe reads "probe /dev/ttyFAKE0 25000 at 2000": port, time limit and fake
            // time, both in milliseconds. " reset" follows the limit when an admin message is sent
            // along, which is also all the canned probe learns about that message.
            note(fmt::format("probe {} {}{} at {}", port, limit.count(), admin ? " reset" : "", fake.now_ms()));
            co_return probe(port, admin.has_value());
        };
        t.scan_ports = [this] {
            std::lock_guard lock(mutex);
            return after;
        };
        t.write_esp32 = [this](std::string port, std::optional<radio::UsbInfo>, std::vector<firmware::FlashImage>,
                               bool full) -> asio::awaitable<Result<std::string>> {
            note(fmt::format("esp32 {}{} at {}", port, full ? " full" : "", fake.now_ms()));
            // Both are read inside the write, because the flash undoes them at its end and a look
            // afterwards could not tell whether they had ever been set.
            paused_while_writing.push_back(discovery->probing_paused());
            claimed_while_writing.push_back(discovery->claimed(port));
            co_return written;
        };
        t.open_drive = [this](std::string port, std::optional<radio::UsbInfo>) -> asio::awaitable<Result<discovery::Uf2Drive>> {
            note("open drive " + port);
            co_return discovery::Uf2Drive{.key = "uf2:NEW", .mount = "/media/NEW", .label = "NEW"};
        };
        t.write_drive = [this](discovery::Uf2Drive drive, firmware::Uf2Image) -> asio::awaitable<Status> {
            note(fmt::format("copy to {} at {}", drive.key, fake.now_ms()));
            paused_while_writing.push_back(discovery->probing_paused());
            // The port list changes during the copy itself: a scan made before it sees the old
            // ports and one made after it the new. That lets a test have a radio appear because of
            // the copy.
            if (after_copy) {
                std::lock_guard lock(mutex);
                after = *after_copy;
            }
            co_return Status{};
        };
        t.wifi = [this](std::shared_ptr<radio::Session>, std::string host, std::vector<std::uint8_t>) -> asio::awaitable<Status> {
            note("wifi " + host);
            co_return wifi_result;
        };
        t.bluetooth = [this](FlashRequest) -> asio::awaitable<Result<firmware::FlashOutcome>> {
            note("bluetooth");
            co_return firmware::FlashOutcome{};
        };
        t.write_backup = [this](radio::RadioState, std::string passphrase) -> asio::awaitable<Result<std::filesystem::path>> {
            note("backup file");
            passphrases.push_back(passphrase);
            co_return std::filesystem::path("/backups/1234abcd-1.yaml");
        };
        // Returns a different path from write_backup, so the path in the outcome shows which of
        // the two ways a backup was made.
        t.backup_session = [this](std::shared_ptr<radio::Session>, std::string) -> asio::awaitable<Result<std::filesystem::path>> {
            note("backup session");
            co_return std::filesystem::path("/backups/live.yaml");
        };
        return t;
    }

    // Blocks until the flash has ended, so the caller may read the bench's fields directly
    // afterwards. The flag belongs to the caller, who can set it beforehand or look at it later.
    Result<FlashOutcome> flash(std::atomic<bool>& busy, json req) {
        return fixture::run(start_flash(busy, tools(), std::move(req)));
    }
    Result<FlashOutcome> flash(json req) {
        std::atomic<bool> busy{false};
        return flash(busy, std::move(req));
    }

    std::vector<std::string> messages(FlashStage stage) {
        std::vector<std::string> out;
        for (const auto& r : recorder.reports())
            if (r.stage == stage) out.push_back(r.message);
        return out;
    }
    // Needs at least one report, since back() on an empty list is undefined. A request refused
    // before the flash starts sends none, so those checks look at reports() instead.
    firmware::FlashProgress last() { return recorder.reports().back(); }

    // The test keeps its own reference to closing and can see afterwards whether the flash asked
    // for this connection to be shut.
    void connect_over(std::string port, std::shared_ptr<test_support::FakeSession> session,
                      std::shared_ptr<std::atomic<bool>> closing) {
        radio->set_connection({radio::SerialTarget{std::move(port)}, std::move(session), std::move(closing)});
    }
};

TEST(FlashStart, RefusalsSendNoEventAndLeaveTheFlagAsItWas) {
    Bench b;
    b.listed = {scanned(port_a, usb_a())};
    std::atomic<bool> busy{false};

    json no_key = request("serial:x");
    no_key.erase("deviceKey");
    auto refused = b.flash(busy, no_key);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("deviceKey"), std::string::npos) << refused.error().message();
    EXPECT_FALSE(busy);
    EXPECT_TRUE(b.recorder.reports().empty());

    // Stands for a flash already in progress. The refused request must leave the flag set, as
    // clearing it would let a third request start beside the running flash.
    busy = true;
    refused = b.flash(busy, request(std::string("serial:") + port_a));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "A flash is already running");
    EXPECT_TRUE(busy);
    EXPECT_TRUE(b.recorder.reports().empty());

    // A failed flash clears the flag; the next one starts at once.
    busy = false;
    // A well-formed request for an unknown device is accepted first and fails later, so unlike the
    // two refusals above it does send an error report.
    auto gone = b.flash(busy, request("serial:/dev/ttyGONE"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "That radio is no longer connected. Plug it back in and try again.");
    EXPECT_EQ(b.last().stage, FlashStage::error);
    EXPECT_EQ(b.last().message, gone.error().message());
    EXPECT_FALSE(busy);
    EXPECT_TRUE(b.flash(busy, request(std::string("serial:") + port_a)));
    EXPECT_EQ(b.last().stage, FlashStage::done);
}

TEST(FlashStart, ASecondRequestWhileOneRunsIsRefusedAndTheFirstEndsOnItsOwn) {
    Bench b;
    b.listed = {scanned(port_a, usb_a())};
    // An hour is far longer than the test runs, so in practice only the cancel below lets the
    // first flash go on.
    b.gate = std::make_shared<asio::steady_timer>(runtime::scheduler(), std::chrono::hours(1));
    std::atomic<bool> busy{false};
    std::promise<Result<FlashOutcome>> first;
    auto first_done = first.get_future();
    // Spawned directly because the bench's flash() would block this thread until the first flash
    // had ended. The handler refers to the promise by reference, so the promise must live until
    // the handler has run.
    asio::co_spawn(runtime::scheduler(), start_flash(busy, b.tools(), request(std::string("serial:") + port_a)),
                   [&](std::exception_ptr, Result<FlashOutcome> r) { first.set_value(std::move(r)); });
    // The first call noted is prepare, so from here on the first flash has taken the flag and
    // cannot finish by itself.
    ASSERT_TRUE(test_support::eventually([&] { return !b.seen().empty(); }));
    // Reports sent so far by the first flash. The same count after the second request shows that
    // the refusal added none.
    const auto before = b.recorder.reports().size();

    auto second = b.flash(busy, request(std::string("serial:") + port_a));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "A flash is already running");
    EXPECT_EQ(b.recorder.reports().size(), before);

    // Posted so that the timer is cancelled from the scheduler and not from the test thread; the
    // handler holds its own reference to it.
    asio::post(runtime::scheduler(), [gate = b.gate] { gate->cancel(); });
    ASSERT_EQ(first_done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(first_done.get());
    EXPECT_FALSE(busy);
    EXPECT_EQ(b.last().stage, FlashStage::done);
}

// Each round gets a fresh bench, so the lists hold just that round's write. Success and failure
// must leave the same state behind: probing resumed and the port no longer claimed.
TEST(FlashStart, ProbingStaysPausedWhileWritingAndResumesAfterSuccessAndFailure) {
    for (bool fails : {false, true}) {
        Bench b;
        b.listed = {scanned(port_a, usb_a())};
        if (fails) b.written = fail("The chip stopped answering");
        auto done = b.flash(request(std::string("serial:") + port_a));
        EXPECT_EQ(done.has_value(), !fails);
        EXPECT_EQ(b.paused_while_writing, std::vector<bool>{true});
        EXPECT_EQ(b.claimed_while_writing, std::vector<bool>{true});
        EXPECT_FALSE(b.discovery->probing_paused());
        EXPECT_FALSE(b.discovery->claimed(port_a));
        EXPECT_EQ(b.last().stage, fails ? FlashStage::error : FlashStage::done);
        if (fails) {
            EXPECT_EQ(b.last().message, "The chip stopped answering");
        }
    }
}

TEST(FlashTask, TheFamilyComesFromTheArchitectureElseTheDevicesGuess) {
    // The device always guesses nrf52, so the first two, the rp2350 and the stm32 rows show that a
    // given architecture wins. stm32 gives Unknown and does not fall back to the guess; only the
    // row without an architecture uses it.
    const std::pair<std::optional<std::string>, radio::BoardFamily> cases[] = {
        {"esp32s3", radio::BoardFamily::Esp32},  {"esp32-c3", radio::BoardFamily::Esp32},
        {"nrf52840", radio::BoardFamily::Nrf52}, {"rp2350", radio::BoardFamily::Rp2040},
        {"stm32", radio::BoardFamily::Unknown},  {std::nullopt, radio::BoardFamily::Nrf52},
    };
    for (const auto& [architecture, family] : cases) {
        Bench b;
        b.listed = {scanned(port_a, usb_a(), discovery::BoardFamily::nrf52)};
        // UF2 firmware is returned in every row, even those that resolve to Esp32, and each flash
        // must still succeed: the kind of firmware prepared picks the writer, not the family.
        b.firmware = uf2_image();
        ASSERT_TRUE(b.flash(request(std::string("serial:") + port_a, "update", false, architecture)));
        EXPECT_EQ(b.family, family) << architecture.value_or("none");
    }
}

TEST(FlashTask, NoBackupForADriveWifiOrBluetooth) {
    struct Case {
        const char* what;
        std::string key;
    };
    // All three requests ask for a backup, so the missing report and path come from the route and
    // not from the request.
    for (const Case& c : {Case{"drive", "uf2:RAK"}, Case{"wifi", "wifi"}, Case{"bluetooth", "bluetooth"}}) {
        Bench b;
        b.drives = {discovery::Uf2Drive{.key = "uf2:RAK", .mount = "/media/RAK", .label = "RAK4631",
                                        .family = discovery::BoardFamily::nrf52}};
        b.firmware = c.key == "uf2:RAK" ? uf2_image() : esp32_images();
        auto session = std::make_shared<test_support::FakeSession>();
        if (c.key == "wifi") {
            // The plain fake session is no network connection. The WiFi route needs a host from
            // the session, and this one supplies it.
            struct Networked : test_support::FakeSession {
                std::optional<std::string> tcp_host() const override { return "192.0.2.7"; }
            };
            b.radio->set_connection({radio::TcpTarget{"192.0.2.7"}, std::make_shared<Networked>(), nullptr});
        }
        auto done = b.flash(request(c.key, "update", true));
        ASSERT_TRUE(done) << c.what << ": " << done.error().message();
        EXPECT_TRUE(b.messages(FlashStage::backup).empty()) << c.what;
        EXPECT_FALSE(done->backup_path) << c.what;
    }
}

TEST(FlashTask, APortHeldByAnotherProgramIsTriedFourTimesThenTheFlashGoesOn) {
    Bench b;
    b.listed = {scanned(port_a, usb_a())};
    b.probe = [](const std::string& port, bool) { return ProbeResult(std::unexpected(held(port))); };
    auto done = b.flash(request(std::string("serial:") + port_a, "update", true));
    ASSERT_TRUE(done) << done.error().message();

    const auto calls = b.seen();
    // Three waits of 2000 ms separate the four attempts, at 0, 2000, 4000 and 6000. The write also
    // starts at 6000, so there is no wait after the last attempt.
    const std::vector<std::string> expected = {
        "prepare",
        fmt::format("probe {} 25000 at 0", port_a),
        fmt::format("probe {} 25000 at 2000", port_a),
        fmt::format("probe {} 25000 at 4000", port_a),
        fmt::format("probe {} 25000 at 6000", port_a),
        fmt::format("esp32 {} at 6000", port_a),
    };
    ASSERT_GE(calls.size(), expected.size());
    // Only the leading calls are compared, which leaves the steps after the write free to change.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
    // Exactly two messages for four attempts: the retries themselves are not reported, only the
    // start and the final reason.
    EXPECT_EQ(b.messages(FlashStage::backup),
              (std::vector<std::string>{"Backing up the radio's settings",
                                        fmt::format("Couldn't back up settings ({} is in use by another program "
                                                    "(minicom (pid 42))). Continuing.",
                                                    port_a)}));
    EXPECT_FALSE(done->backup_path);
}

TEST(FlashTask, BackupsComeFromTheLiveSessionOrAProbeAndNeverInTheClearWhenHardened) {
    {
        Bench b;
        b.listed = {scanned(port_a, usb_a())};
        auto session = std::make_shared<test_support::FakeSession>();
        session->state = answering("2.6.0");
        // The open connection is on the port being flashed and its state is complete, so the
        // backup is taken from that session and its path is the live one.
        b.connect_over(port_a, session, std::make_shared<std::atomic<bool>>(false));
        auto done = b.flash(request(std::string("serial:") + port_a, "update", true));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->backup_path, "/backups/live.yaml");
        EXPECT_EQ(b.messages(FlashStage::backup).back(), "Settings saved to /backups/live.yaml");
    }
    // No session is connected here, so the settings come from a probe. The same hardened flash
    // runs without and then with a passphrase; without one the file is not written at all, yet the
    // flash goes on.
    for (std::optional<std::string> passphrase : {std::optional<std::string>(), std::optional<std::string>("correct horse")}) {
        Bench b;
        b.listed = {scanned(port_a, usb_a())};
        b.probe = [](const std::string&, bool) { return ProbeResult(answering("2.6.0")); };
        auto tools = b.tools();
        tools.hardened = true;
        json req = request(std::string("serial:") + port_a, "update", true);
        if (passphrase) req["backupPassphrase"] = *passphrase;
        std::atomic<bool> busy{false};
        auto done = fixture::run(start_flash(busy, std::move(tools), req));
        ASSERT_TRUE(done);
        if (!passphrase) {
            EXPECT_FALSE(done->backup_path);
            EXPECT_TRUE(b.passphrases.empty());
            EXPECT_EQ(b.messages(FlashStage::backup).back(),
                      "Couldn't back up settings (in Hardened mode a backup needs a passphrase). Continuing.");
        } else {
            EXPECT_EQ(b.passphrases, std::vector<std::string>{"correct horse"});
            EXPECT_EQ(done->backup_path, "/backups/1234abcd-1.yaml");
        }
    }
}

TEST(FlashTask, AProbedBackupIsARealPrivateFile) {
    Bench b;
    test_support::TempDir dir;
    b.listed = {scanned(port_a, usb_a())};
    b.probe = [](const std::string&, bool) { return ProbeResult(answering("2.6.0")); };
    auto tools = b.tools();
    tools.write_backup = nullptr;  // the real writer
    tools.data_dir = dir.path();
    std::atomic<bool> busy{false};
    auto done = fixture::run(start_flash(busy, std::move(tools), request(std::string("serial:") + port_a, "update", true)));
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->backup_path) << b.messages(FlashStage::backup).back();
    struct stat st {};
    ASSERT_EQ(::stat(done->backup_path->c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions; 0600 lets only the owner read
    // and write, which matters because a backup holds the radio's settings.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The name starts with the node number from answering(), in hexadecimal; only this prefix is
    // checked because the rest varies.
    EXPECT_TRUE(done->backup_path->starts_with((dir.path() / "backups" / "1234abcd-").string()));
}

TEST(FlashTask, WifiRefusesAFullInstallBeforeAnythingIsFetched) {
    struct Networked : test_support::FakeSession {
        std::optional<std::string> tcp_host() const override { return "192.0.2.7"; }
    };
    Bench b;
    b.radio->set_connection({radio::TcpTarget{"192.0.2.7"}, std::make_shared<Networked>(), nullptr});
    auto done = b.flash(request("wifi", "full"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Over WiFi, Zorvi can only update (erasing needs USB)");
    // Not even prepare was called, so nothing was downloaded for a request that cannot be carried
    // out. The single report shows that the flash had been accepted before it failed.
    EXPECT_TRUE(b.seen().empty());
    EXPECT_EQ(b.recorder.reports().size(), 1u);

    // An update goes through, and keeps the connection.
    auto updated = b.flash(request("wifi"));
    ASSERT_TRUE(updated) << updated.error().message();
    // The refused full install left no calls, so this list belongs to the update alone.
    EXPECT_EQ(b.seen(), (std::vector<std::string>{"prepare", "wifi 192.0.2.7"}));
    EXPECT_EQ(updated->note, "Your settings, channels and keys are kept.");
    EXPECT_TRUE(b.radio->session());

    // A radio connected over a serial port has no network host, so the same request that worked
    // above is refused.
    Bench serial;
    serial.radio->set_connection({radio::SerialTarget{port_a}, std::make_shared<test_support::FakeSession>(), nullptr});
    auto refused = serial.flash(request("wifi"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Updating over WiFi needs a network connection to the radio");
}

TEST(FlashTask, AnEsp32WriteClosesTheConnectionOnItsPortAndReadsTheVersionUnderTheNewName) {
    Bench b;
    b.listed = {scanned(port_a, usb_a())};
    auto closing = std::make_shared<std::atomic<bool>>(false);
    b.connect_over(port_a, std::make_shared<test_support::FakeSession>(), closing);
    // The radio leaves port_a and returns as port_b with the same USB identity. The probe gives a
    // version only on port_b, so reading from the old name would leave the flash unverified.
    b.written = std::string(port_b);
    b.after = {scanned(port_b, usb_a())};
    b.probe = [](const std::string& port, bool) {
        return port == port_b ? ProbeResult(answering("2.7.15.abc")) : ProbeResult(answering(std::nullopt, false));
    };
    auto done = b.flash(request(std::string("serial:") + port_a, "full"));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(*closing);
    EXPECT_EQ(done->verified_version, "2.7.15.abc");
    EXPECT_EQ(b.seen().at(1), fmt::format("esp32 {} full at 0", port_a));
    // The version probe has a limit of 8000 ms, against 25000 for a backup, and comes 2000 ms of
    // fake time after the write.
    EXPECT_EQ(b.seen().at(2), fmt::format("probe {} 8000 at 2000", port_b));
    EXPECT_FALSE(b.discovery->claimed(port_b));
    EXPECT_EQ(b.last().message, "Done. The radio is running 2.7.15.abc.");
    EXPECT_EQ(b.last().percent, 100.0f);
}

TEST(FlashTask, ASilentRadioAfterWritingEndsAsRebootingAt100) {
    Bench b;
    b.listed = {scanned(port_a, usb_a())};
    b.after = {scanned(port_a, usb_a())};
    auto done = b.flash(request(std::string("serial:") + port_a));
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->verified_version);
    EXPECT_EQ(b.messages(FlashStage::verify).back(), "The radio hasn't answered yet; it may still be starting up.");
    EXPECT_EQ(b.last().stage, FlashStage::done);
    EXPECT_EQ(b.last().message, "Done. The radio is rebooting with the new firmware.");
    EXPECT_EQ(b.last().percent, 100.0f);
    // At least a minute of waiting has passed, but only on the fake clock. The bound is a minimum
    // because the last sleep may carry the clock beyond it.
    EXPECT_GE(b.fake.now_ms(), 60'000);
}

TEST(FlashTask, EspFirmwareOnADriveIsRefusedAfterItIsPrepared) {
    Bench b;
    b.drives = {discovery::Uf2Drive{.key = "uf2:RAK", .mount = "/media/RAK", .label = "RAK4631"}};
    auto done = b.flash(request("uf2:RAK"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              "That's a UF2 drive, but this firmware is for an ESP32. Pick the radio's USB port instead.");
    // Nothing follows prepare: the kind of firmware is known only once it is prepared, and the
    // mismatch is caught before any copy.
    EXPECT_EQ(b.seen(), std::vector<std::string>{"prepare"});
}

// A full UF2 install resets the settings through a second probe that carries an admin message.
// Each row answers that probe differently, and the note must say what became of the reset.
TEST(FlashTask, AFullUf2InstallNotesAResetOnlyWhenTheRequestReachedTheRadio) {
    struct Case {
        const char* what;
        std::string key;
        std::string mode;
        std::function<ProbeResult(const std::string&, bool)> probe;
        std::optional<std::string> version;
        std::string note;
    };
    // The flag affects only the probe that carries the reset. The other probe always reports
    // 2.7.15, so the version is verified however the reset turns out.
    auto answers = [](bool reset_complete) {
        return [reset_complete](const std::string&, bool admin) {
            return ProbeResult(admin ? answering(std::nullopt, reset_complete) : answering("2.7.15"));
        };
    };
    const std::string not_reset = "Settings were not reset to factory defaults.";
    const Case cases[] = {
        {"full, reset sent", std::string("serial:") + port_a, "full", answers(true), "2.7.15",
         "Settings were reset to factory defaults."},
        // The probe sends the request as soon as the radio has said who it is.
        {"full, identity without the rest of the configuration", std::string("serial:") + port_a, "full",
         answers(false), "2.7.15", "Settings were reset to factory defaults."},
        {"full, no identity",
         std::string("serial:") + port_a,
         "full",
         [](const std::string&, bool admin) {
             // An empty state has no node information, unlike answering(), which always sets it.
             // That is the difference between a request that was sent and one that was not.
             return ProbeResult(admin ? radio::RadioState{} : answering("2.7.15"));
         },
         "2.7.15", not_reset + " The radio didn't say who it is, so the request wasn't sent."},
        {"full, port lost",
         std::string("serial:") + port_a,
         "full",
         [](const std::string& port, bool admin) {
             if (!admin) return ProbeResult(answering("2.7.15"));
             link::SerialOpenError e;
             e.kind = link::SerialOpenError::Kind::Disconnected;
             e.port = port;
             return ProbeResult(std::unexpected(e));
         },
         "2.7.15", fmt::format("Couldn't factory-reset afterwards: {} is no longer connected", port_a)},
        {"update", std::string("serial:") + port_a, "update", answers(true), "2.7.15", ""},
        {"full onto a drive", "uf2:RAK", "full", answers(true), std::nullopt,
         "The radio didn't reappear over USB yet. If its screen shows it booting, it's fine. " + not_reset},
    };
    for (const auto& c : cases) {
        Bench b;
        b.listed = {scanned(port_a, usb_a(), discovery::BoardFamily::nrf52)};
        b.drives = {discovery::Uf2Drive{.key = "uf2:RAK", .mount = "/media/RAK", .label = "RAK4631",
                                        .family = discovery::BoardFamily::nrf52}};
        // The same port is listed before and after the copy. In the row that targets the drive no
        // new port ever appears, so no version is read and no reset happens, although the probe
        // would have answered.
        b.after = {scanned(port_a, usb_a(), discovery::BoardFamily::nrf52)};
        b.firmware = uf2_image();
        b.probe = c.probe;
        auto done = b.flash(request(c.key, c.mode));
        ASSERT_TRUE(done) << c.what << ": " << done.error().message();
        EXPECT_EQ(done->verified_version, c.version) << c.what;
        EXPECT_EQ(done->note.value_or(""), c.note) << c.what;
        // Starting from a serial port, the radio must first be brought to show its drive. A drive
        // chosen directly is already there, so that row has no such call.
        if (c.key != "uf2:RAK") {
            EXPECT_EQ(b.seen().at(1), std::string("open drive ") + port_a) << c.what;
        }
    }
}

// A drive chosen directly is copied to at once, and its radio is the radio port that shows up
// after the copy, not one that was plugged in before.
TEST(FlashTask, ADriveChosenDirectlyIsWrittenAtOnceAndItsRadioFoundWhenItAppears) {
    Bench b;
    b.listed = {scanned(port_b, usb_a(), discovery::BoardFamily::nrf52)};
    b.drives = {discovery::Uf2Drive{.key = "uf2:RAK", .mount = "/media/RAK", .label = "RAK4631",
                                    .family = discovery::BoardFamily::nrf52}};
    b.after = b.listed;
    // A different serial number makes the new port another device and not the earlier radio under
    // a new name.
    radio::UsbInfo other_usb = usb_a();
    other_usb.serial = "SER-NEW";
    b.after_copy = {scanned(port_b, usb_a(), discovery::BoardFamily::nrf52),
                    scanned(port_a, other_usb, discovery::BoardFamily::nrf52)};
    b.firmware = uf2_image();
    b.probe = [](const std::string& port, bool) {
        // The radio that was there before answers 1.0.0, so a probe of the wrong port would show
        // up in the verified version.
        return ProbeResult(port == port_a ? answering("2.7.15") : answering("1.0.0"));
    };
    auto done = b.flash(request("uf2:RAK", "full"));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->verified_version, "2.7.15");
    EXPECT_EQ(done->note, "Settings were reset to factory defaults.");
    const auto calls = b.seen();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.at(1), "copy to uf2:RAK at 0");
    // The first probe goes to the new port, 2000 ms after the copy at 0.
    EXPECT_EQ(calls.at(2), fmt::format("probe {} {} at {}", port_a, 8000, 2000));
    EXPECT_LT(b.fake.now_ms(), 45'000);
}

// The whole path with real parts: the release from a loopback host, the ROM bootloader of a
// simulated chip behind a pseudo-terminal, its restart as a radio, and the version read back.
TEST(FlashTask, AReleaseReachesASimulatedEsp32AndTheRadioReportsItsVersion) {
    // boot_as_radio has the chip come back as a radio after the write, so the real probe has
    // something to read the version from.
    sim::RomBootloader chip({.chip = "esp32s3", .serial = "S3RADIO", .boot_as_radio = true});
    test_support::ScopedEnv env;
    // A proxy set in the environment could otherwise take the requests meant for the loopback
    // host.
    env.without_proxies();
    test_support::ReleaseHost host;
    test_support::TempDir dir;
    // The image's version is longer than the release's "2.7.15", so the verified version can only
    // have come from the image now running and not from the request.
    const auto image = sim::app_image_with_version("2.7.15.e2e0001", 40000);
    const std::string name = "firmware-heltec-v3-2.7.15.bin";
    host.put("/2.7.15/" + name, std::string(image.begin(), image.end()));
    host.put("/2.7.15/firmware-heltec-v3-2.7.15.mt.json",
             fmt::format(R"({{"version":"2.7.15","mcu":"esp32s3","files":[{{"name":"{}","part_name":"app0","bytes":{}}}]}})",
                         name, image.size()));

    Bench b;
    // Must be set before tools(), which takes the device list from it.
    b.listed = fixture::scan_of(chip)();
    auto tools = b.tools();
    tools.context.hosts.release = host.base();
    tools.context.cache_dir = dir.path() / "cache";
    tools.prepare = nullptr;
    tools.probe = nullptr;
    tools.scan_ports = fixture::scan_of(chip);
    // The chip, the pseudo-terminal and the download work in real time, so a clock that moves only
    // on sleeps would not keep step with them.
    tools.clock = runtime::WaitClock::real();
    // The write must report to the same recorder as the other steps, or its percentages would be
    // missing from the checks at the end.
    auto progress = tools.context.progress;
    tools.write_esp32 = [&chip, progress](std::string port, std::optional<radio::UsbInfo> usb, std::vector<firmware::FlashImage> images,
                            bool full) {
        Esp32FlashOptions options;
        options.progress = progress;
        options.scan = fixture::scan_of(chip);
        // Only the reset lines are the simulator's: a pseudo-terminal has none of its own.
        options.connect = [&chip](const std::string& p, const std::optional<UsbInfo>& u, bool no_reset,
                                  std::optional<std::uint32_t> baud) {
            return connect_esp32(p, u, no_reset, baud, fixture::lines_to(chip));
        };
        return flash_esp32_serial(std::move(options), std::move(port), std::move(usb), std::move(images), full);
    };
    // The spellings differ on purpose from the host's: "v2.7.15" has to find the files under
    // /2.7.15/, and "esp32-s3" has to match the manifest's "esp32s3".
    json req = {{"deviceKey", b.listed[0].key}, {"source", {{"kind", "release"}, {"version", "v2.7.15"}}},
                {"mode", "update"}, {"backup", false}, {"board", "heltec-v3"}, {"architecture", "esp32-s3"}};
    std::atomic<bool> busy{false};
    auto done = fixture::run(start_flash(busy, std::move(tools), req));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->verified_version, "2.7.15.e2e0001");
    EXPECT_EQ(b.last().message, "Done. The radio is running 2.7.15.e2e0001.");
    auto flash = chip.flash();
    // Compares the 40000 bytes of the image with the chip's flash from 0x10000 on, so a right
    // version with damaged contents would still fail.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x10000));

    // Every long step moved: the download and the write by percent, in order, to their ends.
    std::vector<float> prepare, write;
    for (const auto& r : b.recorder.reports()) {
        if (r.stage == FlashStage::prepare && r.percent) prepare.push_back(*r.percent);
        if (r.stage == FlashStage::write && r.percent) write.push_back(*r.percent);
    }
    ASSERT_GE(prepare.size(), 2u);
    // At least two values, so that a single jump to 100 does not pass as progress. Equal
    // neighbours count as sorted; a step backwards does not.
    ASSERT_GE(write.size(), 2u);
    EXPECT_TRUE(std::ranges::is_sorted(write));
    EXPECT_EQ(write.back(), 100.0f);
    EXPECT_FALSE(b.discovery->claimed(chip.port()));
}

}  // namespace
}  // namespace zorvi::flash
