// The simulated bootloader refuses what a real one refuses, so that the flasher's tests mean
// something: bad checksums, sequence numbers and lengths.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include "flash/rom_protocol.hpp"
#include "link/serial_port.hpp"
#include "rom_bootloader.hpp"

namespace zorvi::flash {
namespace {

class RawClient {
public:
    explicit RawClient(const std::string& port) : port_(*link::open_serial_port(port, 115200)) {}

    // The chip's answer to one request; none when it stays silent for a second.
    std::optional<RomResponse> ask(std::uint8_t opcode, const Bytes& payload, std::uint32_t checksum = 0) {
        auto all = answers(opcode, payload, checksum, 1, std::chrono::seconds(1));
        if (all.empty()) return std::nullopt;
        return all.front();
    }

    // Up to `count` answers to one request, as many as came within `limit`.
    std::vector<RomResponse> answers(std::uint8_t opcode, const Bytes& payload, std::uint32_t checksum,
                                     std::size_t count, std::chrono::milliseconds limit) {
        Bytes framed = slip_encode(command_packet(opcode, payload, checksum));
        EXPECT_EQ(::write(port_.fd(), framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
        std::vector<RomResponse> got;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto p = decoder_.next()) {
                auto r = parse_response(*p, 4);
                if (r && r->opcode == opcode) got.push_back(*r);
                if (got.size() == count) return got;
            }
            pollfd p{port_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                std::uint8_t buffer[512];
                ssize_t n = ::read(port_.fd(), buffer, sizeof buffer);
                if (n > 0) decoder_.feed(std::span(buffer, static_cast<std::size_t>(n)));
            }
        }
        return got;
    }

private:
    link::SerialPort port_;
    SlipDecoder decoder_;
};

Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (auto v : values) put_u32(out, v);
    return out;
}

Bytes data_payload(std::uint32_t seq, const Bytes& block, std::optional<std::uint32_t> length = std::nullopt) {
    Bytes p = words({length.value_or(static_cast<std::uint32_t>(block.size())), seq, 0, 0});
    p.insert(p.end(), block.begin(), block.end());
    return p;
}

TEST(RomSimulator, RefusesBrokenRequests) {
    sim::RomBootloader chip({.chip = "esp32", .enter_on_first_sync = true});
    RawClient c(chip.port());
    auto bad_sync = sync_payload();
    bad_sync.back() = 0x54;
    auto answer = c.ask(op::sync, bad_sync);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, 0x05);
    ASSERT_TRUE(c.ask(op::sync, sync_payload()));

    // Flash commands wait for the SPI flash to be attached.
    auto early = c.ask(op::flash_begin, words({4096, 4, 1024, 0}));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->error, 0x06);
    ASSERT_EQ(c.ask(op::spi_attach, Bytes(8, 0))->status, 0);
    // The first chip takes four words, later ones five.
    EXPECT_EQ(c.ask(op::flash_begin, words({4096, 4, 1024, 0, 0}))->error, 0x05);
    ASSERT_EQ(c.ask(op::flash_begin, words({4096, 4, 1024, 0}))->status, 0);

    Bytes block(1024, 0x5A);
    struct Case {
        const char* name;
        Bytes payload;
        std::uint32_t checksum;
        std::uint8_t error;
    };
    const Case cases[] = {
        {"wrong checksum", data_payload(0, block), rom_checksum(block) ^ 1u, 0x07},
        {"sequence skipped", data_payload(1, block), rom_checksum(block), 0x06},
        {"length field wrong", data_payload(0, block, 1000), rom_checksum(block), 0x05},
        {"good", data_payload(0, block), rom_checksum(block), 0x00},
        {"sequence repeated", data_payload(0, block), rom_checksum(block), 0x06},
        {"next in order", data_payload(1, block), rom_checksum(block), 0x00},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = c.ask(op::flash_data, k.payload, k.checksum);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error, k.error);
        EXPECT_EQ(r->status, k.error ? 1 : 0);
    }
    auto flash = chip.flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 2048, [](auto b) { return b == 0x5A; }));
    EXPECT_TRUE(std::all_of(flash.begin() + 2048, flash.begin() + 4096, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(c.ask(0x55, {})->error, 0x05);  // unknown command
}

// Clients read all eight answers of the ROM to a SYNC, and take a value of 0 for a loader of
// their own already running in RAM.
TEST(RomSimulator, AnswersSyncEightTimesWithAValueThatIsNotZero) {
    sim::RomBootloader chip({.chip = "esp32s3", .enter_on_first_sync = true});
    RawClient c(chip.port());
    auto answers = c.answers(op::sync, sync_payload(), 0, 8, std::chrono::seconds(20));
    ASSERT_EQ(answers.size(), 8u);
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 0);
        EXPECT_NE(a.value, 0u);
    }
}

}  // namespace
}  // namespace zorvi::flash
