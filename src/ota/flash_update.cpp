/*
 * Runs a WiFi firmware update from the restart request to the radio's verdict and turns its steps
 * into progress reports. wifi_update reports the first two steps itself; the later ones come from
 * the network exchange through an event sink, and both ways lead to report_wifi_update_step. The
 * exchange starts only after the radio's session has accepted the request and the reboot wait is
 * over.
 */
#include "ota/flash_update.hpp"

#include <algorithm>
#include <type_traits>

namespace zorvi::ota {

using firmware::FlashStage;
using firmware::report_progress;

void report_wifi_update_step(const firmware::ProgressPublisher& progress, const WifiUpdateEvent& step) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // The branches are chosen at compile time, so `e.sent` is compiled for Progress alone.
            // A new event type without a branch would compile and report nothing. For Progress,
            // 512 of 2048 bytes gives 25 percent, and the minimum total of 1 avoids dividing by
            // zero.
            if constexpr (std::is_same_v<E, event::UpdateStarted>)
                report_progress(progress, FlashStage::bootloader, "Asking the radio to restart into its update mode");
            else if constexpr (std::is_same_v<E, event::WaitingForReboot>)
                report_progress(progress, FlashStage::bootloader, "Waiting for it to restart");
            else if constexpr (std::is_same_v<E, event::Erasing>)
                report_progress(progress, FlashStage::write, "The radio is making room for the new firmware", 0.0f);
            else if constexpr (std::is_same_v<E, event::Progress>)
                report_progress(progress, FlashStage::write, "Sending the firmware over WiFi",
                                static_cast<float>(e.sent) * 100.0f /
                                    static_cast<float>(std::max<std::uint64_t>(e.total, 1)));
            else if constexpr (std::is_same_v<E, event::Verifying>)
                report_progress(progress, FlashStage::verify, "The radio is checking the firmware");
        },
        step);
}

asio::awaitable<Status> wifi_update(firmware::ProgressPublisher progress, std::shared_ptr<radio::Session> session,
                                    std::string host, std::vector<std::uint8_t> image, WifiUpdateWaits waits) {
    // Computed once: the restart request and the later announcement to the update service must
    // carry the same digest.
    const auto digest = sha256(image);
    report_wifi_update_step(progress, event::UpdateStarted{});
    meshtastic::AdminMessage::PayloadVariant request;
    request.set_ota_request({.reboot_ota_mode = meshtastic::OTAMode::OTA_WIFI, .ota_hash = {digest.begin(), digest.end()}});
    auto sent = co_await session->admin_request(std::nullopt, std::move(request), false);
    if (!sent) co_return fail(sent.error());
    report_wifi_update_step(progress, event::WaitingForReboot{});
    co_await wait_for(waits, waits.reboot);
    // Capturing by reference works because `progress`, like `image` and `digest`, lives in this
    // coroutine's frame until the awaited attempts finish.
    EventSink events = [&progress](const WifiUpdateEvent& e) { report_wifi_update_step(progress, e); };
    auto updated = co_await wifi_update_attempts(host, image, digest, events, waits);
    co_return updated;
}

}  // namespace zorvi::ota
