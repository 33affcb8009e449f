/*
 * Gets a radio to show its UF2 update drive and copies a firmware image onto it. open_update_drive
 * notes the drives already present, then asks the radio, tries a 1200-baud touch and at last asks
 * the user, waiting after each for a new drive. write_uf2_drive takes such a drive, compares chip
 * families, mounts it if needed and hands the copying to copy_uf2. Blocking work is passed to the
 * runtime so that the coroutines don't stall their own thread.
 */
#include "uf2/drive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "flash/esp32_serial.hpp"
#include "logging/log.hpp"
#include "radio/probe.hpp"
#include "runtime/runtime.hpp"
#include "uf2/mount.hpp"

namespace zorvi::uf2 {
namespace {

using firmware::FlashStage;
using firmware::report_progress;
using std::chrono::milliseconds;

// Also sets how much counts as the final write, where a vanishing drive may mean success.
constexpr std::size_t chunk_size = 65536;
constexpr std::uint32_t magic_start0 = 0x0A324655;
constexpr std::uint32_t magic_start1 = 0x9E5D5157;
constexpr std::uint32_t family_id_flag = 0x00002000;
constexpr std::uint32_t nrf52840_family = 0xADA52840;

// Little-endian: the bytes 55 46 32 0A give 0x0A324655. Each byte is widened before the shift,
// since shifting a large top byte as a plain int would run into the sign bit. The caller must have
// checked that four bytes are there.
std::uint32_t word_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// One plain component: no separator, nothing that climbs or stays put.
bool plain_name(std::string_view name) {
    // A zero byte is refused because the name is later passed as a C string, which would end there
    // and create a file under a shorter name.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The drive itself has gone: the bootloader took the image and restarted.
bool drive_gone(int err) { return err == EIO || err == ENODEV || err == ENXIO; }

// Whether the drive left: its folder no longer holds the file system the file was opened on.
// Polled for `wait`, since the system takes a moment to notice a device that went.
bool drive_left(int fd, const std::string& mount, std::chrono::milliseconds wait) {
    // Taken from the open file, so it still names the original file system after the folder has
    // gone. A failing fstat counts as the drive having left.
    struct stat file {};
    if (::fstat(fd, &file) != 0) return true;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        struct stat folder {};
        // After an unmount the folder is either missing or belongs to the file system beneath it,
        // which has another device number.
        if (::stat(mount.c_str(), &folder) != 0 || folder.st_dev != file.st_dev) return true;
        // Tested after the look at the folder, so even a wait of zero gets one check.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Writes all of `chunk`; the error number of the first failed write, 0 when all went.
int write_all(int fd, std::span<const std::uint8_t> chunk) {
    // A write may take fewer bytes than offered; the span then shrinks by that amount and the rest
    // is tried again.
    while (!chunk.empty()) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        chunk = chunk.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

// Looks at the first block alone, so an image that mixes families is judged by its start. Unknown
// means "can't tell", and write_uf2_drive lets it through.
radio::BoardFamily uf2_family(std::span<const std::uint8_t> image) {
    using radio::BoardFamily;
    // One UF2 block is 512 bytes, which also covers the reads up to byte 31 below.
    if (image.size() < 512) return BoardFamily::Unknown;
    if (word_at(image, 0) != magic_start0 || word_at(image, 4) != magic_start1) return BoardFamily::Unknown;
    // The word at byte 28 is a family id only when this flag is set, so it must not be read as one
    // before the check.
    if ((word_at(image, 8) & family_id_flag) == 0) return BoardFamily::Unknown;
    switch (word_at(image, 28)) {
    // These ids all map to one family, so an image for one of them is not told apart from the
    // others.
    case 0xE48BFF56:
    case 0xE48BFF57:
    case 0xE48BFF59:
    case 0xE48BFF5A:
    case 0xE48BFF5B: return BoardFamily::Rp2040;
    case nrf52840_family: return BoardFamily::Nrf52;
    default: return BoardFamily::Unknown;
    }
}

// The text ends up in the message about mismatched chips. Without a default case, a compiler can
// warn when a new family is not handled.
std::string_view family_name(radio::BoardFamily family) {
    switch (family) {
    case radio::BoardFamily::Esp32: return "Esp32";
    case radio::BoardFamily::Nrf52: return "Nrf52";
    case radio::BoardFamily::Rp2040: return "Rp2040";
    case radio::BoardFamily::Unknown: break;
    }
    return "Unknown";
}

// Brings the drive's family into the same enum as the image's, so that write_uf2_drive can compare
// the two.
radio::BoardFamily family_of_drive(discovery::BoardFamily family) {
    switch (family) {
    case discovery::BoardFamily::esp32: return radio::BoardFamily::Esp32;
    case discovery::BoardFamily::nrf52: return radio::BoardFamily::Nrf52;
    case discovery::BoardFamily::rp2040: return radio::BoardFamily::Rp2040;
    case discovery::BoardFamily::unknown: break;
    }
    return radio::BoardFamily::Unknown;
}

Status copy_uf2(const ProgressPublisher& progress, const std::string& mount, const std::string& name,
                std::span<const std::uint8_t> bytes, const ChunkWrite& write_chunk, std::chrono::milliseconds gone_wait) {
    if (mount.empty()) return fail("Couldn't find where the drive was mounted");
    if (!plain_name(name)) return fail(fmt::format("\"{}\" isn't a plain file name; nothing was written", name));
    // The file is then created relative to this descriptor, so the mount path is resolved once.
    const int dir = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(fmt::format("Couldn't write to the radio's drive at {}: {}", mount, errno_text(errno)));
    // Created under the folder itself; a link planted under that name is not followed.
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Saved before close, which may change errno. It means something only when openat failed.
    const int open_err = errno;
    ::close(dir);
    if (fd < 0) return fail(fmt::format("Couldn't write to the radio's drive at {}: {}", mount, errno_text(open_err)));

    const std::size_t total = bytes.size();
    std::size_t written = 0;
    // An image of 150000 bytes goes out as 65536, 65536 and 18928. An empty one skips the loop and
    // leaves an empty file.
    while (written < total) {
        const auto chunk = bytes.subspan(written, std::min(chunk_size, total - written));
        // In that example the third chunk is the last, as 131072 + 18928 = 150000.
        const bool last = written + chunk.size() == total;
        // A write_chunk given by the caller replaces write_all and must likewise write the whole
        // chunk, because written grows by the full chunk size.
        if (const int err = write_chunk ? write_chunk(fd, chunk) : write_all(fd, chunk); err != 0) {
            // The order matters: drive_left may block for the whole of gone_wait, so it is asked
            // only after a last chunk failed with an error that fits a missing device.
            if (last && drive_gone(err) && drive_left(fd, mount, gone_wait)) {
                log::info(log::uf2, "drive went away during the final write ({}); treating as done", errno_text(err));
                ::close(fd);
                return {};
            }
            ::close(fd);
            // Counts the chunks that went through whole; bytes of the failed chunk that did get
            // out are not included.
            return fail(fmt::format("Copy failed after {} of {} bytes: {}", written, total, errno_text(err)));
        }
        written += chunk.size();
        report_progress(progress, FlashStage::write, "Copying firmware",
                        static_cast<float>(written) * 100.0f / static_cast<float>(std::max<std::size_t>(total, 1)));
    }
    // Written data may still sit in the system's cache; fsync waits until it has been passed to
    // the drive, and is repeated when a signal interrupts it.
    int synced;
    while ((synced = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    if (synced != 0)
        log::info(log::uf2, "sync after copy failed ({}); the radio has probably rebooted already", errno_text(errno));
    ::close(fd);
    return {};
}

asio::awaitable<Status> write_uf2_drive(DriveWriteOptions options, discovery::Uf2Drive drive,
                                        firmware::Uf2Image image) {
    // Compared before anything is mounted, so a mismatch leaves the drive untouched. If either
    // side is Unknown the copy goes ahead.
    const auto image_family = uf2_family(image.data);
    const auto drive_family = family_of_drive(drive.family);
    if (image_family != radio::BoardFamily::Unknown && drive_family != radio::BoardFamily::Unknown &&
        image_family != drive_family)
        co_return fail(fmt::format(
            "This firmware is for a different chip ({}) than the radio's bootloader ({}). Nothing was written.",
            family_name(image_family), family_name(drive_family)));

    std::string mount_point;
    if (drive.mount) {
        mount_point = *drive.mount;
    } else {
        report_progress(options.progress, FlashStage::bootloader, fmt::format("Mounting {}", drive.label));
        // An unmounted drive can be mounted only through its block device, so without one there is
        // nothing to try.
        if (!drive.block_device) co_return fail("Can't find the drive to mount");
        auto mount = options.mount ? options.mount
                                   : std::function<Result<std::string>(const std::string&)>(mount_uf2_drive);
        // The job holds its own copies of the function and the device name, as it runs away from
        // this coroutine.
        auto job = [mount, device = *drive.block_device] { return mount(device); };
        auto mounted = co_await runtime::run_long(std::move(job));
        if (!mounted) co_return fail(mounted.error().message());
        mount_point = std::move(*mounted);
    }
    // udisksctl can succeed without naming the folder; never write relative to ours instead.
    if (mount_point.empty()) co_return fail("Couldn't find where the drive was mounted");

    // Starts the write stage at zero; copy_uf2 then reports a percentage after each chunk, about
    // 43.7 after the first of 150000 bytes.
    report_progress(options.progress, FlashStage::write, fmt::format("Copying {} to the radio", image.name), 0.0f);
    auto copy = [progress = options.progress, mount_point, &image] {
        return copy_uf2(progress, mount_point, image.name, image.data);
    };
    auto copied = co_await runtime::run_long(std::move(copy));
    if (!copied) co_return fail(copied.error().message());
    // Reached only when copy_uf2 reported success, which includes a drive that left during the
    // last chunk.
    report_progress(options.progress, FlashStage::reboot, "Firmware copied. The radio is restarting.");
    co_return Status{};
}

void touch_1200_baud(const std::string& port) {
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming the program's controlling terminal.
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    termios tio{};
    // If the settings can't be read the speed is left alone, but the port is still opened and
    // closed.
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B1200);
        ::cfsetospeed(&tio, B1200);
        (void)::tcsetattr(fd, TCSANOW, &tio);
    }
    ::close(fd);
}

asio::awaitable<Result<discovery::Uf2Drive>> open_update_drive(OpenDriveOptions options, const radio::Radio& radio,
                                                               std::shared_ptr<discovery::Discovery> discovery,
                                                               std::string port,
                                                               std::optional<radio::UsbInfo> usb) {
    // The default functions hold the shared pointer themselves, so the Discovery stays alive as
    // long as they do.
    auto scan_drives = options.scan_drives ? options.scan_drives : [discovery] { return discovery->scan_uf2(); };
    DriveWait wait = options.wait_drive;
    if (!wait)
        wait = [discovery](std::set<std::string> known,
                           milliseconds limit) -> asio::awaitable<std::optional<discovery::Uf2Drive>> {
            auto found = co_await discovery::wait_for_port(discovery, std::move(known), limit);
            co_return found;
        };
    auto scan_ports = options.scan_ports ? options.scan_ports : [discovery] { return discovery->scan_serial(); };
    auto touch = options.touch ? options.touch : std::function<void(const std::string&)>(touch_1200_baud);

    // Filled before the radio is asked. Taken later, the list could already contain the new drive,
    // and the waits would then pass over it. A drive open from the start is likewise not returned.
    std::set<std::string> known;
    {
        auto listed = co_await runtime::run_blocking(scan_drives);
        for (const auto& d : listed) known.insert(d.key);
    }

    report_progress(options.progress, FlashStage::bootloader, "Asking the radio to open its update drive");
    meshtastic::AdminMessage admin;
    admin.payload_variant.set_enter_dfu_mode_request(true);
    // Claimed from here on, whichever way the radio is asked, and released on every way out.
    discovery->claim_port(port);
    // Its destructor runs when the coroutine ends, by return or exception. It keeps its own
    // pointer and port name, so it doesn't depend on the parameters.
    struct Release {
        std::shared_ptr<discovery::Discovery> d;
        std::string port;
        ~Release() { d->release_port(port); }
    } release{discovery, port};

    bool sent = false;
    // When the live session holds this port the request goes through it, as a second opener would
    // compete for the same device. Otherwise the port is opened for a short probe.
    if (radio.serial_port() == port) {
        auto asked = co_await radio.admin(admin.payload_variant);
        sent = static_cast<bool>(asked);
        if (!asked) log::debug(log::uf2, "asking over the connection failed: {}", asked.error().message());
        // Closed even if the request failed, so that the session no longer holds the port when the
        // touch below opens it.
        co_await radio.close();
    } else if (options.probe) {
        auto probed = co_await options.probe(port, admin);
        sent = probed;
    } else {
        auto probed = co_await radio::probe_radio_on_port(port, admin);
        // Opening the port is not enough: the probe counts as sent only when the radio answered
        // with its own info.
        sent = probed && probed->my_info.has_value();
    }

    // If nobody answered, this wait is skipped and the touch follows at once. With the default
    // limits the waits add up to at most 15 + 2 + 15 + 120 = 152 seconds.
    if (sent) {
        auto drive = co_await wait(known, options.asked_limit);
        if (drive) co_return std::move(*drive);
    }

    report_progress(options.progress, FlashStage::bootloader, "Trying the USB reset trick (1200 baud)");
    // A radio that restarted may come back under another port name, so it is looked up by its USB
    // details first. If it isn't found, the touch goes to the old name.
    auto found = co_await discovery::find_port_again(usb, port, options.find_port_limit, discovery::PortFilter::any,
                                                     scan_ports, options.clock);
    {
        auto job = [touch, name = found ? found->port : port] { touch(name); };
        co_await runtime::run_blocking(std::move(job));
    }
    // Compared with the same first list, so a drive that opened late, after the earlier wait ran
    // out, still counts as new.
    if (auto drive = co_await wait(known, options.touched_limit)) co_return std::move(*drive);

    flash::emit_manual_instructions(
        options.progress, "The radio didn't open its update drive by itself. Let's do it by hand:",
        {"nRF52 radios (RAK, T-Echo, T1000-E…): press RESET twice quickly. A drive should appear.",
         "RP2040/RP2350 radios: unplug, hold BOOTSEL, plug back in, then release.",
         "Zorvi is watching for the drive and will continue on its own (two minutes)."});
    // The last wait is the long one, since the user has to act by hand; a drive that appears ends
    // it early.
    if (auto drive = co_await wait(known, options.manual_limit)) co_return std::move(*drive);
    co_return fail("No update drive appeared. Check the cable carries data and see Diagnostics.");
}

}  // namespace zorvi::uf2
