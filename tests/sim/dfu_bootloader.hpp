#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A stand-in for an nRF52 legacy DFU bootloader: takes control point and packet writes, keeps
// its own state (idle, sizes, init packet, image, validated, activated) and answers on the
// control point as a notification. Faults make it answer wrongly, stay silent or hang up.
namespace zorvi::sim {

struct DfuBootloaderSetup {
    // The status each request is answered with; 1 (success) when not listed.
    std::map<std::uint8_t, std::uint8_t> status;
    // Answers this request as if it were another one.
    std::optional<std::uint8_t> wrong_opcode_for;
    // Answers this request with two bytes, no status.
    std::optional<std::uint8_t> two_bytes_for;
    // Never answers this request (0x11: never confirms packets).
    std::optional<std::uint8_t> silent_for;
    // Hangs up instead of answering this request (0x11: instead of the first confirmation).
    std::optional<std::uint8_t> close_at;
    // Sends 10 03 01 right after this image packet, before its confirmation.
    std::optional<unsigned> stray_after_packet;
    // Packet writes longer than this are refused.
    std::size_t max_write = 20;
};

class DfuBootloader {
public:
    // `notify` gets each control point notification; `hang_up` ends the connection.
    DfuBootloader(DfuBootloaderSetup setup, std::function<void(std::vector<std::uint8_t>)> notify,
                  std::function<void()> hang_up);

    // Empty when taken; otherwise the error text the write is refused with.
    std::optional<std::string> control(const std::vector<std::uint8_t>& value);
    std::optional<std::string> packet(const std::vector<std::uint8_t>& value);

    struct Seen {
        std::vector<std::vector<std::uint8_t>> control;
        std::vector<std::size_t> packet_sizes;
        std::vector<std::uint8_t> init;
        std::vector<std::uint8_t> image;
        std::uint32_t announced_size = 0;
        std::vector<unsigned> confirmed_after;  // image packet counts at each confirmation
        bool validated = false;
        bool activated = false;
    };
    Seen seen() const;

private:
    enum class State { idle, sizes, init, ready, image, received };
    void answer(std::uint8_t request);

    DfuBootloaderSetup setup_;
    std::function<void(std::vector<std::uint8_t>)> notify_;
    std::function<void()> hang_up_;
    mutable std::mutex mutex_;
    State state_ = State::idle;
    unsigned every_ = 0;
    unsigned packets_ = 0;
    Seen seen_;
};

}  // namespace zorvi::sim
