/*
 * Writes firmware to an ESP32 over a serial port, from getting it into download mode to restarting
 * it. The coroutine at the end drives the work: it tries the automatic strategies in turn, falls
 * back to asking the user to press the buttons, then hands the connected flasher to a write job.
 * Connecting and writing run as long blocking tasks that turn standard exceptions into error
 * results. Segments and labels are built in the same order, because the progress reporter finds
 * the current label and share of the bar by a running index.
 */
#include "flash/esp32_serial.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::flash {
namespace {

using firmware::FlashStage;
using firmware::report_progress;
using std::chrono::milliseconds;

using Connected = std::unique_ptr<Flasher>;
// The outer error is the blocking task's own failure, the inner one the connection's.
using Attempt = Result<Result<Connected>>;

constexpr const char* erase_message = "Erasing the radio's flash (this can take a minute)";

// A plain function, not a coroutine: the job's copies are made here, outside any coroutine frame.
asio::awaitable<Attempt> attempt(const Connector& connect, const std::string& port, const std::optional<UsbInfo>& usb,
                                 bool no_reset, std::optional<std::uint32_t> baud) {
    return runtime::run_long([connect, port, usb, no_reset, baud]() -> Attempt {
        try {
            return connect(port, usb, no_reset, baud);
        } catch (const std::exception& e) {
            // Becomes the outer error, which ends the automatic attempts at once; a connector's
            // own failure is the inner error and lets the next strategy run.
            return fail(fmt::format("The connection attempt failed: {}", e.what()));
        }
    });
}

// The write job, made outside the coroutine for the same reason.
asio::awaitable<Status> write_job(const ProgressPublisher& publish, Connected flasher, std::vector<FlashImage> images,
                                  bool full) {
    return runtime::run_long(
        [publish, flasher = std::move(flasher), images = std::move(images), full]() mutable -> Status {
            try {
                auto status = write_esp32_images(publish, *flasher, images, full);
                // Done before the status is returned, so the port doesn't stay open for as long as
                // the closure happens to live.
                flasher.reset();  // closes the port
                return status;
            } catch (const std::exception& e) {
                return fail(fmt::format("Writing the firmware failed: {}", e.what()));
            }
        });
}

}  // namespace

// The order matters, as the first strategy that connects wins. A radio with the ids 303a:0002 gets
// a single try without a reset; others, including those with unknown USB ids, get three, the last
// with no baud rate asked for.
std::vector<DownloadModeStrategy> download_mode_strategies(const std::optional<UsbInfo>& usb) {
    if (usb && usb->vid == 0x303A && usb->pid == 0x0002) return {{"already in download mode", std::nullopt, true}};
    return {
        {"automatic reset", 460800, false},
        {"radio already in download mode", 460800, true},
        {"automatic reset, slow and steady", std::nullopt, false},
    };
}

Result<std::unique_ptr<Flasher>> connect_esp32(const std::string& port, const std::optional<UsbInfo>& usb,
                                               bool no_reset, std::optional<std::uint32_t> baud,
                                               const ConnectOptions& options) {
    auto opened = link::open_serial_port(port, 115200);
    if (!opened) return fail(link::format_open_error(opened.error()));
    // Taken before the connection is built: the braces evaluate left to right, so opened has
    // already been moved from when the lines are made.
    int fd = opened->fd();
    RomConnection connection{std::move(*opened), options.lines ? options.lines(fd) : port_lines(fd),
                             usb.value_or(UsbInfo{}), no_reset};
    auto flasher = RomFlasher::connect(std::move(connection), baud, options.rom);
    if (!flasher) return fail(flasher.error());
    return std::unique_ptr<Flasher>(std::move(*flasher));
}

// The count comes from the member, since the parameter is empty after the move; this needs labels_
// to be declared before count_.
FlashProgressReporter::FlashProgressReporter(ProgressPublisher publish, std::vector<std::string> labels)
    : publish_(std::move(publish)), labels_(std::move(labels)), count_(labels_.size()) {}

// Empty once the index has passed the last label.
std::string FlashProgressReporter::name() const { return index_ < labels_.size() ? labels_[index_] : std::string(); }

void FlashProgressReporter::report(std::string message, float percent) {
    report_progress(publish_, FlashStage::write, std::move(message), std::min(percent, 100.0f));
}

void FlashProgressReporter::init(std::uint32_t, std::size_t total) {
    total_ = std::max<std::size_t>(total, 1);
    float share = 100.0f / static_cast<float>(std::max<std::size_t>(count_, 1));
    report(fmt::format("Writing {}", name()), static_cast<float>(index_) * share);
}

// Shares are equal whatever the image sizes. In the second of two images, 50 of 200 gives 50 + 50
// * 50 / 200 = 62.5 percent.
void FlashProgressReporter::update(std::size_t current) {
    float share = 100.0f / static_cast<float>(std::max<std::size_t>(count_, 1));
    report(fmt::format("Writing {}", name()),
           static_cast<float>(index_) * share + static_cast<float>(current) * share / static_cast<float>(total_));
}

// Shows the end of the current image's share, 50 percent for the first of two, so it has to come
// before finish() moves the index on.
void FlashProgressReporter::verifying() {
    float share = 100.0f / static_cast<float>(std::max<std::size_t>(count_, 1));
    report("Checking what was written", static_cast<float>(index_ + 1) * share);
}

void FlashProgressReporter::finish() { ++index_; }

// A full write erases first, and a failed erase or write returns before the restart, so the radio
// isn't reset by this function after a failure.
Status write_esp32_images(const ProgressPublisher& publish, Flasher& flasher, const std::vector<FlashImage>& images,
                          bool full) {
    if (full) {
        report_progress(publish, FlashStage::write, erase_message, 0.0f);
        auto erased = flasher.erase_flash(
            [&](float done) { report_progress(publish, FlashStage::write, erase_message, std::min(done, 1.0f) * 100); });
        if (!erased) return erased;
    }
    std::vector<Segment> segments;
    std::vector<std::string> labels;
    for (const auto& image : images) {
        Segment s{image.offset, image.data};
        // Rounds the length up to a multiple of 4: 10 bytes become 13 / 4 * 4 = 12, while 12 stay
        // 12. The filler 0xFF is what erased flash reads as. The padding goes on a copy, as the
        // images are const.
        s.data.resize((s.data.size() + 3) / 4 * 4, 0xFF);
        segments.push_back(std::move(s));
        labels.push_back(image.label);
    }
    FlashProgressReporter reporter(publish, std::move(labels));
    if (auto written = flasher.write_segments(segments, reporter); !written) return written;
    report_progress(publish, FlashStage::reboot, "Written and checked. Restarting the radio.", 100.0f);
    // The image is written and checked by now; a radio that misses the restart starts the new
    // firmware at its next power-up, so this is no failure of the flash.
    if (auto reset = flasher.hard_reset(); !reset)
        log::warn(log::flash, "ESP32 restart after writing failed: {}", reset.error().message());
    return {};
}

void emit_manual_instructions(const ProgressPublisher& publish, std::string message,
                              std::vector<std::string> instructions) {
    firmware::emit_flash_progress(
        publish, firmware::FlashProgress{FlashStage::manual, std::move(message), std::nullopt, std::move(instructions)});
}

// The arguments are taken by value so that they live in the coroutine frame across its
// suspensions; port and usb are also updated as the radio reappears. On success the result is the
// port name last used, which may differ from the one passed in.
asio::awaitable<Result<std::string>> flash_esp32_serial(Esp32FlashOptions options, std::string port,
                                                        std::optional<UsbInfo> usb, std::vector<FlashImage> images,
                                                        bool full) {
    Connector connect = options.connect ? options.connect
                                        : Connector([](const std::string& p, const std::optional<UsbInfo>& u,
                                                       bool no_reset, std::optional<std::uint32_t> baud) {
                                              return connect_esp32(p, u, no_reset, baud);
                                          });
    const auto& clock = options.clock;
    // Set by the automatic strategies alone, so the final error quotes the last of those and not
    // the tries made by hand.
    std::string last_error;
    Connected flasher;

    for (const auto& strategy : download_mode_strategies(usb)) {
        report_progress(options.progress, FlashStage::bootloader,
                        fmt::format("Putting the radio in download mode ({})", strategy.name));
        auto tried = co_await attempt(connect, port, usb, strategy.no_reset, strategy.baud);
        if (!tried) co_return fail(tried.error());
        if (*tried) {
            flasher = std::move(**tried);
            break;
        }
        last_error = tried->error().message();
        log::warn(log::flash, "ESP32 connect ({}) failed: {}", strategy.name, last_error);
        // A failed try may leave the radio under another port name, so it is looked for before
        // going on. If it isn't found, the old name is kept. This also runs after the last
        // strategy, which gives the manual stage the newest name.
        auto found = co_await discovery::find_port_again(usb, port, milliseconds(5000), discovery::PortFilter::any,
                                                         options.scan, clock);
        if (found) port = found->port;
    }

    if (!flasher) {
        emit_manual_instructions(
            options.progress, "The radio didn't enter download mode by itself. Let's do it by hand:",
            {"Find the BOOT button (sometimes labelled IO0 or PRG).",
             "Hold BOOT, press and release RESET (RST), then release BOOT.",
             "No RESET button? Unplug the radio, hold BOOT while plugging it back in, then release.",
             "Zorvi keeps trying for two minutes and continues on its own."});
        const auto deadline = clock.now() + options.manual_limit;
        // The deadline is checked between rounds, so a round already under way may finish late and
        // still succeed.
        while (!flasher && clock.now() < deadline) {
            auto found = co_await discovery::find_port_again(usb, port, milliseconds(3000),
                                                             discovery::PortFilter::esp32_family, options.scan, clock);
            if (found) {
                port = found->port;
                // The new ids replace the old ones for later searches, but a port that reports
                // none doesn't wipe out those already known.
                if (found->usb) usb = found->usb;
                // Asks for no reset, because the user brings the radio into download mode with the
                // buttons.
                auto tried = co_await attempt(connect, port, usb, true, std::nullopt);
                // Both kinds of error are passed over here, unlike in the automatic stage, so that
                // trying goes on until the deadline.
                if (tried && *tried) flasher = std::move(**tried);
            }
            if (!flasher) co_await clock.sleep(milliseconds(1000));
        }
        if (!flasher)
            co_return fail(fmt::format("Couldn't get the radio into download mode ({}). Check the USB cable carries "
                                       "data (many charge-only cables don't), then see Diagnostics.",
                                       last_error));
    }

    // The chip name has to be read before the next statement moves the flasher into the write job.
    report_progress(options.progress, FlashStage::write, fmt::format("Connected to {}", flasher->chip_name()), 0.0f);
    auto written = co_await write_job(options.progress, std::move(flasher), std::move(images), full);
    if (!written) co_return fail(written.error());
    co_return port;
}

}  // namespace zorvi::flash
