/*
 * Runs a Bluetooth firmware update as one coroutine that ends at the first error. It loads and
 * unpacks the firmware before touching the radio, asks a connected radio to restart, scans until a
 * matching bootloader advertises, then connects and hands two characteristic writers and a
 * notification stream to the DFU exchange. The radio's address, when known, is carried from the
 * start into each scan look and decides which devices qualify. Without it, a sole bootloader is
 * accepted and its address is reported to the user.
 */
#include "ble_dfu/flash.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "ble/adapter.hpp"
#include "firmware/download.hpp"
#include "firmware/manifest.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"

namespace zorvi::ble_dfu {
namespace {

using namespace asio::experimental::awaitable_operators;
using firmware::FlashStage;
using firmware::report_progress;
using std::chrono::milliseconds;

constexpr std::string_view kept_note =
    "Your settings, channels and keys are kept. Connect to the radio again from the Radios view.";

Result<Bytes> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("Couldn't read {}: {}", path, errno_text(errno)));
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Package {
    Bytes bytes;
    // The release's manifest file when it states no MD5 or size, so the zip's CRCs alone vouch for it.
    std::optional<std::string> checksum_only;
};

// A file is taken as it is and needs no board. A release needs one, because the board picks the
// manifest from which the zip is chosen.
asio::awaitable<Result<Package>> package_bytes(const firmware::FirmwareContext& context,
                                               const firmware::FlashRequest& request) {
    if (const auto* file = std::get_if<firmware::source::File>(&request.source)) {
        // The job holds its own copy of the path, so it doesn't depend on the request while it
        // runs as blocking work.
        auto job = [path = file->path] { return read_file(path); };
        auto read = co_await runtime::run_blocking(std::move(job));
        if (!read) co_return fail(read.error());
        co_return Package{std::move(*read), std::nullopt};
    }
    if (!request.board) co_return fail("Choose which board this is first");
    // Leading v's are dropped before the version is used for the manifest and the download, so
    // "v1.2.3" becomes "1.2.3".
    std::string version = std::get<firmware::source::Release>(request.source).version;
    while (version.starts_with('v')) version.erase(0, 1);
    auto manifest = co_await firmware::fetch_board_manifest(context, version, *request.board);
    if (!manifest) co_return fail(manifest.error());
    // Points into manifest->files, so the manifest must stay alive and unchanged until the last
    // use of ota. The first matching name wins.
    const firmware::ManifestFile* ota = nullptr;
    for (const auto& f : manifest->files)
        if (!ota && f.name.ends_with("-ota.zip")) ota = &f;
    if (!ota) co_return fail("This release has no Bluetooth update for this board");
    // The percentage stays at 0 while the total is 0, which avoids a division by zero; 300 of 1200
    // bytes gives 25.
    firmware::FetchProgress progress = [&context](std::uint64_t received, std::uint64_t total) {
        report_progress(context.progress, FlashStage::prepare, "Downloading firmware",
                        total == 0 ? 0.0f : static_cast<float>(received) * 100.0f / static_cast<float>(total));
    };
    auto got = co_await firmware::download_firmware_file(context, version, *ota, std::move(progress));
    if (!got) co_return fail(got.error());
    std::optional<std::string> checksum_only;
    if (firmware::states_no_checksum(*ota)) checksum_only = ota->name;
    co_return Package{std::move(*got), std::move(checksum_only)};
}

struct Found {
    ble::Peripheral device;
    std::string address;
};

// The radio's bootloader among the devices heard advertising since `mark`; none while it has not
// shown up. What BlueZ only remembers from earlier scans may be out of range, so it never counts.
asio::awaitable<Result<std::optional<Found>>> look_once(const ble::Adapter& adapter, std::uint64_t mark,
                                                        const std::optional<std::string>& radio_address) {
    auto listed = co_await adapter.advertising_since(mark);
    if (!listed) co_return fail(listed.error());
    std::vector<Found> candidates;
    for (const auto& p : *listed) {
        // A device whose properties can't be read is passed over, so one bad neighbour doesn't end
        // the search.
        auto props = co_await p.properties();
        if (!props || !looks_like_bootloader(*props)) continue;
        auto address = address_of_device_id(p.id());
        // Someone else's radio in update mode nearby is never written to.
        if (radio_address && !bootloader_of(*radio_address, address)) continue;
        candidates.push_back({p, address});
        // With a known address the first match is enough. The radio's own address and the next one
        // both qualify, so collecting both could trip the check for several candidates below.
        if (radio_address) break;
    }
    if (candidates.empty()) co_return std::optional<Found>{};
    if (candidates.size() > 1)
        co_return fail("More than one radio is in Bluetooth update mode nearby. Connect to yours over Bluetooth "
                       "first, so that Zorvi updates the right one.");
    co_return std::optional<Found>{std::move(candidates.front())};
}

asio::awaitable<void> pause(milliseconds d) { co_await runtime::sleep_for(d); }

}  // namespace

// The options and request are held by value for the coroutine's whole run, but radio is a
// reference and must outlive it.
asio::awaitable<Result<firmware::FlashOutcome>> flash_ble_dfu(BleDfuOptions options, const radio::Radio& radio,
                                                              firmware::FlashRequest request) {
    const auto& progress = options.context.progress;
    if (request.mode == firmware::FlashMode::full) co_return fail("Over Bluetooth, Zorvi can only update (erasing needs USB)");
    report_progress(progress, FlashStage::prepare, "Getting firmware ready", 0.0f);
    auto bytes = co_await package_bytes(options.context, request);
    if (!bytes) co_return fail(bytes.error());
    // Every entry taken out has its CRC checked.
    auto package = read_dfu_package(bytes->bytes);
    // A package that can't be read ends the update here, while the radio is still running its
    // normal firmware.
    if (!package) co_return fail(package.error());
    if (bytes->checksum_only)
        report_progress(progress, FlashStage::prepare, firmware::archive_checksum_only_text(*bytes->checksum_only));

    std::optional<std::string> radio_address;
    if (auto target = radio.target(); target)
        if (const auto* ble_target = std::get_if<radio::BleTarget>(&*target)) {
            // For example, "hci0/dev_C0_FF_EE_00_00_01" gives C0:FF:EE:00:00:01, so a bootloader
            // ending in 01 or 02 is accepted.
            radio_address = address_of_device_id(ble_target->id);
            // Falling back to the raw id keeps radio_address set, so an id without an address
            // never opens the path that accepts any lone bootloader.
            if (radio_address->empty()) radio_address = ble_target->id;
        }
    // The results of the request and the close are discarded: whether the radio really restarted
    // is settled by the scan. Without a session, the radio must already be in its bootloader.
    if (radio.session()) {
        report_progress(progress, FlashStage::bootloader, "Asking the radio to restart into its update mode");
        meshtastic::AdminMessage::PayloadVariant dfu;
        dfu.set_enter_dfu_mode_request(true);
        (void)co_await radio.admin(std::move(dfu));
        co_await radio.close();
        co_await pause(options.restart_pause);
    }

    report_progress(progress, FlashStage::bootloader, "Looking for the radio in update mode");
    AdapterSource source = options.adapter;
    if (!source) source = [] { return ble::bluetooth_adapter(); };
    auto adapter = co_await source();
    if (!adapter) {
        if (adapter.error().message().starts_with("No Bluetooth adapter")) co_return fail("No Bluetooth adapter");
        co_return fail(adapter.error());
    }
    const auto& bt = **adapter;
    // Taken before the scan starts, so that adverts heard from its first moment count as new.
    const auto mark = bt.advert_mark();
    if (auto started = co_await bt.start_scan(); !started) co_return fail(started.error());
    const auto deadline = std::chrono::steady_clock::now() + options.scan_limit;
    std::optional<Found> found;
    // Looks before testing the deadline, so even a zero limit gets one look. The defaults of
    // 60,000 ms and 500 ms allow about 120 looks at most. Each way out of the loop leads to
    // stop_scan.
    for (;;) {
        auto looked = co_await look_once(bt, mark, radio_address);
        if (!looked) {
            (void)co_await bt.stop_scan();
            co_return fail(looked.error());
        }
        if (*looked) {
            found = std::move(**looked);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        co_await pause(options.scan_poll);
    }
    (void)co_await bt.stop_scan();
    if (!found)
        co_return fail("No radio in Bluetooth update mode found. Is it in its bootloader (double-press reset), and in range?");
    if (!radio_address)
        report_progress(progress, FlashStage::bootloader, fmt::format("Found a radio in update mode at {}", found->address));

    dfu_progress(progress, DfuStep::connecting);
    const auto& device = found->device;
    auto connected = co_await device.is_connected();
    // A failed query counts as not connected, so a connection is then attempted.
    if (!connected || !*connected) {
        asio::steady_timer timer(co_await asio::this_coro::executor, options.connect_limit);
        auto connect = device.connect();
        auto expire = timer.async_wait(asio::use_awaitable);
        // Whichever finishes first cancels the other. Index 1 is the timer, and index 0 holds the
        // connection's own status, which may still be an error.
        auto first = co_await (std::move(connect) || std::move(expire));
        if (first.index() == 1) co_return fail("Timed out connecting");
        if (auto& s = std::get<0>(first); !s) co_return fail(s.error());
    }
    auto characteristics = co_await device.discover_services();
    if (!characteristics) co_return fail(characteristics.error());
    std::optional<ble::Characteristic> control;
    std::optional<ble::Characteristic> packet;
    for (const auto& c : *characteristics) {
        if (c.uuid == control_point_uuid) control = c;
        if (c.uuid == packet_uuid) packet = c;
    }
    if (!control || !packet) co_return fail("This device isn't a DFU bootloader");
    // The subscription and the stream both have to be in place before the exchange writes, or the
    // answer to its first request could be missed.
    if (auto s = co_await device.subscribe(*control); !s) co_return fail(s.error());
    auto stream = device.notifications();
    if (!stream) co_return fail(stream.error());

    DfuChannel channel;
    channel.notifications = std::move(*stream);
    // Both writers capture the device and characteristic by value, so they don't refer back to the
    // locals above.
    channel.write_control = [device, c = *control](Bytes v) { return device.write(c, std::move(v)); };
    channel.write_packet = [device, c = *packet](Bytes v) { return device.write_command(c, std::move(v)); };
    auto exchanged = co_await run_dfu_exchange(progress, channel, *package, options.limits);
    // The link is dropped on either outcome, and a failed disconnect never replaces the exchange's
    // own result.
    if (!exchanged) {
        (void)co_await device.disconnect();
        co_return fail(exchanged.error());
    }
    (void)co_await device.disconnect();
    report_progress(progress, FlashStage::reboot, "The radio is restarting with the new firmware");
    firmware::FlashOutcome outcome;
    outcome.note = std::string(kept_note);
    // The note is assigned just above, so it can be dereferenced here. The address is added only
    // when the radio was picked for being alone, so the user can tell which one was changed.
    if (!radio_address) *outcome.note += fmt::format(" The radio updated was the one at {}.", found->address);
    co_return outcome;
}

}  // namespace zorvi::ble_dfu
