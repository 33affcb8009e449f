/*
 * Plays the device side of a firmware transfer as a state machine fed by two kinds of write.
 * control() takes requests that mostly move the state, and packet() takes data whose meaning
 * depends on the state reached: sizes, init data or image. Answers leave through the notify
 * callback from inside the write, while the mutex is still held. What arrives is recorded along
 * the way, and seen() hands out a copy.
 */
#include "dfu_bootloader.hpp"

namespace zorvi::sim {

DfuBootloader::DfuBootloader(DfuBootloaderSetup setup, std::function<void(std::vector<std::uint8_t>)> notify,
                             std::function<void()> hang_up)
    : setup_(std::move(setup)), notify_(std::move(notify)), hang_up_(std::move(hang_up)) {}

// With the lock held; the callbacks must not call back in.
void DfuBootloader::answer(std::uint8_t request) {
    if (setup_.silent_for == request) return;
    if (setup_.close_at == request) return hang_up_();
    if (setup_.two_bytes_for == request) return notify_({0x10, request});
    // With wrong_opcode_for set to 3, request 3 is answered as 10 04 01.
    const std::uint8_t said = setup_.wrong_opcode_for == request ? static_cast<std::uint8_t>(request + 1) : request;
    auto it = setup_.status.find(request);
    notify_({0x10, said, it == setup_.status.end() ? std::uint8_t{1} : it->second});
}

std::optional<std::string> DfuBootloader::control(const std::vector<std::uint8_t>& value) {
    std::lock_guard lock(mutex_);
    seen_.control.push_back(value);
    if (value.empty()) return "Invalid length";
    switch (value[0]) {
    case 0x01:
        state_ = State::sizes;
        break;
    case 0x02:
        // 02 00 opens the init data and 02 01 closes it; only the closing one is answered.
        if (value.size() > 1 && value[1] == 0x00) state_ = State::init;
        else if (value.size() > 1 && value[1] == 0x01) {
            state_ = State::ready;
            answer(0x02);
        }
        break;
    case 0x08:
        // Little-endian count: 08 0A 00 asks for a confirmation after every 10 packets. A shorter
        // request turns confirmations off.
        every_ = value.size() >= 3 ? static_cast<unsigned>(value[1] | value[2] << 8) : 0;
        break;
    case 0x03:
        state_ = State::image;
        packets_ = 0;
        // With a size of zero no packet has to follow, so the completion answer is sent here.
        if (seen_.announced_size == 0) {
            state_ = State::received;
            answer(0x03);
        }
        break;
    case 0x04:
        seen_.validated = true;
        answer(0x04);
        break;
    case 0x05:
        seen_.activated = true;
        hang_up_();
        break;
    default:
        break;
    }
    return std::nullopt;
}

std::optional<std::string> DfuBootloader::packet(const std::vector<std::uint8_t>& value) {
    std::lock_guard lock(mutex_);
    seen_.packet_sizes.push_back(value.size());
    if (value.size() > setup_.max_write) return "Invalid Length";
    switch (state_) {
    case State::sizes:
        // The image size is the last four bytes, lowest first. A packet of another length leaves
        // the size as it was but is answered all the same.
        if (value.size() == 12)
            seen_.announced_size = static_cast<std::uint32_t>(value[8] | value[9] << 8 | value[10] << 16 |
                                                              static_cast<std::uint32_t>(value[11]) << 24);
        state_ = State::idle;
        answer(0x01);
        break;
    case State::init:
        seen_.init.insert(seen_.init.end(), value.begin(), value.end());
        break;
    case State::image:
        seen_.image.insert(seen_.image.end(), value.begin(), value.end());
        ++packets_;
        if (setup_.stray_after_packet == packets_) notify_({0x10, 0x03, 0x01});
        // Completion takes the place of a confirmation. For 45 bytes in packets of 20 with every_
        // at 2, packet 2 confirms 40 bytes and packet 3 sends 10 03 01.
        if (seen_.image.size() >= seen_.announced_size) {
            state_ = State::received;
            answer(0x03);
        } else if (every_ && packets_ % every_ == 0) {
            if (setup_.silent_for == 0x11) break;
            if (setup_.close_at == 0x11) {
                hang_up_();
                break;
            }
            seen_.confirmed_after.push_back(packets_);
            const auto n = static_cast<std::uint32_t>(seen_.image.size());
            notify_({0x11, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                     static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
        }
        break;
    default:
        break;
    }
    return std::nullopt;
}

DfuBootloader::Seen DfuBootloader::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

}  // namespace zorvi::sim
