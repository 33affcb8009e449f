#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zorvi::flash {

// One stretch of flash to write: its address and bytes (a multiple of 4 long).
struct Segment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
};

// Told about each segment as it is written, in this order: init, update (any number of times),
// verifying, finish.
class WriteProgress {
public:
    virtual ~WriteProgress() = default;
    virtual void init(std::uint32_t address, std::size_t total) = 0;
    virtual void update(std::size_t current) = 0;
    virtual void verifying() = 0;
    virtual void finish() = 0;
};

// A chip connected in its ROM bootloader, ready for flashing. Used by one thread at a time.
class Flasher {
public:
    virtual ~Flasher() = default;
    // "esp32", "esp32s3", "esp32c3", ...
    virtual std::string chip_name() const = 0;
    // Sets every byte of the flash to 0xFF; `progress` gets the share done so far (0 to 1).
    virtual Status erase_flash(const std::function<void(float)>& progress) = 0;
    // Writes and checks each segment in order; the first error ends the write.
    virtual Status write_segments(const std::vector<Segment>& segments, WriteProgress& progress) = 0;
    // Restarts the chip into the firmware in its flash.
    virtual Status hard_reset() = 0;
};

}  // namespace zorvi::flash
