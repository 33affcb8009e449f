#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/streambuf.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace zorvi::ota {

inline constexpr std::uint16_t wifi_update_port = 3232;

namespace event {
struct UpdateStarted {};
struct WaitingForReboot {};
struct Erasing {};
struct Progress {
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
};
struct Verifying {};
}  // namespace event

// What a WiFi update reports while it runs.
using WifiUpdateEvent =
    std::variant<event::UpdateStarted, event::WaitingForReboot, event::Erasing, event::Progress, event::Verifying>;
using EventSink = std::function<void(const WifiUpdateEvent&)>;

using Digest = std::array<std::uint8_t, 32>;
Digest sha256(std::span<const std::uint8_t> bytes);
std::string digest_hex(const Digest& digest);

// Refuses what the radio's update service would take and then fail to boot: anything but an
// ESP32 application image, and the full factory image that also holds the bootloader.
Status check_wifi_update_image(std::span<const std::uint8_t> image, std::string_view name);

// A waiting step; tests put a fake clock behind it.
using Sleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// Every wait of an update, so tests can shrink them or record them.
struct WifiUpdateWaits {
    std::chrono::milliseconds reboot{5'000};
    std::chrono::milliseconds between_attempts{2'000};
    std::chrono::milliseconds connect_limit{15'000};
    std::chrono::milliseconds reply_limit{60'000};
    unsigned attempts = 5;
    std::uint16_t port = wifi_update_port;
    // Serves `reboot` and `between_attempts`; a real timer when empty.
    Sleep sleep;
};

asio::awaitable<void> wait_for(const WifiUpdateWaits& waits, std::chrono::milliseconds duration);

// The service's side of the connection, read line by line through a bounded buffer.
struct OtaConnection {
    explicit OtaConnection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    asio::streambuf buffer{8192};
};

// One reply line trimmed at both ends; "The connection closed" at the end of the stream,
// "deadline has elapsed" when no line comes within `limit`.
asio::awaitable<Result<std::string>> ota_read_reply(OtaConnection& connection,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// The error followed by the hint that explains an unreachable service.
Error ota_connect_error(const Error& error);

// One connection: announce, wait for the go-ahead, stream the image, wait for the verdict.
// Errors beginning "The radio" are the service's own answers.
asio::awaitable<Status> wifi_update_attempt(std::string host, std::span<const std::uint8_t> image,
                                            const Digest& digest, const EventSink& events,
                                            const WifiUpdateWaits& waits);

// Up to `waits.attempts` attempts with a pause after each failure; the service's own refusals
// end it at once, anything else after the last attempt comes back with ota_connect_error's hint.
asio::awaitable<Status> wifi_update_attempts(std::string host, std::span<const std::uint8_t> image,
                                             const Digest& digest, const EventSink& events,
                                             const WifiUpdateWaits& waits);

}  // namespace zorvi::ota
