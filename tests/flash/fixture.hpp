#pragma once

// What the flashing tests share: the recording stand-in for the control lines, a fake clock, a
// recorder of reports and log records, and a way to run the writer's coroutines.

#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "flash/control_lines.hpp"
#include "flash/esp32_serial.hpp"
#include "logging/log.hpp"
#include "rom_bootloader.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_clock.hpp"
#include "support/run_on_scheduler.hpp"

namespace zorvi::flash::fixture {

// Records every change and pause as text ("DTR 1", "RTS 0", "hold 100") and passes the changes on
// to a simulated chip, when there is one.
class RecordingLines : public ControlLines {
public:
    RecordingLines(sim::RomBootloader* chip, std::shared_ptr<std::vector<std::string>> log)
        : chip_(chip), log_(std::move(log)) {}

    Status set_dtr(bool asserted) override {
        log_->push_back(asserted ? "DTR 1" : "DTR 0");
        if (chip_) chip_->set_dtr(asserted);
        return {};
    }
    Status set_rts(bool asserted) override {
        log_->push_back(asserted ? "RTS 1" : "RTS 0");
        if (chip_) chip_->set_rts(asserted);
        return {};
    }
    void hold(std::chrono::milliseconds d) override {
        log_->push_back("hold " + std::to_string(d.count()));
        if (chip_) chip_->hold();
    }

private:
    sim::RomBootloader* chip_;
    std::shared_ptr<std::vector<std::string>> log_;
};

// Options that connect through the recording lines to `chip`, with short SYNC waits.
inline ConnectOptions lines_to(sim::RomBootloader& chip, std::shared_ptr<std::vector<std::string>> log = nullptr) {
    if (!log) log = std::make_shared<std::vector<std::string>>();
    ConnectOptions o;
    o.lines = [&chip, log](int) { return std::make_unique<RecordingLines>(&chip, log); };
    return o;
}

inline asio::awaitable<void> advance(std::shared_ptr<std::atomic<std::int64_t>> ms, std::chrono::milliseconds d) {
    *ms += d.count();
    co_return;
}

// Time moves only when the code under test sleeps.
struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);

    runtime::WaitClock clock() const {
        auto t = ms;
        return {[t] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(t->load())); },
                [t](std::chrono::milliseconds d) { return advance(t, d); }};
    }
    std::int64_t now_ms() const { return ms->load(); }
};

// Keeps the reports and the log records of one test.
class Recorder {
public:
    Recorder() {
        log::init(log::parse_filter("info"), log::Colour::never,
                  std::make_shared<spdlog::sinks::ostream_sink_mt>(records_));
    }
    ~Recorder() { log::init(log::parse_filter("info"), log::Colour::never); }

    ProgressPublisher publisher(std::function<void(const firmware::FlashProgress&)> also = {}) {
        return [this, also](const firmware::FlashProgress& p) {
            if (also) also(p);
            std::lock_guard lock(mutex_);
            reports_.push_back(p);
        };
    }
    std::vector<firmware::FlashProgress> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::string records() const { return records_.str(); }

private:
    std::ostringstream records_;
    std::mutex mutex_;
    std::vector<firmware::FlashProgress> reports_;
};

// Generous: the manual phase runs many passes on a loaded machine.
template <class T>
T run(asio::awaitable<T> work) {
    return test_support::run_on_scheduler(std::move(work), std::chrono::seconds(240));
}

// The serial port list with the simulated chip's pseudo-terminal as a USB device of its identity.
inline discovery::PortScan scan_of(const sim::RomBootloader& chip) {
    return [&chip] {
        radio::UsbInfo usb{chip.chip().vid, chip.chip().pid, chip.chip().serial, {}, {}, {}};
        std::string port = chip.port();
        return std::vector<discovery::ScannedPort>{{discovery::serial_device_key(usb, port), port, usb,
                                                    discovery::bridge_guess(usb.vid, usb.pid)}};
    };
}

// An application image at the usual offset whose app description carries `version`.
inline FlashImage app_image(const std::string& version, std::size_t size) {
    FlashImage app;
    app.label = "firmware";
    app.offset = 0x10000;
    app.data = sim::app_image_with_version(version, size);
    return app;
}

// The writer's options for the simulated chip, reporting to `r`, with the real connection.
inline Esp32FlashOptions writer_options(Recorder& r, const sim::RomBootloader& chip) {
    Esp32FlashOptions options;
    options.progress = r.publisher();
    options.scan = scan_of(chip);
    return options;
}

inline radio::UsbInfo usb_of(const sim::RomBootloader& chip) {
    return {chip.chip().vid, chip.chip().pid, chip.chip().serial, {}, {}, {}};
}

}  // namespace zorvi::flash::fixture
