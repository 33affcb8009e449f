// An outside flasher, esptool-js under Node, writes an image through the simulated chip's ROM
// bootloader and asks for its MD5; then the program's own writer puts the same image through the
// same chip. Both must get the image's MD5, so the simulator speaks the protocol as outside tools
// expect it, not only as the program's flasher does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "fixture.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace zorvi::flash {
namespace {

using namespace fixture;

std::string md5_of(const std::vector<std::uint8_t>& data) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_MD5);
    g_checksum_update(sum, data.data(), static_cast<gssize>(data.size()));
    std::string hex = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return hex;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Finished {
    int status = -1;  // the exit status, or -1 when it did not start or was killed
    std::string out, err;
};

// Runs `argv` to its end with its output and errors in files of `dir`.
Finished run_program(std::vector<std::string> argv, const std::filesystem::path& dir) {
    const auto out = dir / "stdout", err = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    Finished f;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status)) f.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    f.out = file_text(out);
    f.err = file_text(err);
    return f;
}

// Every byte value, with the framing's END and ESC bytes more often than chance would have them.
std::vector<std::uint8_t> test_image(std::size_t size) {
    std::vector<std::uint8_t> b(size);
    std::uint32_t x = 0x2545F491;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = (x & 0x70) == 0 ? ((x & 1) ? 0xC0 : 0xDB) : static_cast<std::uint8_t>(x >> 8);
    }
    return b;
}

// The flasher's debug records in a stream of this test's own.
class DebugLog {
public:
    DebugLog() {
        log::init(log::parse_filter("debug"), log::Colour::never,
                  std::make_shared<spdlog::sinks::ostream_sink_mt>(records_));
    }
    ~DebugLog() { log::init(log::parse_filter("info"), log::Colour::never); }
    std::string text() const { return records_.str(); }

private:
    std::ostringstream records_;
};

TEST(EsptoolJs, WritesThroughTheSimulatedRomWithTheMd5TheProgramsFlasherGets) {
    const std::filesystem::path driver_dir = ESPTOOL_JS_DIR;
    const std::string node = NODE_PROGRAM;
    if (node.empty() || !std::filesystem::exists(node))
        ZORVI_MISSING("Node is not installed (Debian package nodejs)");
    if (!std::filesystem::exists(driver_dir / "node_modules" / "esptool-js" / "package.json"))
        ZORVI_MISSING("esptool-js is not installed in " << driver_dir.string()
                                                          << "; scripts/install-deps.sh installs it with npm ci");

    struct Case {
        const char* chip;
        const char* esptool_name;  // what esptool-js calls the chip it detects
        bool compress;
    };
    // The first chip's FLASH_BEGIN has four words and later ones five. Without its RAM loader
    // esptool-js sends the first chip five in an uncompressed write, which the simulated ROM
    // refuses, so that chip is written packed.
    const Case cases[] = {
        {"esp32", "ESP32", true},
        {"esp32s3", "ESP32-S3", false},
        {"esp32c3", "ESP32-C3", true},
    };
    const auto data = test_image(70000);
    const std::string expected = md5_of(data);
    const std::uint32_t offset = 0x10000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + (c.compress ? " compressed" : " plain"));
        test_support::TempDir dir;
        const auto image_path = dir / "image.bin";
        std::ofstream(image_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));

        sim::RomBootloader chip({.chip = c.chip, .enter_on_first_sync = true});
        std::vector<std::string> argv = {node, (driver_dir / "write_and_md5.mjs").string(), chip.port(),
                                         image_path.string(), std::to_string(offset)};
        if (!c.compress) argv.push_back("--plain");
        auto outside = run_program(argv, dir.path());
        ASSERT_EQ(outside.status, 0) << outside.out << outside.err;
        EXPECT_NE(outside.out.find(std::string("chip ") + c.esptool_name + "\n"), std::string::npos) << outside.out;
        EXPECT_NE(outside.out.find("md5 " + expected + "\n"), std::string::npos) << outside.out << outside.err;
        auto flash = chip.flash();
        EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + offset));

        // The same chip, still in download mode, through the program's whole writer.
        Recorder r;
        DebugLog records;  // after the recorder, which sets the log up for itself
        Esp32FlashOptions options = writer_options(r, chip);
        const bool compress = c.compress;
        options.connect = [&chip, compress](const std::string& port, const std::optional<UsbInfo>& usb,
                                            bool no_reset, std::optional<std::uint32_t> baud) {
            auto connect = lines_to(chip);
            connect.rom.compress = compress;
            return connect_esp32(port, usb, no_reset, baud, connect);
        };
        FlashImage image;
        image.label = "firmware";
        image.offset = offset;
        image.data = data;
        auto done = run(flash_esp32_serial(options, chip.port(), usb_of(chip), {image}, true));
        ASSERT_TRUE(done) << done.error().message();
        std::smatch m;
        const std::string text = records.text();
        ASSERT_TRUE(std::regex_search(text, m, std::regex("the 70000 bytes at 0x10000 have the MD5 ([0-9a-f]{32})")))
            << text;
        EXPECT_EQ(m[1], expected);
    }
}

}  // namespace
}  // namespace zorvi::flash
