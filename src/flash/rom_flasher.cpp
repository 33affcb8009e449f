/*
 * Writes firmware to an ESP32-family chip by talking to its serial ROM bootloader one request at a
 * time. connect() builds the object in a fixed order: reset, sync, chip detection, flash attach,
 * optional rate change, flash size, flash parameters; later steps use the chip and size found by
 * earlier ones. Nearly every request goes through command(), which frames it with send() and
 * collects the answer through read_packet() and the shared SLIP decoder. write_segments() then
 * erases, sends and checks each segment by MD5 before it moves on to the next.
 */
#include "flash/rom_flasher.hpp"

#include <glib.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace zorvi::flash {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// With the default 30 s per MiB, one step may take 7.5 s, and a 4 MiB flash reports progress 16
// times.
constexpr std::uint32_t erase_step = 256 * 1024;

// Gives poll() at most one second and never a negative value, which poll() would take as "wait
// forever". Callers loop and test the deadline themselves, so 2500 ms left becomes waits of about
// 1000, 1000 and 500 ms.
int poll_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// The text belongs to the checksum object, so it is copied before the free. GLib gives lower-case
// digits, which check_md5 relies on when it compares.
std::string md5_hex(std::span<const std::uint8_t> data) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_MD5);
    g_checksum_update(sum, data.data(), static_cast<gssize>(data.size()));
    std::string out = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return out;
}

// B0 marks a rate with no match here. To termios B0 means hang up, so change_baud tests for it
// before it touches the port.
speed_t speed_of(std::uint32_t baud) {
    switch (baud) {
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 921600: return B921600;
        default: return B0;
    }
}

// Rounds up: 1025 bytes need 2 blocks, 1024 need 1 and 0 need none.
std::uint32_t blocks_for(std::size_t bytes) {
    return static_cast<std::uint32_t>((bytes + rom_block_size - 1) / rom_block_size);
}

}  // namespace

// reset_ is worked out from connection_ and not from the parameter, which has been moved from by
// then. That depends on connection_ being declared before reset_ in the class.
RomFlasher::RomFlasher(RomConnection connection, RomOptions options)
    : connection_(std::move(connection)),
      options_(options),
      reset_(reset_kind(connection_.usb.vid, connection_.usb.pid)) {}

// Any failure returns early, and the unique_ptr then destroys the half-prepared flasher together
// with the connection it owns.
Result<std::unique_ptr<RomFlasher>> RomFlasher::connect(RomConnection connection, std::optional<std::uint32_t> baud,
                                                        RomOptions options) {
    std::unique_ptr<RomFlasher> f(new RomFlasher(std::move(connection), options));
    // With no_reset the chip must already be in its bootloader. The lines are still needed later,
    // by change_baud and hard_reset.
    if (!f->connection_.no_reset) {
        if (auto reset = reset_into_bootloader(*f->connection_.lines, f->reset_); !reset)
            return fail(Error(fmt::format("Couldn't reset the radio into download mode: {}", reset.error().message()),
                              reset.error()));
    }
    if (auto s = f->synchronise(); !s) return fail(s.error());
    if (auto s = f->detect_chip(); !s) return fail(s.error());
    // The attach has to come before detect_flash_size, which talks to the flash chip over the SPI
    // bus.
    Bytes attach(8, 0x00);
    if (auto r = f->command(op::spi_attach, attach, 0, options.command_wait); !r) return fail(r.error());
    // The port is opened at 115200, so asking for that rate needs no exchange.
    if (baud && *baud != 115200) {
        if (auto s = f->change_baud(*baud); !s) return fail(s.error());
    }
    if (auto s = f->detect_flash_size(); !s) return fail(s.error());
    Bytes params;
    // The second word is the size just detected, so this command cannot move ahead of
    // detect_flash_size.
    for (std::uint32_t v : {0u, f->flash_size_, 64u * 1024, flash_sector_size, 256u, 0xFFFFu}) put_u32(params, v);
    if (auto r = f->command(op::spi_set_params, params, 0, options.command_wait); !r) return fail(r.error());
    log::debug(log::flash, "connected to {} with {} MiB of flash", f->chip_name(), f->flash_size_ >> 20);
    return f;
}

std::string RomFlasher::chip_name() const { return chip_ ? std::string(chip_->name) : std::string(); }

// Writes the whole frame or fails. The port may take only part of it at a time, so `done` keeps
// the position, and one deadline covers the entire frame.
Status RomFlasher::send(const Bytes& packet) {
    Bytes framed = slip_encode(packet);
    int fd = connection_.port.fd();
    auto deadline = Clock::now() + options_.command_wait;
    std::size_t done = 0;
    while (done < framed.size()) {
        ssize_t n = ::write(fd, framed.data() + done, framed.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // EAGAIN and EINTR are temporary: they fall through to the deadline test and the wait
        // below. Other errors end the send at once.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail(fmt::format("Couldn't write to the radio: {}", errno_text(errno)));
        if (Clock::now() >= deadline) return fail("Couldn't write to the radio: it stopped taking data");
        // The result of poll() is not needed, since the next write() shows whether there is room
        // and the deadline ends the loop.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, poll_ms(deadline));
    }
    return {};
}

// Returns the next whole packet, or nothing when time runs out or the port fails; callers can't
// tell these two apart. Packets already decoded are handed out first, even after the deadline,
// because one read may have brought several.
std::optional<Bytes> RomFlasher::read_packet(Clock::time_point deadline) {
    int fd = connection_.port.fd();
    std::array<std::uint8_t, 4096> buffer;
    while (true) {
        if (auto p = decoder_.next()) return p;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, poll_ms(deadline));
        if (ready > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                // A read can end in the middle of a packet. The decoder keeps the partial packet,
                // so the loop simply goes back to ask whether one is complete.
                decoder_.feed(std::span(buffer.data(), static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
        } else if (ready > 0) {
            return std::nullopt;  // hung up or gone
        }
        // Tested after the poll and read, so even an expired deadline still picks up bytes that
        // are already waiting.
        if (Clock::now() >= deadline) return std::nullopt;
    }
}

// Empties both places where old input can sit: the kernel's queue and the decoder. Clearing only
// the first would leave half a packet or finished old answers to be taken for new ones.
void RomFlasher::discard_input() {
    ::tcflush(connection_.port.fd(), TCIFLUSH);
    decoder_.clear();
}

// Sends one request and waits for its answer. Answers are matched by opcode alone, so requests are
// made strictly one after another. The wait starts once the request has been written, so a slow
// write does not shorten it.
Result<RomResponse> RomFlasher::command(std::uint8_t opcode, const Bytes& payload, std::uint32_t checksum,
                                        milliseconds wait) {
    if (auto s = send(command_packet(opcode, payload, checksum)); !s) return fail(s.error());
    auto deadline = Clock::now() + wait;
    while (true) {
        auto packet = read_packet(deadline);
        if (!packet) return fail(fmt::format("The ESP32 bootloader did not answer {}", command_name(opcode)));
        auto response = parse_response(*packet, 4);
        // Late answers to earlier commands (SYNC is answered more than once) are passed over.
        if (!response || response->opcode != opcode) continue;
        // The right opcode with a nonzero status is a refusal by the chip, reported at once
        // instead of waiting for the deadline.
        if (response->status != 0) return fail(status_sentence(opcode, response->error));
        return response;
    }
}

// Sends SYNC directly instead of through command(), because silence is expected here and leads to
// another try, while a failed write ends the attempt. With the defaults, a silent chip is given up
// after 10 tries of 250 ms, about 2.5 s.
Status RomFlasher::synchronise() {
    Bytes payload = sync_payload();
    for (int i = 0; i < options_.sync_tries; ++i) {
        discard_input();
        if (auto s = send(command_packet(op::sync, payload)); !s) return s;
        auto deadline = Clock::now() + options_.sync_wait;
        // Boot text or unrelated packets don't end a try; reading goes on until this try's
        // deadline.
        while (auto packet = read_packet(deadline)) {
            auto response = parse_response(*packet, 4);
            if (response && response->opcode == op::sync && response->status == 0) return {};
        }
    }
    return fail("The radio's ESP32 bootloader did not answer");
}

// The register's content comes back in the value word of the answer's header, not in its data.
Result<std::uint32_t> RomFlasher::read_reg(std::uint32_t address) {
    Bytes payload;
    put_u32(payload, address);
    auto r = command(op::read_reg, payload, 0, options_.command_wait);
    if (!r) return fail(r.error());
    return r->value;
}

Status RomFlasher::write_reg(std::uint32_t address, std::uint32_t value) {
    Bytes payload;
    // The third word is the bit mask, all ones so that the full register is written; the last is a
    // delay of zero.
    for (std::uint32_t v : {address, value, 0xFFFFFFFFu, 0u}) put_u32(payload, v);
    auto r = command(op::write_reg, payload, 0, options_.command_wait);
    if (!r) return fail(r.error());
    return {};
}

// Sets chip_, which detect_flash_size and flash_begin dereference without a test. It must
// therefore succeed before either runs.
Status RomFlasher::detect_chip() {
    auto magic = read_reg(chip_detect_register);
    if (!magic) return fail(magic.error());
    chip_ = chip_by_magic(*magic);
    if (!chip_) return fail(fmt::format("The radio's chip is not one Zorvi can write (chip id 0x{:08x})", *magic));
    return {};
}

Status RomFlasher::detect_flash_size() {
    // The flash chip's JEDEC id, read through a user command of the SPI controller.
    const std::uint32_t base = chip_->spi_base;
    // The order matters: the last entry sets the bit that starts the transfer, so all else must be
    // in place before it. Lengths are given as bits minus one: 7 for the 8-bit command, 23 for the
    // three id bytes.
    const std::pair<std::uint32_t, std::uint32_t> setup[] = {
        {base + chip_->usr_offset, spi_usr_command | spi_usr_miso},
        {base + chip_->usr2_offset, (7u << 28) | spi_read_jedec_id},
        {base + chip_->mosi_dlen_offset, 0},
        {base + chip_->miso_dlen_offset, 23},
        {base + chip_->w0_offset, 0},
        {base, spi_cmd_usr},
    };
    for (auto [address, value] : setup)
        if (auto s = write_reg(address, value); !s) return s;
    // The controller clears the start bit when the transfer is over, and only then does W0 hold
    // the id. There is no sleep between tries because each one already takes a serial round trip.
    for (int i = 0; i < 10; ++i) {
        auto cmd = read_reg(base);
        if (!cmd) return fail(cmd.error());
        if ((*cmd & spi_cmd_usr) == 0) {
            auto id = read_reg(base + chip_->w0_offset);
            if (!id) return fail(id.error());
            auto size = flash_size_from_jedec(*id & 0xFFFFFF);
            if (!size) return fail(fmt::format("The radio's flash chip gave an unknown size (id 0x{:06x})", *id & 0xFFFFFF));
            flash_size_ = *size;
            return {};
        }
    }
    return fail("The radio's flash chip did not answer");
}

// Both ends must change in step: the chip is asked and answers at the old rate, and only then does
// the host's port follow. An unsupported rate is refused before anything is sent, so the link
// stays usable.
Status RomFlasher::change_baud(std::uint32_t baud) {
    speed_t speed = speed_of(baud);
    if (speed == B0) return fail(fmt::format("Unsupported baud rate {}", baud));
    Bytes payload;
    put_u32(payload, baud);
    put_u32(payload, 0);  // the ROM takes its own current rate
    if (auto r = command(op::change_baudrate, payload, 0, options_.command_wait); !r) return fail(r.error());
    termios tio{};
    int fd = connection_.port.fd();
    if (::tcgetattr(fd, &tio) != 0 || ::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0)
        return fail(fmt::format("Couldn't switch the port to {} baud: {}", baud, errno_text(errno)));
    // The chip needs a moment at the new rate; whatever arrived meanwhile is noise.
    connection_.lines->hold(milliseconds(50));
    // Must follow the pause, or garbage arriving during the switch would stay in the decoder and
    // mix with the next answer.
    discard_input();
    return {};
}

// Scales a per-MiB time to a size, with command_wait as the lower limit. At 30000 ms per MiB, 256
// KiB gives 7500 ms, while 4 KiB gives 117 ms and is raised to the default 3000.
milliseconds RomFlasher::scaled(milliseconds per_mib, std::size_t bytes) const {
    auto wait = milliseconds(static_cast<long long>(per_mib.count() * (static_cast<double>(bytes) / (1 << 20))));
    return std::max(options_.command_wait, wait);
}

// Starts a write for either mode, chosen by the opcode. The chip erases the range before it
// answers, so callers pass a wait that grows with erase_size.
Status RomFlasher::flash_begin(std::uint8_t opcode, std::uint32_t offset, std::uint32_t erase_size,
                               std::uint32_t blocks, milliseconds wait) {
    Bytes payload;
    for (std::uint32_t v : {erase_size, blocks, rom_block_size, offset}) put_u32(payload, v);
    // The payload length depends on the chip: 16 bytes without this word, 20 with it.
    if (chip_->begin_has_encrypted_word) put_u32(payload, 0);
    auto r = command(opcode, payload, 0, wait);
    if (!r) return fail(r.error());
    return {};
}

// Each step announces zero data blocks, so it erases and expects nothing to follow. The first
// failure stops the run with the earlier steps already erased. The last step reports exactly 1.0.
Status RomFlasher::erase_flash(const std::function<void(float)>& progress) {
    for (std::uint32_t offset = 0; offset < flash_size_; offset += erase_step) {
        std::uint32_t size = std::min(erase_step, flash_size_ - offset);
        if (auto s = flash_begin(op::flash_begin, offset, size, 0, scaled(options_.erase_wait_per_mib, size)); !s)
            return s;
        if (progress) progress(static_cast<float>(offset + size) / static_cast<float>(flash_size_));
    }
    return {};
}

// Sends the segment as it is, in blocks of 1024 bytes. An empty segment has no blocks, so no data
// command is sent.
Status RomFlasher::write_plain(const Segment& segment, WriteProgress& progress) {
    const auto& data = segment.data;
    std::uint32_t blocks = blocks_for(data.size());
    if (auto s = flash_begin(op::flash_begin, segment.address, static_cast<std::uint32_t>(data.size()), blocks,
                             scaled(options_.erase_wait_per_mib, data.size()));
        !s)
        return s;
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
        std::size_t from = std::size_t(seq) * rom_block_size;
        std::size_t n = std::min<std::size_t>(rom_block_size, data.size() - from);
        Bytes block(data.begin() + static_cast<std::ptrdiff_t>(from),
                    data.begin() + static_cast<std::ptrdiff_t>(from + n));
        // Blocks are sent at full size here, so the last one is filled with 0xFF, the value of
        // erased flash. For 2500 bytes there are 3 blocks, the last with 452 real bytes and 572 of
        // filling.
        block.resize(rom_block_size, 0xFF);
        Bytes payload;
        for (std::uint32_t v : {rom_block_size, seq, 0u, 0u}) put_u32(payload, v);
        payload.insert(payload.end(), block.begin(), block.end());
        // The checksum covers the block with its filling but not the four header words. Progress
        // below counts real bytes only, so it ends at the segment's size.
        if (auto r = command(op::flash_data, payload, rom_checksum(block), options_.command_wait); !r)
            return fail(r.error());
        progress.update(from + n);
    }
    return {};
}

// Packs the whole segment into one zlib stream and cuts that stream into blocks, so a block can't
// be unpacked without those before it and the order must hold.
Status RomFlasher::write_compressed(const Segment& segment, WriteProgress& progress) {
    const auto& data = segment.data;
    uLongf packed_size = compressBound(static_cast<uLong>(data.size()));
    Bytes packed(packed_size);
    // packed_size goes in as the room available and comes out as the length used, so the buffer is
    // cut down to it afterwards.
    if (compress2(packed.data(), &packed_size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
        return fail("Couldn't compress the firmware image");
    packed.resize(packed_size);
    std::uint32_t blocks = blocks_for(packed.size());
    // The erase covers the unpacked size, which is what ends up in flash.
    if (auto s = flash_begin(op::flash_defl_begin, segment.address, static_cast<std::uint32_t>(data.size()), blocks,
                             scaled(options_.erase_wait_per_mib, data.size()));
        !s)
        return s;
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
        std::size_t from = std::size_t(seq) * rom_block_size;
        // The last block stays short, with its true length in the first header word, because
        // filling would add bytes after the end of the zlib stream.
        std::size_t n = std::min<std::size_t>(rom_block_size, packed.size() - from);
        std::span<const std::uint8_t> block(packed.data() + from, n);
        Bytes payload;
        for (std::uint32_t v : {static_cast<std::uint32_t>(n), seq, 0u, 0u}) put_u32(payload, v);
        payload.insert(payload.end(), block.begin(), block.end());
        // Unpacking is slow on the chip: a block may wait as long as its share of the erase.
        if (auto r = command(op::flash_defl_data, payload, rom_checksum(block),
                             scaled(options_.erase_wait_per_mib, rom_block_size * 4));
            !r)
            return fail(r.error());
        // Turns packed bytes into an estimate of unpacked ones. If 1,000,000 bytes pack into
        // 400,000, the first 1024 sent count as 2560. The last block gives exactly the segment's
        // size.
        progress.update(std::min(data.size(), (from + n) * data.size() / packed.size()));
    }
    return {};
}

// The chip hashes what its flash holds over the segment's true length, leaving out any filling.
// The comparison is with the unpacked data, so one check serves both ways of writing.
Status RomFlasher::check_md5(const Segment& segment) {
    Bytes payload;
    for (std::uint32_t v : {segment.address, static_cast<std::uint32_t>(segment.data.size()), 0u, 0u})
        put_u32(payload, v);
    auto r = command(op::spi_flash_md5, payload, 0, scaled(options_.md5_wait_per_mib, segment.data.size()));
    if (!r) return fail(r.error());
    std::string expected = md5_hex(segment.data);
    // The ROM answers in hexadecimal text, a loader in 16 raw bytes.
    std::string got;
    // Both forms are brought to lower-case hexadecimal so they can be compared with md5_hex as
    // text.
    if (r->data.size() == 32) {
        got.assign(r->data.begin(), r->data.end());
        std::ranges::transform(got, got.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    } else if (r->data.size() == 16) {
        for (std::uint8_t b : r->data) got += fmt::format("{:02x}", b);
    } else {
        return fail("The ESP32 bootloader's answer to SPI_FLASH_MD5 has the wrong length");
    }
    if (got != expected)
        return fail(fmt::format("What the radio holds at 0x{:x} is not what was written (MD5 {} instead of {})",
                                segment.address, got, expected));
    log::debug(log::flash, "the {} bytes at 0x{:x} have the MD5 {}", segment.data.size(), segment.address, got);
    return {};
}

// Segments are handled in turn, and the first failure ends the run with the earlier ones already
// in flash. Each size check happens when its segment's turn comes.
Status RomFlasher::write_segments(const std::vector<Segment>& segments, WriteProgress& progress) {
    for (const auto& segment : segments) {
        // The sum is made in 64 bits because it could wrap in 32: 0xFFFFF000 plus 0x2000 would
        // become 0x1000 and seem to fit.
        if (std::uint64_t(segment.address) + segment.data.size() > flash_size_)
            return fail(fmt::format("The image for 0x{:x} does not fit in the radio's {} MiB of flash",
                                    segment.address, flash_size_ >> 20));
        progress.init(segment.address, segment.data.size());
        auto written = options_.compress ? write_compressed(segment, progress) : write_plain(segment, progress);
        if (!written) return written;
        progress.verifying();
        if (auto s = check_md5(segment); !s) return s;
        progress.finish();
    }
    // Stay in the bootloader: the restart comes through the reset lines.
    Bytes stay;
    put_u32(stay, 1);
    // The end command has to be of the same kind as the begin and data commands that the chosen
    // mode used.
    auto end_op = options_.compress ? op::flash_defl_end : op::flash_end;
    if (auto r = command(end_op, stay, 0, options_.command_wait); !r) return fail(r.error());
    return {};
}

// The qualified name picks the free function; a plain hard_reset would find this method instead.
Status RomFlasher::hard_reset() { return flash::hard_reset(*connection_.lines, reset_); }

}  // namespace zorvi::flash
