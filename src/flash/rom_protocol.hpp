#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// The ESP32-family ROM serial bootloader's wire format: SLIP-framed request and response packets.
namespace zorvi::flash {

using Bytes = std::vector<std::uint8_t>;

namespace op {
inline constexpr std::uint8_t flash_begin = 0x02;
inline constexpr std::uint8_t flash_data = 0x03;
inline constexpr std::uint8_t flash_end = 0x04;
inline constexpr std::uint8_t sync = 0x08;
inline constexpr std::uint8_t write_reg = 0x09;
inline constexpr std::uint8_t read_reg = 0x0A;
inline constexpr std::uint8_t spi_set_params = 0x0B;
inline constexpr std::uint8_t spi_attach = 0x0D;
inline constexpr std::uint8_t change_baudrate = 0x0F;
inline constexpr std::uint8_t flash_defl_begin = 0x10;
inline constexpr std::uint8_t flash_defl_data = 0x11;
inline constexpr std::uint8_t flash_defl_end = 0x12;
inline constexpr std::uint8_t spi_flash_md5 = 0x13;
}  // namespace op

// "FLASH_DATA" and so on; "command 0x.." for others.
std::string command_name(std::uint8_t opcode);

inline constexpr std::uint8_t slip_end = 0xC0;
inline constexpr std::uint8_t slip_esc = 0xDB;
inline constexpr std::uint8_t slip_esc_end = 0xDC;
inline constexpr std::uint8_t slip_esc_esc = 0xDD;

// One packet between two END bytes, with END and ESC escaped.
Bytes slip_encode(std::span<const std::uint8_t> packet);

// Collects packets from a byte stream. Bytes before the first END are line noise (boot text) and
// are dropped; a bad escape spoils only the packet it is in.
class SlipDecoder {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // The oldest complete packet, if any.
    std::optional<Bytes> next();
    void clear();

private:
    Bytes current_;
    std::vector<Bytes> ready_;
    bool in_packet_ = false;
    bool escaped_ = false;
    bool spoiled_ = false;
};

// XOR of every byte, seeded with 0xEF: the checksum of the data-carrying commands.
std::uint8_t rom_checksum(std::span<const std::uint8_t> data);

// A request packet before framing: direction 0, opcode, payload length, checksum word, payload.
Bytes command_packet(std::uint8_t opcode, std::span<const std::uint8_t> payload, std::uint32_t checksum = 0);

// The payload of SYNC: 07 07 12 20 and 32 times 0x55.
Bytes sync_payload();

void put_u32(Bytes& out, std::uint32_t value);
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at);

// A decoded response. `data` excludes the status tail.
struct RomResponse {
    std::uint8_t opcode = 0;
    std::uint32_t value = 0;
    Bytes data;
    std::uint8_t status = 0;  // 0 success, else failure
    std::uint8_t error = 0;

    friend bool operator==(const RomResponse&, const RomResponse&) = default;
};

// Reads one unframed response packet whose status tail is `status_length` bytes (4 for the
// ESP32-family ROMs, 2 for the smaller ROMs and loaders); an error for anything that is not one.
Result<RomResponse> parse_response(std::span<const std::uint8_t> packet, std::size_t status_length);

// The sentence for a response whose status says failure.
std::string status_sentence(std::uint8_t opcode, std::uint8_t error);

// The chips told apart by the ROM's chip-detect register and what the client needs of each.
struct ChipInfo {
    std::string_view name;  // lower case, as shown to the user
    // FLASH_BEGIN carries a fifth word (encrypted write: 0) on every chip after the first.
    bool begin_has_encrypted_word;
    // The SPI flash controller's registers, used to read the flash chip's JEDEC id.
    std::uint32_t spi_base;
    std::uint32_t usr_offset, usr1_offset, usr2_offset, mosi_dlen_offset, miso_dlen_offset, w0_offset;
};

inline constexpr std::uint32_t chip_detect_register = 0x40001000;

// The chip with this chip-detect value; none for chips this client does not write.
const ChipInfo* chip_by_magic(std::uint32_t magic);
// The chip with this name; none when unknown.
const ChipInfo* chip_by_name(std::string_view name);

// The flash size behind a JEDEC id read little-endian from W0 (maker, type, capacity): 2^capacity
// bytes; none for a capacity byte that makes no sense.
std::optional<std::uint32_t> flash_size_from_jedec(std::uint32_t id);

inline constexpr std::uint32_t spi_cmd_usr = 1u << 18;
inline constexpr std::uint32_t spi_usr_command = 1u << 31;
inline constexpr std::uint32_t spi_usr_miso = 1u << 28;
inline constexpr std::uint8_t spi_read_jedec_id = 0x9F;

// The ROM writes flash in blocks of this size.
inline constexpr std::uint32_t rom_block_size = 0x400;
inline constexpr std::uint32_t flash_sector_size = 0x1000;

}  // namespace zorvi::flash
