/*
 * Carries out the command line options that act on the radio as a device: a restart into its
 * update mode, a firmware update over WiFi, then the plain actions of a table. They run in that
 * order and the first failure ends the run, without undoing what was already sent. The firmware
 * update reads and checks its image, asks the radio to restart into OTA mode, waits, and then
 * transfers the image to the session's TCP host. A dry run sends nothing and prints what would
 * happen, though it still reads and checks a firmware file.
 */
#include "script/exec/device_actions.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <vector>

#include "radio/radio.hpp"
#include "runtime/runtime.hpp"
#include "util/utf8.hpp"

namespace zorvi::script {

namespace {

using Payload = meshtastic::AdminMessage::PayloadVariant;

// The largest flash of any ESP32 radio; a longer file (or an endless one) is no image for it.
constexpr std::size_t max_image_bytes = 16u << 20;

// Blocks while reading, so it is meant to be run through run_blocking. An empty file gives an
// empty result, not an error.
Result<std::vector<std::uint8_t>> read_image(const std::string& path) {
    auto os_error = [&] { return fail(fmt::format("Error: OTA firmware file not found: {} ({})", path, std::strerror(errno))); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error();
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[65536];
    for (;;) {
        auto n = ::read(fd, block, sizeof block);
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is built before the file is closed, because closing may overwrite errno.
            auto error = os_error();
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        // Tested before the block is added, so memory stays bounded even for a file without an
        // end. Exactly 16777216 bytes still pass.
        if (bytes.size() + static_cast<std::size_t>(n) > max_image_bytes) {
            ::close(fd);
            return fail(fmt::format("Error: {} is larger than 16 MiB, more than any ESP32 radio holds", path));
        }
        bytes.insert(bytes.end(), block, block + n);
    }
    ::close(fd);
    return bytes;
}

// The path's last component as text; the whole path when it ends in ".." or has none.
std::string display_name(const std::string& path) {
    // Trailing slashes and "/." parts are cut first, so "fw/radio.bin/" gives "radio.bin" and
    // "fw/." gives "fw".
    std::string_view rest = path;
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    while (rest.ends_with("/.")) rest.remove_suffix(2);
    auto slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return path;
    // File names may hold any bytes, so invalid UTF-8 is replaced before the name goes into
    // messages.
    auto chars = decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()));
    std::string out;
    for (auto c : chars) append_utf8(out, c);
    return out;
}

// Everything that can be refused locally is checked before the first request, so a wrong target or
// a bad image leaves the radio running undisturbed.
asio::awaitable<Status> ota_update(const ExecContext& context, const Frame& frame, const std::string& path) {
    if (frame.remote) co_return fail("--ota-update only works on the radio you're connected to (as in the CLI)");
    auto& session = *context.session;
    auto host = session.tcp_host();
    if (!host) co_return fail("Error: OTA update currently requires a TCP connection to the node (use --host).");
    // The path is copied into the callable, which then does not depend on the caller's string.
    auto read = [path] { return read_image(path); };
    auto image = co_await runtime::run_blocking(std::move(read));
    if (!image) co_return fail(image.error());
    const auto name = display_name(path);
    if (auto checked = ota::check_wifi_update_image(*image, name); !checked) co_return fail(checked.error());
    if (context.dry_run) {
        did_line(context.output, fmt::format("Would update {} over WiFi with {} ({} KB)", *host, name, image->size() / 1024));
        co_return Status{};
    }
    did_line(context.output, fmt::format("Triggering OTA update on {}...", *host));

    const ota::WifiUpdateWaits defaults;
    const ota::WifiUpdateWaits& waits = context.wifi_update_waits ? *context.wifi_update_waits : defaults;
    // Starts at a value no percentage reaches, so the first progress line is printed even at 0%.
    std::atomic<std::uint64_t> last{std::numeric_limits<std::uint64_t>::max()};
    const auto sink = context.output;
    // Holds references to two locals of this coroutine, so it must not be used after the coroutine
    // ends.
    ota::EventSink events = [&sink, &last](const ota::WifiUpdateEvent& e) { print_wifi_update_progress(sink, last, e); };

    // The radio is told this hash before it restarts and the transfer uses it again, so both must
    // come from the same bytes.
    const auto digest = ota::sha256(*image);
    events(ota::event::UpdateStarted{});
    Payload request;
    request.set_ota_request({.reboot_ota_mode = meshtastic::OTAMode::OTA_WIFI, .ota_hash = {digest.begin(), digest.end()}});
    auto sent = co_await session.admin_request(std::nullopt, std::move(request), false);
    if (!sent) co_return fail(fmt::format("OTA update failed: {}", sent.error().message()));
    events(ota::event::WaitingForReboot{});
    co_await ota::wait_for(waits, waits.reboot);

    auto updated = co_await ota::wifi_update_attempts(*host, *image, digest, events, waits);
    if (!updated) co_return fail(fmt::format("OTA update failed: {}", updated.error().message()));
    did_line(context.output, "OTA update completed successfully!");
    co_return Status{};
}

}  // namespace

// Event kinds without a branch, such as the start of the update, print nothing.
void print_wifi_update_progress(const OutputSink& sink, std::atomic<std::uint64_t>& last,
                                const ota::WifiUpdateEvent& event) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ota::event::WaitingForReboot>)
                did_line(sink, "Waiting for device to reboot into OTA mode...");
            else if constexpr (std::is_same_v<E, ota::event::Erasing>)
                did_line(sink, "Device is erasing flash...");
            else if constexpr (std::is_same_v<E, ota::event::Verifying>)
                did_line(sink, "Firmware sent, waiting for verification...");
            else if constexpr (std::is_same_v<E, ota::event::Progress>) {
                // Rounds down to tens: 370000 of 1000000 is 37, then 3, then 30. The lower bound
                // of 1 avoids dividing by zero when the total is 0.
                const std::uint64_t p = e.sent * 100 / std::max<std::uint64_t>(e.total, 1) / 10 * 10;
                // Storing and comparing in one atomic step prints each ten once in a row. If a new
                // attempt starts again from 0, its steps are printed again.
                if (last.exchange(p) != p) did_line(sink, fmt::format("[{:3}%] Sent {} of {} bytes...", p, e.sent, e.total));
            }
        },
        event);
}

// The session is dereferenced at once, so it must be set even for a dry run.
asio::awaitable<Status> run_device_actions(const ExecContext& context, const ParsedArgs& args, const Frame& frame) {
    auto& session = *context.session;
    if (args.contains("reboot_ota")) {
        if (context.dry_run) {
            did_line(context.output,
                     "Would tell the radio to restart into its update mode in 10 seconds (firmware before 2.7.18)");
        } else {
            Payload payload;
            payload.set_reboot_ota_seconds(10);
            auto sent = co_await session.admin_request(frame.remote, std::move(payload), false);
            if (!sent) co_return fail(sent.error());
            did_line(context.output, "Telling node to reboot to OTA in 10 seconds");
        }
    }
    if (args.contains("ota_update")) {
        // The temporary path lives until this whole await expression has finished, so passing it
        // by reference is valid.
        auto updated = co_await ota_update(context, frame, args.value("ota_update").value_or(""));
        if (!updated) co_return updated;
    }
    // Actions follow the order of the table, not the order in which they were typed.
    for (const auto& row : device_action_table) {
        if (!args.contains(row.key)) continue;
        if (context.dry_run) {
            did_line(context.output, fmt::format("Would do: {}", row.label));
            continue;
        }
        auto sent = co_await session.admin_request(
            frame.remote, commands::device_action_payload(row.action, std::chrono::system_clock::now()), false);
        if (!sent) co_return fail(sent.error());
        did_line(context.output, row.label);
    }
    co_return Status{};
}

}  // namespace zorvi::script
