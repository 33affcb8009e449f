/*
 * Carries one firmware flash from a JSON request to its outcome, over a serial port, a UF2 drive,
 * WiFi or Bluetooth. start_flash reads the request, takes the busy flag, pauses probing and turns
 * the result into the last progress event. Inside it, run_flash fills in the tools the caller left
 * empty and picks the route by device key. For WiFi and discovered devices, Run holds the state
 * its steps share: the tools, the request and the outcome they fill in. A discovered device goes
 * through prepare, optional backup, write and wait, in that order, because the backup needs the
 * old firmware still running.
 */
#include "flash/flash_task.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "backup/backup_files.hpp"
#include "ble_dfu/flash.hpp"
#include "discovery/serial_scan.hpp"
#include "flash/esp32_serial.hpp"
#include "ota/flash_update.hpp"
#include "ota/wifi_update.hpp"
#include "radio/probe.hpp"
#include "runtime/runtime.hpp"
#include "uf2/drive.hpp"

namespace zorvi::flash {
namespace {

using firmware::FlashStage;
using firmware::report_progress;
using namespace std::chrono_literals;

constexpr const char* gone_text = "That radio is no longer connected. Plug it back in and try again.";
// Starts in lower case and has no full stop because backup() puts it inside the brackets of its
// "Couldn't back up settings (...)" report.
constexpr const char* hardened_backup_text = "in Hardened mode a backup needs a passphrase";
constexpr const char* not_reset_text = "Settings were not reset to factory defaults.";

// The functions the caller left empty, made real.
void fill_defaults(FlashTools& t) {
    // Each default captures copies of the fields it needs, never a reference to `t`, so it stays
    // valid when the tools are moved. The request, however, is passed by reference and must
    // outlive the awaited call.
    if (!t.prepare) {
        t.prepare = [context = t.context](const FlashRequest& request, radio::BoardFamily family) {
            return firmware::open_firmware_source(context, request, family);
        };
    }
    if (!t.probe) {
        t.probe = [](std::string port, std::chrono::milliseconds limit, std::optional<meshtastic::AdminMessage> admin,
                     bool full) { return radio::probe_radio(std::move(port), limit, std::move(admin), full); };
    }
    // Has to come before write_esp32 below, which copies scan_ports as it is at that moment. In
    // the other order the writer would be handed an empty function whenever the caller gave none.
    if (!t.scan_ports) {
        auto discovery = t.discovery;
        t.scan_ports = [discovery] { return discovery ? discovery->scan_serial() : discovery::scan_serial_ports(); };
    }
    if (!t.write_esp32) {
        t.write_esp32 = [progress = t.context.progress, scan = t.scan_ports](
                            std::string port, std::optional<radio::UsbInfo> usb, std::vector<firmware::FlashImage> images,
                            bool full) {
            Esp32FlashOptions options;
            options.progress = progress;
            options.scan = scan;
            return flash_esp32_serial(std::move(options), std::move(port), std::move(usb), std::move(images), full);
        };
    }
    // This default and the bluetooth one dereference `radio`, so a caller who leaves either empty
    // must supply a radio before that route is taken.
    if (!t.open_drive) {
        t.open_drive = [progress = t.context.progress, radio = t.radio, discovery = t.discovery](
                           std::string port, std::optional<radio::UsbInfo> usb) {
            uf2::OpenDriveOptions options;
            options.progress = progress;
            return uf2::open_update_drive(std::move(options), *radio, discovery, std::move(port), std::move(usb));
        };
    }
    if (!t.write_drive) {
        t.write_drive = [progress = t.context.progress](discovery::Uf2Drive drive, firmware::Uf2Image image) {
            uf2::DriveWriteOptions options;
            options.progress = progress;
            return uf2::write_uf2_drive(std::move(options), std::move(drive), std::move(image));
        };
    }
    if (!t.wifi) {
        t.wifi = [progress = t.context.progress](std::shared_ptr<radio::Session> session, std::string host,
                                                  std::vector<std::uint8_t> image) {
            return ota::wifi_update(progress, std::move(session), std::move(host), std::move(image));
        };
    }
    if (!t.bluetooth) {
        t.bluetooth = [context = t.context, radio = t.radio](FlashRequest request) {
            ble_dfu::BleDfuOptions options;
            options.context = context;
            return ble_dfu::flash_ble_dfu(std::move(options), *radio, std::move(request));
        };
    }
    // This lambda is itself a coroutine, and its body reads the captured `dir` through the lambda
    // object. That object lives in the tools held by run_flash's frame, which lasts until the
    // backup has been awaited.
    if (!t.write_backup) {
        t.write_backup = [dir = t.data_dir](radio::RadioState state,
                                            std::string passphrase) -> asio::awaitable<Result<std::filesystem::path>> {
            // The job owns its state and passphrase, so the blocking work holds no reference to
            // this coroutine's parameters.
            auto job = [dir, state = std::move(state), passphrase = std::move(passphrase)] {
                backup::BackupPlace place;
                place.data_dir = dir;
                return backup::write_settings_backup(state, std::nullopt, std::nullopt, passphrase, place);
            };
            auto written = co_await runtime::run_blocking(std::move(job));
            co_return written;
        };
    }
    if (!t.backup_session) {
        t.backup_session = [dir = t.data_dir](std::shared_ptr<radio::Session> session,
                                              std::string passphrase) -> asio::awaitable<Result<std::filesystem::path>> {
            backup::BackupPlace place;
            place.data_dir = dir;
            auto written = co_await backup::backup_radio_settings(std::move(session), passphrase, std::move(place));
            co_return written;
        };
    }
}

// Gives a pointer into `list`, valid only as long as the list is, or null when no device has the
// key. The first match wins.
const discovery::DiscoveredDevice* find_device(const discovery::DeviceList& list, const std::string& key) {
    for (const auto& d : list)
        if (discovery::device_key(d) == key) return &d;
    return nullptr;
}

radio::BoardFamily from_discovery(discovery::BoardFamily f) {
    switch (f) {
        case discovery::BoardFamily::esp32: return radio::BoardFamily::Esp32;
        case discovery::BoardFamily::nrf52: return radio::BoardFamily::Nrf52;
        case discovery::BoardFamily::rp2040: return radio::BoardFamily::Rp2040;
        case discovery::BoardFamily::unknown: break;
    }
    return radio::BoardFamily::Unknown;
}

// Both references point at run_flash's own locals, which outlive each step awaited here. A Run
// serves one flash: `outcome` starts empty and the steps add the backup path, version and note to
// it.
struct Run {
    FlashTools& t;
    const FlashRequest& request;
    FlashOutcome outcome;

    void report(FlashStage stage, std::string message, std::optional<float> percent = std::nullopt) {
        report_progress(t.context.progress, stage, std::move(message), percent);
    }

    // An absent passphrase and an empty one give the same result, and backup() refuses both in
    // hardened mode.
    std::string passphrase() const { return request.backup_passphrase.value_or(""); }

    // A probe of the port for its settings, tried again while another program holds the port.
    asio::awaitable<Result<std::filesystem::path>> backup_by_probe(std::string port) {
        // Only a port in use is worth another try; other opening errors end the loop at once. With
        // backup_retries at 3, attempts 0 to 3 make four probes with three pauses between them,
        // and the fourth failure is returned.
        for (unsigned attempt = 0;; ++attempt) {
            std::optional<meshtastic::AdminMessage> no_admin;
            auto probed = co_await t.probe(port, t.limits.backup_probe, std::move(no_admin), true);
            if (probed) {
                std::string secret = passphrase();
                auto written = co_await t.write_backup(std::move(*probed), std::move(secret));
                co_return written;
            }
            const bool busy = probed.error().kind == link::SerialOpenError::Kind::InUse;
            if (!busy || attempt >= t.limits.backup_retries) co_return fail(link::format_open_error(probed.error()));
            co_await t.clock.sleep(t.limits.backup_retry_pause);
        }
    }

    // Gives no result because a failed backup doesn't stop the flash: the reason is reported and
    // the caller goes on to write. Only a successful backup sets outcome.backup_path.
    asio::awaitable<void> backup(const discovery::SerialDevice& device) {
        report(FlashStage::backup, "Backing up the radio's settings");
        // Starts as the hardened refusal, which stands if the block below is skipped. Otherwise
        // one of the two backup routes overwrites it.
        Result<std::filesystem::path> written = fail(hardened_backup_text);
        if (!t.hardened || !passphrase().empty()) {
            std::shared_ptr<radio::Session> live;
            // The live session is used only if it is on this very port and its snapshot says the
            // configuration is complete. In every other case `live` stays null and the port is
            // probed instead.
            if (t.radio && t.radio->serial_port() == device.port) {
                if (auto session = t.radio->session()) {
                    auto snapshot = co_await (*session)->snapshot();
                    if (snapshot.config_complete) live = *session;
                }
            }
            if (live) {
                std::string secret = passphrase();
                written = co_await t.backup_session(live, std::move(secret));
            } else {
                written = co_await backup_by_probe(device.port);
            }
        }
        if (written) {
            report(FlashStage::backup, fmt::format("Settings saved to {}", written->string()));
            outcome.backup_path = written->string();
        } else {
            report(FlashStage::backup, fmt::format("Couldn't back up settings ({}). Continuing.", written.error().message()));
        }
    }

    // Polls for the radio's port and asks it for its version until `limit` has passed.
    asio::awaitable<std::optional<std::string>> await_radio(std::string port, std::optional<radio::UsbInfo> usb,
                                                            std::chrono::milliseconds limit) {
        // Running out of time is not an error: the result is then empty and the flash still counts
        // as done, only without a verified version.
        report(FlashStage::verify, "Waiting for the radio to start up");
        const auto deadline = t.clock.now() + limit;
        for (;;) {
            const auto now = t.clock.now();
            if (now >= deadline) break;
            // The search gets only the time that remains, so it can't take a full limit of its own
            // in each round. The deadline is checked just here, though, so a round begun in time
            // may finish late: with the defaults, by up to the 2 s pause plus the 8 s probe.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            auto found = co_await discovery::find_port_again(usb, port, left, discovery::PortFilter::not_bootloader,
                                                             t.scan_ports, t.clock);
            // The search was given all the remaining time, so finding nothing ends the wait rather
            // than starting another round.
            if (!found) break;
            // Lets a port that has just appeared settle before it is opened. It also spaces out
            // the rounds, so a probe that fails at once doesn't turn this into a tight loop.
            co_await t.clock.sleep(t.limits.probe_pause);
            std::optional<meshtastic::AdminMessage> no_admin;
            auto probed = co_await t.probe(found->port, t.limits.probe_limit, std::move(no_admin), false);
            // An answer without metadata counts as no answer yet, and the port is looked for again
            // because its name may have changed.
            if (probed && probed->metadata) co_return probed->metadata->firmware_version;
        }
        report(FlashStage::verify, "The radio hasn't answered yet; it may still be starting up.");
        co_return std::nullopt;
    }

    // The radio ports listed now, so that the radio of a drive chosen directly shows as a new one.
    asio::awaitable<std::set<std::string>> radio_ports_now() {
        // Uses the same filter as the search after the copy. With a looser or stricter one there,
        // a port that was present all along could pass for the new radio.
        auto listed = co_await runtime::run_blocking([scan = t.scan_ports] { return scan(); });
        std::set<std::string> keys;
        for (const auto& p : listed)
            if (discovery::passes(p, discovery::PortFilter::likely_radio_not_bootloader)) keys.insert(p.key);
        co_return keys;
    }

    // `known_before` set: the drive was chosen directly, and the radio is the first radio port that
    // was not there before the copy; otherwise it is the chosen port again.
    asio::awaitable<void> after_uf2_copy(std::optional<radio::UsbInfo> usb, std::string port,
                                         std::optional<std::set<std::string>> known_before) {
        const bool full = request.mode == firmware::FlashMode::full;
        constexpr auto filter = discovery::PortFilter::likely_radio_not_bootloader;
        std::optional<discovery::ScannedPort> found;
        if (known_before)
            found = co_await discovery::find_new_port(std::move(*known_before), t.limits.uf2_search, filter,
                                                      t.scan_ports, t.clock);
        else
            found = co_await discovery::find_port_again(usb, port, t.limits.uf2_search, filter, t.scan_ports, t.clock);
        // The copy itself has succeeded by now, so a missing radio leaves a note instead of
        // failing the flash.
        if (!found) {
            std::string note = "The radio didn't reappear over USB yet. If its screen shows it booting, it's fine.";
            if (full) note += fmt::format(" {}", not_reset_text);
            outcome.note = note;
            co_return;
        }
        // Works with the port and USB ids just found, not the parameters, which are empty when the
        // drive was chosen directly.
        outcome.verified_version = co_await await_radio(found->port, found->usb, t.limits.uf2_wait);
        if (!full) co_return;
        // The reset request goes out only to a radio that has answered since the copy. Without a
        // version the old settings stay, and the note says so.
        if (!outcome.verified_version) {
            outcome.note = fmt::format("{} The radio didn't answer after the copy.", not_reset_text);
            co_return;
        }
        report(FlashStage::verify, "Erasing old settings (factory reset)");
        meshtastic::AdminMessage admin;
        admin.payload_variant.set_factory_reset_device(1);
        auto probed = co_await t.probe(found->port, t.limits.probe_limit, std::move(admin), true);
        if (!probed) {
            outcome.note = fmt::format("Couldn't factory-reset afterwards: {}", link::format_open_error(probed.error()));
        } else if (probed->my_info) {
            // The probe hands the request over once the radio has said who it is, whether or not the
            // rest of its configuration came within the time limit.
            outcome.note = "Settings were reset to factory defaults.";
        } else {
            outcome.note = fmt::format("{} The radio didn't say who it is, so the request wasn't sent.",
                                       not_reset_text);
        }
    }

    asio::awaitable<Result<FlashOutcome>> wifi() {
        // All the refusals that need no firmware come first, so nothing is prepared for an update
        // that can't be sent.
        if (!t.radio) co_return fail("Connect to the radio over the network first");
        auto session = t.radio->session();
        if (!session) co_return fail("Connect to the radio over the network first");
        auto host = (*session)->tcp_host();
        if (!host) co_return fail("Updating over WiFi needs a network connection to the radio");
        if (request.mode == firmware::FlashMode::full) co_return fail("Over WiFi, Zorvi can only update (erasing needs USB)");
        report(FlashStage::prepare, "Getting firmware ready", 0.0f);
        auto prepared = co_await t.prepare(request, radio::BoardFamily::Esp32);
        if (!prepared) co_return fail(prepared.error());
        auto* images = std::get_if<std::vector<firmware::FlashImage>>(&*prepared);
        if (!images) co_return fail("Only ESP32 radios update over WiFi");
        const firmware::FlashImage* app = nullptr;
        // The first image in list order at either offset is taken. With images at 0x8000 and
        // 0x10000, the loop skips the first and sends the second.
        for (const auto& image : *images)
            if (image.offset == 0x0 || image.offset == 0x10000) {
                app = &image;
                break;
            }
        if (!app) co_return fail("This firmware has no app image to send");
        if (auto ok = ota::check_wifi_update_image(app->data, app->file.name); !ok) co_return fail(ok.error());
        std::vector<std::uint8_t> bytes = app->data;
        auto sent = co_await t.wifi(*session, *host, std::move(bytes));
        if (!sent) co_return fail(sent.error());
        report(FlashStage::reboot,
               "The radio is restarting with the new firmware. Zorvi connects to it again by itself.");
        // verified_version stays empty on this route, so start_flash ends with the "rebooting"
        // message rather than a version.
        outcome.note = "Your settings, channels and keys are kept.";
        co_return outcome;
    }

    asio::awaitable<Result<FlashOutcome>> device() {
        const auto list = t.discovery ? t.discovery->devices() : discovery::DeviceList{};
        const auto* found = find_device(list, request.device_key);
        if (!found) co_return fail(gone_text);
        // `serial` and `drive` below point into this copy, which lasts for the whole coroutine;
        // exactly one of them is expected to be set.
        const discovery::DiscoveredDevice device = *found;
        report(FlashStage::prepare, "Getting firmware ready", 0.0f);
        auto prepared = co_await t.prepare(request, family_for(request.architecture, &device));
        if (!prepared) co_return fail(prepared.error());

        const auto* serial = std::get_if<discovery::SerialDevice>(&device);
        const auto* drive = std::get_if<discovery::Uf2Drive>(&device);
        // Must run before the session is closed and the port claimed below, since it may read the
        // settings through that session. A drive chosen directly has no port to ask, so the backup
        // wish is passed over.
        if (request.backup && serial) co_await backup(*serial);

        const bool full = request.mode == firmware::FlashMode::full;
        // The kind of firmware prepared decides the writer, not the kind of device.
        if (auto* images = std::get_if<std::vector<firmware::FlashImage>>(&*prepared)) {
            if (drive)
                co_return fail(
                    "That's a UF2 drive, but this firmware is for an ESP32. Pick the radio's USB port instead.");
            // The ESP32 writer opens the port exclusively, so a session of ours on it has to let
            // go first.
            if (t.radio && t.radio->serial_port() == serial->port) co_await t.radio->close();
            if (t.discovery) t.discovery->claim_port(serial->port);
            std::string port = serial->port;
            std::optional<radio::UsbInfo> usb = serial->usb;
            auto written = co_await t.write_esp32(std::move(port), std::move(usb), std::move(*images), full);
            if (t.discovery) {
                // The radio may come back under another name, so both the claimed port and the one
                // the writer returned are released. After a failure the second call just repeats
                // the first name. Both happen before await_radio probes the port.
                t.discovery->release_port(serial->port);
                t.discovery->release_port(written ? *written : serial->port);
            }
            if (!written) co_return fail(written.error());
            outcome.verified_version = co_await await_radio(*written, serial->usb, t.limits.esp32_wait);
            co_return outcome;
        }

        auto& image = std::get<firmware::Uf2Image>(*prepared);
        if (serial) {
            // Copies are moved into the tool because serial's own port and ids are needed again
            // for the search after the copy.
            std::string port = serial->port;
            std::optional<radio::UsbInfo> usb = serial->usb;
            auto opened = co_await t.open_drive(std::move(port), std::move(usb));
            if (!opened) co_return fail(opened.error());
            auto copied = co_await t.write_drive(std::move(*opened), std::move(image));
            if (!copied) co_return fail(copied.error());
            co_await after_uf2_copy(serial->usb, serial->port, std::nullopt);
        } else {
            // Has to be taken before the copy: a radio that restarted quickly would otherwise be
            // listed as already known and never be found as new.
            auto before = co_await radio_ports_now();
            auto copied = co_await t.write_drive(*drive, std::move(image));
            if (!copied) co_return fail(copied.error());
            // A drive chosen directly gives the search no identity to match.
            std::optional<radio::UsbInfo> no_usb;
            std::string no_port;
            co_await after_uf2_copy(std::move(no_usb), std::move(no_port), std::move(before));
        }
        co_return outcome;
    }
};

}  // namespace

radio::BoardFamily family_for(const std::optional<std::string>& architecture,
                              const discovery::DiscoveredDevice* device) {
    // A given architecture settles the matter, even when it is not recognised: "esp32-s3" gives
    // Esp32, "rp2350" gives Rp2040, and an unfamiliar name gives Unknown without falling back to
    // the device's guess.
    if (architecture) {
        const std::string_view a = *architecture;
        if (a.starts_with("esp32")) return radio::BoardFamily::Esp32;
        if (a.starts_with("nrf52")) return radio::BoardFamily::Nrf52;
        if (a.starts_with("rp2")) return radio::BoardFamily::Rp2040;
        return radio::BoardFamily::Unknown;
    }
    if (!device) return radio::BoardFamily::Unknown;
    if (const auto* serial = std::get_if<discovery::SerialDevice>(device))
        return serial->guess ? from_discovery(serial->guess->family) : radio::BoardFamily::Unknown;
    return from_discovery(std::get<discovery::Uf2Drive>(*device).family);
}

asio::awaitable<Result<FlashOutcome>> run_flash(FlashTools tools, FlashRequest request) {
    fill_defaults(tools);
    // "bluetooth" and "wifi" are reserved keys that name a route; any other key is looked up among
    // the discovered devices.
    if (request.device_key == "bluetooth") {
        auto done = co_await tools.bluetooth(std::move(request));
        co_return done;
    }
    Run run{tools, request, {}};
    if (request.device_key == "wifi") {
        auto done = co_await run.wifi();
        co_return done;
    }
    auto done = co_await run.device();
    co_return done;
}

asio::awaitable<Result<FlashOutcome>> start_flash(std::atomic<bool>& busy, FlashTools tools, nlohmann::json req) {
    auto request = firmware::read_flash_request(req);
    if (!request) co_return fail(request.error());
    // The exchange tests and sets the flag in one step, so two simultaneous calls can't both pass.
    // The loser returns without clearing it, because the flag belongs to the running flash.
    if (busy.exchange(true)) co_return fail("A flash is already running");
    // Copied out first because `tools` is moved into run_flash, while both are still needed after
    // it ends.
    auto discovery = tools.discovery;
    auto progress = tools.context.progress;
    if (discovery) discovery->pause_probing(true);
    Result<FlashOutcome> done = fail("The flash ended without an answer");
    try {
        done = co_await run_flash(std::move(tools), std::move(*request));
    } catch (const std::exception& e) {
        // The flag and probing must come back whatever a writer does.
        done = fail(fmt::format("Flashing stopped: {}", e.what()));
    }
    if (discovery) discovery->pause_probing(false);
    if (!done) {
        report_progress(progress, FlashStage::error, done.error().message());
    } else if (done->verified_version) {
        report_progress(progress, FlashStage::done, fmt::format("Done. The radio is running {}.", *done->verified_version),
                        100.0f);
    } else {
        report_progress(progress, FlashStage::done, "Done. The radio is rebooting with the new firmware.", 100.0f);
    }
    // Cleared last, so no new flash can start and send its events before this one's final event is
    // out.
    busy = false;
    co_return done;
}

std::atomic<bool>& flash_busy() {
    static std::atomic<bool> busy{false};
    return busy;
}

}  // namespace zorvi::flash
