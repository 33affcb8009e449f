// The Bluetooth update's package, its exchange with a stand-in legacy DFU bootloader, and the
// choice of the bootloader among the devices in range.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "ble_dfu/dfu.hpp"
#include "dfu_bootloader.hpp"
#include "support/child_process.hpp"
#include "support/needs.hpp"
#include "support/run_on_scheduler.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::ble_dfu {
namespace {

using namespace std::chrono_literals;
using firmware::FlashProgress;
using firmware::FlashStage;
using test_support::run_on_scheduler;

// One file of a test zip. The name becomes a path in the temp folder and a single-quoted word in a
// shell command, so it must hold neither a slash nor a single quote.
struct Entry {
    std::string name;
    std::string content;
};

// Debian's zip over the entries, in a fresh folder.
Bytes make_zip(const std::vector<Entry>& entries) {
    test_support::TempDir dir;
    std::string names;
    for (const auto& e : entries) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. That has to happen before zip reads it; a named stream still open at the
        // system call could leave a short or empty file in the archive.
        std::ofstream(dir / e.name, std::ios::binary) << e.content;
        // The leading space separates this name from the one before it, or from out.zip in the
        // command below, and fixes the order of the entries in the archive.
        names += " '" + e.name + "'";
    }
    const auto cmd = fmt::format("cd '{}' && zip -q -X out.zip{} >/dev/null 2>&1", dir.path().string(), names);
    // A failed zip gives empty bytes, so the calling test sees a package that doesn't read rather
    // than an error from here.
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(dir / "out.zip", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Names app.dat and app.bin, so the entries beside it must have exactly those names. The "missing
// bin" case below leaves one out on purpose.
const std::string app_manifest =
    R"({"manifest":{"application":{"dat_file":"app.dat","bin_file":"app.bin"}}})";

TEST(DfuPackage, ReadsWhatTheManifestNamesAndRefusesTheRest) {
    if (!test_support::program_exists("/usr/bin/zip")) ZORVI_MISSING("the zip command is not installed");
    // Has to be well over 1024 bytes: an image of that size is refused as empty in the table
    // below.
    const std::string image(2050, 'x');
    auto good = read_dfu_package(make_zip({{"manifest.json", app_manifest}, {"app.dat", "init"}, {"app.bin", image}}));
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(good->image, Bytes(image.begin(), image.end()));
    EXPECT_EQ(good->init, (Bytes{'i', 'n', 'i', 't'}));

    // The zips are built while the table is filled in, before the first one is read. what names
    // the row when a check fails.
    struct Case {
        const char* what;
        Bytes zip;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not a zip", Bytes(100, 'z'), "Not a firmware update package (.zip)"},
        {"no manifest", make_zip({{"app.bin", image}}),
         "This zip isn't an nRF52 update package (no manifest.json): use the release's -ota.zip"},
        {"no application", make_zip({{"manifest.json", R"({"manifest":{"bootloader":{}}})"}}),
         "The package has no application in it"},
        {"no dat", make_zip({{"manifest.json", R"({"manifest":{"application":{"bin_file":"app.bin"}}})"}}),
         "The package names no dat_file"},
        {"bin not text", make_zip({{"manifest.json", R"({"manifest":{"application":{"dat_file":"a","bin_file":7}}})"}}),
         "The package names no bin_file"},
        {"missing bin", make_zip({{"manifest.json", app_manifest}, {"app.dat", "init"}}), "No such file"},
        {"1024 bytes", make_zip({{"manifest.json", app_manifest}, {"app.dat", "init"}, {"app.bin", std::string(1024, 'x')}}),
         "The package looks empty"},
        {"empty init", make_zip({{"manifest.json", app_manifest}, {"app.dat", ""}, {"app.bin", image}}),
         "The package looks empty"},
    };
    for (const auto& c : cases) {
        auto read = read_dfu_package(c.zip);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error().message(), c.message) << c.what;
    }
    // The text around "parse error" comes from the JSON parser, so this case stands outside the
    // table and looks for a fragment, not a whole message.
    auto broken = read_dfu_package(make_zip({{"manifest.json", "{not json"}}));
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("parse error"), std::string::npos) << broken.error().message();
}

// The exchange against the stand-in bootloader, through a queue of notifications as the central
// hands them over.
struct Exchange {
    explicit Exchange(sim::DfuBootloaderSetup setup = {}) {
        auto [tx, rx] = link::make_queue<ble::Notification>();
        // Shared because notify and hang_up must work on the same sender: after a hang-up, the
        // exchange has to see the end of the very queue it is reading.
        sender = std::make_shared<link::Sender<ble::Notification>>(std::move(tx));
        channel.notifications = std::move(rx);
        auto notify = [s = sender](Bytes v) { s->send({std::string(control_point_uuid), std::move(v)}); };
        // The arrow matters: this resets the Sender that notify also uses, and does not merely
        // drop this lambda's pointer to it.
        auto hang_up = [s = sender] { s->reset(); };
        bootloader = std::make_shared<sim::DfuBootloader>(std::move(setup), notify, hang_up);
        // Wraps one of the bootloader's functions as an awaitable write. take gives back either
        // nothing, for an accepted write, or a refusal whose text becomes the error. The coroutine
        // reads take from the lambda object and not from its own frame, so that object has to
        // outlive the writes it starts; v is a parameter by value and lives in the frame.
        auto write = [](auto take) {
            return [take](Bytes v) -> asio::awaitable<Status> {
                auto refused = take(v);
                if (refused) co_return fail(*refused);
                co_return Status{};
            };
        };
        channel.write_control = write([b = bootloader](const Bytes& v) { return b->control(v); });
        channel.write_packet = write([b = bootloader](const Bytes& v) { return b->packet(v); });
    }

    // Runs the whole exchange to its end and gives its status. The half-second limits keep the
    // silent cases short, since those end by running into a limit.
    Status run(const DfuPackage& package) {
        DfuLimits limits{.start = 500ms, .init = 500ms, .receipt = 500ms, .received = 500ms, .validate = 500ms};
        // Appends under the mutex, because the exchange runs on the scheduler and may report from
        // another thread than the test's.
        auto publish = [this](const FlashProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        };
        return run_on_scheduler(run_dfu_exchange(publish, channel, package, limits));
    }
    // The percentages reported while the image goes out, in order. It takes no lock, so call it
    // after run has returned, and it relies on a report with this message carrying a percentage.
    std::vector<float> sending() const {
        std::vector<float> out;
        for (const auto& r : reports)
            if (r.message == "Sending the firmware over Bluetooth") out.push_back(*r.percent);
        return out;
    }

    // Kept alive together with the lambdas that hold it, so the queue stays open until the
    // bootloader hangs up.
    std::shared_ptr<link::Sender<ble::Notification>> sender;
    std::shared_ptr<sim::DfuBootloader> bootloader;
    DfuChannel channel;
    std::mutex mutex;
    std::vector<FlashProgress> reports;
};

// The bytes step by 7 and wrap at 256: byte 36 is 252 and byte 37 is 259 - 256 = 3. The pattern
// repeats after 256 bytes, which is no multiple of the 20-byte packet, so neighbouring packets
// differ and a swapped or lost one shows when the images are compared.
DfuPackage package_of(std::size_t size, std::size_t init_size = 14) {
    DfuPackage p;
    for (std::size_t i = 0; i < size; ++i) p.image.push_back(static_cast<std::uint8_t>(i * 7));
    p.init.assign(init_size, 0xA5);
    return p;
}

TEST(DfuExchange, SendsTheImageInPacketsWithReceiptsEveryTenth) {
    Exchange e;
    const auto package = package_of(2050);
    auto done = e.run(package);
    ASSERT_TRUE(done) << done.error().message();
    const auto seen = e.bootloader->seen();
    EXPECT_EQ(seen.image, package.image);
    EXPECT_EQ(seen.init, package.init);
    EXPECT_EQ(seen.announced_size, 2050u);
    // 103 packets give ten full tens. The last three packets get no receipt and are covered by the
    // answer to the transfer as a whole.
    EXPECT_EQ(seen.confirmed_after, (std::vector<unsigned>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    // The sizes packet, the init packet in one write, then 102 packets of 20 and one of 10.
    ASSERT_EQ(seen.packet_sizes.size(), 2u + 103u);
    EXPECT_EQ(seen.packet_sizes[0], 12u);
    EXPECT_EQ(seen.packet_sizes[1], 14u);
    EXPECT_EQ(seen.packet_sizes.back(), 10u);
    EXPECT_TRUE(seen.validated);
    EXPECT_TRUE(seen.activated);
    // The order counts as much as the content. {8, 10, 0} carries the receipt interval, 10 with
    // the low byte first, and must come before {3}, after which the image flows.
    EXPECT_EQ(seen.control, (std::vector<Bytes>{{1, 4}, {2, 0}, {2, 1}, {8, 10, 0}, {3}, {4}, {5}}));
    auto sending = e.sending();
    // Ten reports follow the ten receipts and one more comes at the end. The tenth stands at 100
    // packets of 20, so 2000 of 2050 bytes or about 97.56 percent, and the last at 100.
    ASSERT_EQ(sending.size(), 11u);
    EXPECT_NEAR(sending[9], 2000.0f * 100 / 2050, 0.01);
    EXPECT_FLOAT_EQ(sending[10], 100.0f);
    EXPECT_EQ(e.reports.front().message, "The radio is making room for the new firmware");
    EXPECT_EQ(e.reports.back().message, "The radio is checking the firmware");
}

TEST(DfuExchange, AnImageEndingOnAReceiptIsAnsweredByTheTransferItself) {
    // 2000 bytes are 100 packets of 20: the last one is also a tenth, where no receipt comes.
    Exchange e;
    const auto package = package_of(2000);
    auto done = e.run(package);
    // An exchange that waited for a receipt after packet 100 would hit its receipt limit and fail
    // here.
    ASSERT_TRUE(done) << done.error().message();
    const auto seen = e.bootloader->seen();
    EXPECT_EQ(seen.image, package.image);
    EXPECT_TRUE(seen.validated);
    EXPECT_TRUE(seen.activated);
}

TEST(DfuExchange, TheBootloadersAnswersEndTheUpdateWithTheirSentences) {
    // In setup, a status pair is the request being answered and then the status byte sent back:
    // {4, 9} answers request 4 with 9, which the message shows as Some(9). The value 0x11 stands
    // for receipts, as silencing it gives "stopped confirming" where silence at request 1 gives
    // "stopped answering".
    struct Case {
        const char* what;
        sim::DfuBootloaderSetup setup;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"wrong opcode", {.wrong_opcode_for = 1}, "Unexpected answer from the bootloader"},
        {"invalid state", {.status = {{1, 2}}}, "The bootloader says the operation isn't valid now"},
        {"not supported", {.status = {{2, 3}}}, "The bootloader doesn't support this kind of update"},
        {"size", {.status = {{1, 4}}}, "The bootloader says the firmware is the wrong size"},
        {"crc", {.status = {{4, 5}}}, "The firmware failed the bootloader's check (CRC)"},
        {"failed", {.status = {{3, 6}}}, "The bootloader couldn't write the firmware"},
        {"other status", {.status = {{4, 9}}}, "The bootloader refused (Some(9))"},
        {"two bytes", {.two_bytes_for = 2}, "The bootloader refused (None)"},
        {"silent at start", {.silent_for = 1}, "The radio stopped answering"},
        {"no receipts", {.silent_for = 0x11}, "The radio stopped confirming"},
        {"closed", {.close_at = 0x11}, "The Bluetooth connection closed"},
        {"closed at the check", {.close_at = 4}, "The Bluetooth connection closed"},
        {"long init", {.max_write = 10}, "Invalid Length"},
    };
    for (const auto& c : cases) {
        // A new exchange for each row, because a hung-up queue or a half-updated bootloader would
        // carry over into the next one.
        Exchange e(c.setup);
        auto done = e.run(package_of(2050));
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error().message(), c.message) << c.what;
    }
    // A success answer in the middle of the stream does not end it.
    Exchange stray({.stray_after_packet = 15});
    // Packet 15 lies between the receipts for 10 and 20, so the stray answer arrives while the
    // image is still going out.
    auto done = stray.run(package_of(2050));
    ASSERT_TRUE(done) << done.error().message();
    // The full size shows that the packets after the stray answer were sent too.
    EXPECT_EQ(stray.bootloader->seen().image.size(), 2050u);
}

TEST(DfuBootloaderChoice, OnlyTheRadioItselfOrItsNeighbourAddress) {
    // A candidate is taken if it equals the radio's address, whatever the letter case, or if its
    // last byte is one higher. 3D goes to 3E; FF wraps to 00 with the byte before it unchanged.
    // One lower (3C), two higher (3F) or a different fifth byte is another device.
    struct Case {
        const char* radio;
        const char* candidate;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"C0:FF:EE:00:2C:3D", "C0:FF:EE:00:2C:3D", true},
        {"C0:FF:EE:00:2C:3D", "c0:ff:ee:00:2c:3e", true},
        {"C0:FF:EE:00:2C:FF", "C0:FF:EE:00:2C:00", true},
        {"C0:FF:EE:00:2C:3D", "C0:FF:EE:00:2C:3F", false},
        {"C0:FF:EE:00:2C:3D", "C0:FF:EE:00:2C:3C", false},
        {"C0:FF:EE:00:2C:3D", "C0:FF:EE:00:2D:3E", false},
        {"C0:FF:EE:00:2C:3D", "not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bootloader_of(c.radio, c.candidate), c.taken) << c.radio << " " << c.candidate;
    EXPECT_EQ(address_of_device_id("hci0/dev_C0_FF_EE_00_2C_3E"), "C0:FF:EE:00:2C:3E");
    // An id without a device part gives an empty string and no error, so a caller has to check for
    // that.
    EXPECT_EQ(address_of_device_id("hci0"), "");

    // Either sign is enough alone: the first has the service and no name, the second the name and
    // no services. The third has both a name and a service, but neither is a bootloader's.
    ble::PeripheralProperties by_service{"a", std::nullopt, {std::string(dfu_service_uuid)}, std::nullopt};
    ble::PeripheralProperties by_name{"b", "RAK4631 DFU", {}, std::nullopt};
    ble::PeripheralProperties neither{"c", "Meshtastic_2c3d", {"6ba1b218-15a8-461f-9fa8-5dcae273eafd"}, std::nullopt};
    EXPECT_TRUE(looks_like_bootloader(by_service));
    EXPECT_TRUE(looks_like_bootloader(by_name));
    EXPECT_FALSE(looks_like_bootloader(neither));
}

}  // namespace
}  // namespace zorvi::ble_dfu
