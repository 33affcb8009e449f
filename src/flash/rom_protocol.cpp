/*
 * Turns requests into bytes for the ESP32 ROM bootloader and its bytes back into answers, without
 * doing any input or output itself. Outgoing data goes through command_packet() and then
 * slip_encode(); incoming data goes through SlipDecoder and then parse_response(). Only the
 * decoder keeps state between calls, so a packet may arrive in pieces. Constant tables map the
 * value of the chip-detect register to the register layout of a known chip.
 */
#include "flash/rom_protocol.hpp"

#include <array>

#include <fmt/format.h>

namespace zorvi::flash {

std::string command_name(std::uint8_t opcode) {
    switch (opcode) {
        case op::flash_begin: return "FLASH_BEGIN";
        case op::flash_data: return "FLASH_DATA";
        case op::flash_end: return "FLASH_END";
        case op::sync: return "SYNC";
        case op::write_reg: return "WRITE_REG";
        case op::read_reg: return "READ_REG";
        case op::spi_set_params: return "SPI_SET_PARAMS";
        case op::spi_attach: return "SPI_ATTACH";
        case op::change_baudrate: return "CHANGE_BAUDRATE";
        case op::flash_defl_begin: return "FLASH_DEFL_BEGIN";
        case op::flash_defl_data: return "FLASH_DEFL_DATA";
        case op::flash_defl_end: return "FLASH_DEFL_END";
        case op::spi_flash_md5: return "SPI_FLASH_MD5";
        default: return fmt::format("command 0x{:02x}", opcode);
    }
}

// Escaping keeps END out of the body, so the receiver can trust it as a boundary: C0 01 DB is sent
// as C0 DB DC 01 DB DD C0. The leading END closes off any noise that came before.
Bytes slip_encode(std::span<const std::uint8_t> packet) {
    Bytes out;
    out.reserve(packet.size() + 8);
    out.push_back(slip_end);
    for (std::uint8_t b : packet) {
        if (b == slip_end) {
            out.push_back(slip_esc);
            out.push_back(slip_esc_end);
        } else if (b == slip_esc) {
            out.push_back(slip_esc);
            out.push_back(slip_esc_esc);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(slip_end);
    return out;
}

// Works byte by byte, with all state in members, so a packet or even an escape pair may be split
// over two calls.
void SlipDecoder::feed(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        if (b == slip_end) {
            // Two ENDs in a row are a packet boundary, not an empty packet.
            if (in_packet_ && !current_.empty() && !spoiled_ && !escaped_) ready_.push_back(current_);
            // An END closes one packet and opens the next, so neighbours may share a single END.
            // Resetting the flags here keeps a bad escape from spoiling later packets.
            current_.clear();
            in_packet_ = true;
            escaped_ = false;
            spoiled_ = false;
            continue;
        }
        if (!in_packet_) continue;
        // The byte after ESC decides: DC stands for C0 and DD for DB. Anything else marks the
        // packet so that it is dropped at its END.
        if (escaped_) {
            escaped_ = false;
            if (b == slip_esc_end) current_.push_back(slip_end);
            else if (b == slip_esc_esc) current_.push_back(slip_esc);
            else spoiled_ = true;
        } else if (b == slip_esc) {
            escaped_ = true;
        } else {
            current_.push_back(b);
        }
    }
}

// Packets come out in the order they arrived, each one once.
std::optional<Bytes> SlipDecoder::next() {
    if (ready_.empty()) return std::nullopt;
    Bytes first = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return first;
}

// Also forgets being inside a packet, so the rest of a cut-off packet is skipped up to the next
// END.
void SlipDecoder::clear() {
    current_.clear();
    ready_.clear();
    in_packet_ = false;
    escaped_ = false;
    spoiled_ = false;
}

// Empty data gives the seed itself, 0xEF; a single 0x01 gives 0xEE.
std::uint8_t rom_checksum(std::span<const std::uint8_t> data) {
    std::uint8_t sum = 0xEF;
    for (std::uint8_t b : data) sum ^= b;
    return sum;
}

// Lowest byte first: 0x12345678 is appended as 78 56 34 12.
void put_u32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Does not check the range: four bytes must exist from `at` on. parse_response makes sure of this
// by testing for 8 bytes before it reads at 4.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
}

// The length field has 16 bits, so a payload may have at most 65535 bytes. A full data block is 16
// header bytes plus 1024, so 1040, sent as 10 04.
Bytes command_packet(std::uint8_t opcode, std::span<const std::uint8_t> payload, std::uint32_t checksum) {
    Bytes out{0x00, opcode, static_cast<std::uint8_t>(payload.size() & 0xFF),
              static_cast<std::uint8_t>((payload.size() >> 8) & 0xFF)};
    put_u32(out, checksum);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes sync_payload() {
    Bytes p{0x07, 0x07, 0x12, 0x20};
    p.insert(p.end(), 32, 0x55);
    return p;
}

// status_length must be at least 2, since the status and error bytes are both read from the tail.
Result<RomResponse> parse_response(std::span<const std::uint8_t> packet, std::size_t status_length) {
    if (packet.size() < 8 || packet[0] != 0x01)
        return fail("The ESP32 bootloader sent something that is not an answer");
    std::size_t size = packet[2] | (std::size_t(packet[3]) << 8);
    // The announced size must match the packet exactly and hold the tail, or the subtractions
    // below would go out of range. For a 32-character MD5 with a 4-byte tail, size is 36 and data
    // gets 32.
    if (packet.size() != 8 + size || size < status_length)
        return fail(fmt::format("The ESP32 bootloader's answer to {} has the wrong length", command_name(packet[1])));
    RomResponse r;
    r.opcode = packet[1];
    r.value = get_u32(packet, 4);
    auto body = packet.subspan(8);
    r.data.assign(body.begin(), body.end() - static_cast<std::ptrdiff_t>(status_length));
    r.status = body[size - status_length];
    r.error = body[size - status_length + 1];
    return r;
}

// The code is printed as well as the reason, so an error that is not listed can still be
// identified.
std::string status_sentence(std::uint8_t opcode, std::uint8_t error) {
    const char* reason = "an unknown error";
    switch (error) {
        case 0x05: reason = "the request was not valid"; break;
        case 0x06: reason = "it could not carry out the request"; break;
        case 0x07: reason = "the data's checksum did not match"; break;
        case 0x08: reason = "writing the flash failed"; break;
        case 0x09: reason = "reading the flash failed"; break;
        case 0x0A: reason = "the read length was wrong"; break;
        case 0x0B: reason = "the compressed data could not be unpacked"; break;
        default: break;
    }
    return fmt::format("The ESP32 bootloader refused {}: {} (error 0x{:02x})", command_name(opcode), reason, error);
}

namespace {

// The magics table refers to these entries by index, so reordering them means changing the indices
// there too.
constexpr std::array<ChipInfo, 4> chips{{
    {"esp32", false, 0x3FF42000, 0x1C, 0x20, 0x24, 0x28, 0x2C, 0x80},
    {"esp32s2", true, 0x3F402000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58},
    {"esp32s3", true, 0x60002000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58},
    {"esp32c3", true, 0x60002000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58},
}};

struct Magic {
    std::uint32_t value;
    std::size_t chip;
};
// Chip revisions of one family answer with different values.
constexpr std::array<Magic, 7> magics{{
    {0x00F01D83, 0},
    {0x000007C6, 1},
    {0x00000009, 2},
    {0x6921506F, 3},
    {0x1B31506F, 3},
    {0x4881606F, 3},
    {0x4361606F, 3},
}};

}  // namespace

// The pointer leads into a constant table, so it stays valid for the whole run and must not be
// freed. Null means an unknown value.
const ChipInfo* chip_by_magic(std::uint32_t magic) {
    for (const auto& m : magics)
        if (m.value == magic) return &chips[m.chip];
    return nullptr;
}

const ChipInfo* chip_by_name(std::string_view name) {
    for (const auto& c : chips)
        if (c.name == name) return &c;
    return nullptr;
}

// The capacity is the third byte: 0x1640EF gives 0x16, which is 22, so 4 MiB. The limits also turn
// away 0x00 and 0xFF and keep the shift below 32 bits.
std::optional<std::uint32_t> flash_size_from_jedec(std::uint32_t id) {
    std::uint32_t capacity = (id >> 16) & 0xFF;
    // 256 KiB to 128 MiB covers every flash chip sold with these boards.
    if (capacity < 0x12 || capacity > 0x1B) return std::nullopt;
    return 1u << capacity;
}

}  // namespace zorvi::flash
