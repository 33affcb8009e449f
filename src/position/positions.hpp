#pragma once

// The position sources (the connected radio, the computer, a USB GPS): per source whether it is
// on, its last fix, its last error and a detail line; the features recording positions; and the
// status published on every change. Fixes stay in memory: nothing here sends them anywhere.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "radio/radio.hpp"

namespace zorvi::position {

enum class PositionSource { radio, computer, usb };
inline constexpr std::array<PositionSource, 3> position_sources{PositionSource::radio, PositionSource::computer,
                                                                PositionSource::usb};

// "radio", "computer" or "usb".
std::string_view position_source_name(PositionSource source);
// The source a text names exactly; none for any other text.
std::optional<PositionSource> position_source_from_name(std::string_view name);

struct Fix {
    std::int64_t time = 0;  // Unix ms, the computer's clock
    double lat = 0;
    double lon = 0;
    std::optional<double> alt;
    std::optional<double> accuracy;  // metres
    std::optional<std::uint32_t> sats;
    std::optional<std::string> kind;  // "gps" or "fixed"; none for the computer
    PositionSource source = PositionSource::radio;

    friend bool operator==(const Fix&, const Fix&) = default;
};

struct SourceStatus {
    PositionSource source = PositionSource::radio;
    bool on = false;
    std::optional<Fix> fix;
    std::optional<std::string> error;
    std::optional<std::string> detail;

    friend bool operator==(const SourceStatus&, const SourceStatus&) = default;
};

struct PositionStatus {
    std::array<SourceStatus, 3> sources;  // radio, computer, usb
    bool active = false;                  // a source is on, fix or not
    std::vector<std::string> recording;

    const SourceStatus& of(PositionSource source) const { return sources[static_cast<std::size_t>(source)]; }
};

// Time limits of the workers, so tests can shrink them; clocks, so tests can move them.
struct PositionsOptions {
    // Unix ms; the system clock (0 before 1970) when empty.
    std::function<std::int64_t()> clock;
    // Monotonic time for the USB GPS reader's three-second search; steady_clock when empty.
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::chrono::milliseconds radio_answer_limit{10'000};
    std::chrono::milliseconds radio_ask_every{60'000};
    std::chrono::milliseconds usb_read_timeout{500};
    std::chrono::milliseconds usb_silence_limit{3'000};
    std::chrono::milliseconds usb_retry_after{3'000};
};

using SessionReceiver = radio::Radio::SessionWatch::Receiver;

class Positions {
public:
    using StatusNotifier = std::function<void(const PositionStatus& status)>;

    explicit Positions(StatusNotifier notifier = {}, std::optional<SessionReceiver> sessions = std::nullopt,
                       PositionsOptions options = {});
    Positions(const Positions&) = delete;
    Positions& operator=(const Positions&) = delete;
    ~Positions();

    // A copy taken under the lock.
    PositionStatus snapshot() const;
    // The snapshot to the notifier, called after the lock is released.
    void publish_position_status();

    // Keeps a fix whose source is on and whose coordinates are within ±90/±180 (clearing the
    // source's error), then publishes; anything else is dropped silently.
    void accept_fix(const Fix& fix);
    // Keeps the text while the source is on (its fix and detail stay), then publishes.
    void set_position_error(PositionSource source, std::string error);
    // Off, slot emptied, its worker told to stop. Does not publish.
    void stop_position_source(PositionSource source);
    // The label listed once at the end (add) or not at all; always publishes.
    void set_position_user(const std::string& label, bool add);
    bool computer_source_on() const;

    // Used by the commands and the workers.
    void set_source_on(PositionSource source);
    std::optional<Fix> fix_of(PositionSource source) const;
    // The usb detail, written under the lock; the caller publishes.
    void set_usb_detail(std::string detail);
    // Stores the running reader's stop flag, replacing (not raising) the previous one.
    void set_usb_stop_flag(std::shared_ptr<std::atomic<bool>> flag);
    // Stores how to cancel the running radio task; null clears it.
    void set_radio_task(std::function<void()> cancel);
    // A copy of the subscription to the radio's current session; none when the service has none.
    std::optional<SessionReceiver> session_subscription() const;

    std::int64_t now_ms() const;
    const PositionsOptions& options() const noexcept { return options_; }

private:
    StatusNotifier notifier_;
    std::optional<SessionReceiver> sessions_;
    PositionsOptions options_;
    mutable std::mutex mutex_;
    std::array<SourceStatus, 3> sources_;
    std::vector<std::string> users_;
    std::shared_ptr<std::atomic<bool>> usb_stop_;
    std::function<void()> radio_cancel_;
};

}  // namespace zorvi::position
