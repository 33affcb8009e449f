/*
 * Keeps the state of the position sources behind one mutex and reports changes to a notifier.
 * Workers hand in fixes and errors, which are kept only while their source is on, so set_source_on
 * has to come before a worker's first result. Methods that publish change the state under the
 * lock, release it and then take a fresh snapshot, which lets the notifier call back into this
 * object without deadlock. Stopping a source empties its slot and signals its worker through a
 * stored flag or cancel function.
 */
#include "position/positions.hpp"

#include <cmath>
#include <utility>

namespace zorvi::position {
namespace {

// The enumerators count from 0 in the order of the sources_ array, so the value is the index.
std::size_t slot(PositionSource source) { return static_cast<std::size_t>(source); }

std::int64_t system_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

std::string_view position_source_name(PositionSource source) {
    switch (source) {
    case PositionSource::radio: return "radio";
    case PositionSource::computer: return "computer";
    case PositionSource::usb: return "usb";
    }
    return "radio";
}

std::optional<PositionSource> position_source_from_name(std::string_view name) {
    for (auto source : position_sources)
        if (position_source_name(source) == name) return source;
    return std::nullopt;
}

Positions::Positions(StatusNotifier notifier, std::optional<SessionReceiver> sessions, PositionsOptions options)
    : notifier_(std::move(notifier)), sessions_(std::move(sessions)), options_(std::move(options)) {
    // Filled in once here, because calling an empty std::function throws; now_ms() can then call
    // the clock unchecked.
    if (!options_.clock) options_.clock = system_ms;
    if (!options_.monotonic) options_.monotonic = [] { return std::chrono::steady_clock::now(); };
    // A default SourceStatus names the radio, so each slot has to be given its own source.
    for (auto source : position_sources) sources_[slot(source)].source = source;
}

Positions::~Positions() {
    // Workers hold only weak references; a reader still running is told to end.
    if (usb_stop_) usb_stop_->store(true);
    if (radio_cancel_) radio_cancel_();
}

PositionStatus Positions::snapshot() const {
    PositionStatus status;
    {
        std::lock_guard lock(mutex_);
        status.sources = sources_;
        status.recording = users_;
    }
    // Worked out on the copy, after the lock is released.
    for (const auto& s : status.sources) status.active = status.active || s.on;
    return status;
}

void Positions::publish_position_status() {
    auto status = snapshot();
    if (notifier_) notifier_(status);
}

void Positions::accept_fix(const Fix& fix) {
    {
        std::lock_guard lock(mutex_);
        auto& s = sources_[slot(fix.source)];
        // Written so that a latitude or longitude that is not a number fails too.
        if (!s.on || !(std::fabs(fix.lat) <= 90) || !(std::fabs(fix.lon) <= 180)) return;
        s.fix = fix;
        s.error.reset();
    }
    publish_position_status();
}

void Positions::set_position_error(PositionSource source, std::string error) {
    {
        std::lock_guard lock(mutex_);
        auto& s = sources_[slot(source)];
        if (!s.on) return;
        s.error = std::move(error);
    }
    publish_position_status();
}

void Positions::stop_position_source(PositionSource source) {
    std::function<void()> cancel;
    {
        std::lock_guard lock(mutex_);
        auto& s = sources_[slot(source)];
        // The reset also sets the source back to the default, radio, so the next line has to
        // restore it.
        s = SourceStatus{};
        s.source = source;
        // Taking the function out of the member means a second stop finds nothing to call, and the
        // cancel runs once.
        if (source == PositionSource::radio) cancel = std::exchange(radio_cancel_, nullptr);
        if (source == PositionSource::usb) {
            // The flag is shared, so it stays valid for a reader that still holds it after this
            // reference is dropped.
            if (auto flag = std::exchange(usb_stop_, nullptr)) flag->store(true);
        }
    }
    // The cancel only posts to the task's executor, but it is still kept out of the lock.
    if (cancel) cancel();
}

void Positions::set_position_user(const std::string& label, bool add) {
    {
        std::lock_guard lock(mutex_);
        // Removing first prevents duplicates and moves a repeated label to the end: adding "a" to
        // {a, b} gives {b, a}.
        std::erase(users_, label);
        if (add) users_.push_back(label);
    }
    publish_position_status();
}

bool Positions::computer_source_on() const {
    std::lock_guard lock(mutex_);
    return sources_[slot(PositionSource::computer)].on;
}

void Positions::set_source_on(PositionSource source) {
    std::lock_guard lock(mutex_);
    sources_[slot(source)].on = true;
}

std::optional<Fix> Positions::fix_of(PositionSource source) const {
    std::lock_guard lock(mutex_);
    return sources_[slot(source)].fix;
}

void Positions::set_usb_detail(std::string detail) {
    std::lock_guard lock(mutex_);
    sources_[slot(PositionSource::usb)].detail = std::move(detail);
}

void Positions::set_usb_stop_flag(std::shared_ptr<std::atomic<bool>> flag) {
    std::lock_guard lock(mutex_);
    usb_stop_ = std::move(flag);
}

void Positions::set_radio_task(std::function<void()> cancel) {
    std::function<void()> previous;
    {
        std::lock_guard lock(mutex_);
        // Whatever replaces it, the old function is called below, so passing null also cancels the
        // running task.
        previous = std::exchange(radio_cancel_, std::move(cancel));
    }
    // A task replaced without a stop first must not run on unseen.
    if (previous) previous();
}

std::optional<SessionReceiver> Positions::session_subscription() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

// Needs no lock, since options_ is not changed after construction.
std::int64_t Positions::now_ms() const { return options_.clock(); }

}  // namespace zorvi::position
