/*
 * Plays the serial ROM loader of an ESP chip on a pseudo-terminal, with the flash held in memory.
 * One thread owns the terminal and the protocol state: loop reads bytes, deframe cuts them into
 * packets, packet checks mode and baud rate, and handle carries out the request and answers
 * through send. Callers reach that thread with run, which queues a function and waits for it,
 * while results and planned faults are shared under the mutex. A write needs SPI_ATTACH, then a
 * begin request, then data blocks in sequence. The reset lines choose between download mode and
 * booting the image in flash.
 */
#include "rom_bootloader.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "simulated_radio.hpp"

namespace zorvi::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Opcodes and error codes of the ROM bootloader.
enum : std::uint8_t {
    FLASH_BEGIN = 0x02, FLASH_DATA = 0x03, FLASH_END = 0x04, SYNC = 0x08, WRITE_REG = 0x09, READ_REG = 0x0A,
    SPI_SET_PARAMS = 0x0B, SPI_ATTACH = 0x0D, CHANGE_BAUDRATE = 0x0F, FLASH_DEFL_BEGIN = 0x10,
    FLASH_DEFL_DATA = 0x11, FLASH_DEFL_END = 0x12, SPI_FLASH_MD5 = 0x13,
};
enum : std::uint8_t { BAD_MESSAGE = 0x05, FAILED = 0x06, BAD_CHECKSUM = 0x07, DEFLATE_ERROR = 0x0B };

// What differs between the chips: the value read at 0x40001000, where the SPI registers sit, and
// how long a begin request is.
struct ChipModel {
    const char* name;
    std::uint32_t magic;
    std::uint32_t spi_base;
    std::uint32_t usr2, w0;  // offsets from spi_base
    // Length of a begin request in 32-bit words: 4 means a payload of 16 bytes, 5 one of 20.
    std::size_t begin_words;
};

const ChipModel models[] = {
    {"esp32", 0x00F01D83, 0x3FF42000, 0x24, 0x80, 4},
    {"esp32s2", 0x000007C6, 0x3F402000, 0x20, 0x58, 5},
    {"esp32s3", 0x00000009, 0x60002000, 0x20, 0x58, 5},
    {"esp32c3", 0x1B31506F, 0x60002000, 0x20, 0x58, 5},
};

// Little-endian read; the caller must have checked that at + 3 lies inside b. Each byte is widened
// before its shift, because a byte of 0x80 or more shifted by 24 would not fit an int.
std::uint32_t u32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// speed_t constants are codes on Linux, not rates. An unlisted speed gives 0, so a rate that a
// client may switch to has to be listed here, or its requests after CHANGE_BAUDRATE count as
// garbled.
std::uint32_t baud_of(speed_t s) {
    switch (s) {
        case B9600: return 9600;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
        case B460800: return 460800;
        case B921600: return 921600;
        default: return 0;
    }
}

[[noreturn]] void die(const char* what) { throw std::runtime_error(std::string("rom simulator: ") + what); }

}  // namespace

// Builds an image that boot_app recognises once it is written at 0x10000. The size is raised to at
// least 256 bytes, so the header fields fit whatever the caller asks for.
std::vector<std::uint8_t> app_image_with_version(const std::string& version, std::size_t size) {
    Bytes image(std::max<std::size_t>(size, 256), 0x00);
    image[0] = 0xE9;
    image[1] = 1;  // one segment
    const std::uint32_t magic = 0xABCD5432;
    // Stored low byte first, as 32 54 CD AB, which u32 in boot_app reads back as 0xABCD5432.
    for (int i = 0; i < 4; ++i) image[32 + i] = static_cast<std::uint8_t>(magic >> (8 * i));
    // At most 31 characters are copied, so the 32-byte field keeps a terminating zero from the
    // fill above.
    std::memcpy(image.data() + 48, version.data(), std::min<std::size_t>(version.size(), 31));
    std::memcpy(image.data() + 80, "sim-radio", 9);
    for (std::size_t i = 256; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return image;
}

struct RomBootloader::Impl {
    RomChip chip;
    const ChipModel* model = nullptr;
    // An eventfd that gets loop out of poll when run has queued a function.
    int wake = -1;
    std::thread thread;

    // Touched only on the simulator's thread.
    int master = -1;
    int slave = -1;
    bool running = true;
    Bytes frame;
    bool in_frame = false, escaped = false;
    std::map<std::uint32_t, std::uint32_t> registers;
    bool attached = false;
    // The rate the chip listens at, which packet compares with the client's terminal speed.
    std::uint32_t chip_baud = 115200;
    int syncs_seen = 0;
    bool download_latched = false;
    // Whether EN was low at the last settle, so that the next one can tell a release from a line
    // that was high all along.
    bool settled_en_low = false;
    bool dtr = false, rts = false;
    // The region FLASH_BEGIN opened.
    bool writing = false, deflating = false;
    // write_at is the address of the next decoded byte, next_seq the one sequence number data
    // accepts, and blocks the count announced by the begin request.
    std::uint32_t write_at = 0, next_seq = 0, blocks = 0;
    z_stream inflater{};
    bool inflater_open = false;
    std::unique_ptr<SimulatedRadio> radio;

    // Shared with callers.
    mutable std::mutex mutex;
    std::deque<std::function<void()>> commands;
    std::string port;
    bool download = false;
    Bytes flash;
    std::vector<RomRequest> requests;
    int garbled = 0;
    int boots = 0;
    std::optional<std::string> version;
    bool wrong_md5 = false, never = false, corrupt = false;
    std::map<std::uint8_t, std::uint8_t> fail_next;
    std::map<std::uint8_t, int> drop_next;
    std::chrono::milliseconds erase_per_mib{0};

    explicit Impl(RomChip c) : chip(std::move(c)), flash(chip.flash_size, 0xFF) {
        for (const auto& m : models)
            if (chip.chip == m.name) model = &m;
        if (!model) die("unknown chip");
        // A chip with this USB identity starts in download mode, with no reset sequence needed.
        download = chip.vid == 0x303A && chip.pid == 0x0002;
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) die("eventfd");
        plug();
        // Started last, because loop uses wake and master from its first turn. From here on plug
        // has to go through run.
        thread = std::thread([this] { loop(); });
    }

    // The stop request goes through the queue like other commands, and the join comes before the
    // descriptors and the inflater that the thread uses are released.
    ~Impl() {
        run([this] { running = false; });
        thread.join();
        radio.reset();
        if (inflater_open) inflateEnd(&inflater);
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
        ::close(wake);
    }

    // Runs f on the simulator's thread and returns when it is done. Calling it from that thread
    // would wait forever, and so would calling it with the mutex held, which loop needs to fetch
    // the queue.
    void run(std::function<void()> f) {
        std::promise<void> done;
        auto fut = done.get_future();
        {
            std::lock_guard lock(mutex);
            // Capturing by reference works because fut.wait keeps this frame alive until the
            // function has run.
            commands.push_back([&] {
                f();
                done.set_value();
            });
        }
        std::uint64_t one = 1;
        (void)::write(wake, &one, sizeof one);
        fut.wait();
    }

    // A new pseudo-terminal opened before the old one closes, so that its name differs.
    void plug() {
        int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) die("posix_openpt");
        char name[128];
        if (::ptsname_r(m, name, sizeof name) != 0) die("ptsname_r");
        // Holding the device open keeps the master readable between clients.
        int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (s < 0) die("open pty");
        termios tio{};
        ::tcgetattr(s, &tio);
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        ::tcsetattr(s, TCSANOW, &tio);
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
        master = m;
        slave = s;
        // A half-received packet belongs to the old terminal and must not join bytes from the new
        // one.
        frame.clear();
        in_frame = false;
        std::lock_guard lock(mutex);
        port = name;
    }

    void loop() {
        std::array<std::uint8_t, 4096> buffer;
        while (running) {
            // Once boot_app has handed over to a simulated radio, master is -1 and just the
            // eventfd is polled.
            pollfd fds[2] = {{wake, POLLIN, 0}, {master, POLLIN, 0}};
            ::poll(fds, master >= 0 ? 2 : 1, 1000);
            if (fds[0].revents & POLLIN) {
                std::uint64_t n;
                (void)::read(wake, &n, sizeof n);
                std::deque<std::function<void()>> todo;
                {
                    std::lock_guard lock(mutex);
                    // Swapping the queue out lets the functions run without the mutex, which
                    // settle and plug lock themselves.
                    todo.swap(commands);
                }
                for (auto& f : todo) f();
                // A function may have replaced or closed master, which makes its poll result
                // stale, so the next turn polls again.
                continue;
            }
            if (master < 0 || !(fds[1].revents & POLLIN)) continue;
            ssize_t n = ::read(master, buffer.data(), buffer.size());
            for (ssize_t i = 0; i < n; ++i) deframe(buffer[static_cast<std::size_t>(i)]);
        }
    }

    // Undoes the SLIP framing one byte at a time, so a packet may arrive split over several reads.
    // 0xC0 ends one frame and opens the next, and an empty frame between two of them is ignored.
    // Inside a frame DB DC becomes C0 and DB DD becomes DB; bytes before the first 0xC0 are
    // dropped.
    void deframe(std::uint8_t b) {
        if (b == 0xC0) {
            if (in_frame && !frame.empty()) packet(frame);
            frame.clear();
            in_frame = true;
            escaped = false;
            return;
        }
        if (!in_frame) return;
        if (escaped) {
            escaped = false;
            frame.push_back(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : 0x00);
        } else if (b == 0xDB) {
            escaped = true;
        } else {
            frame.push_back(b);
        }
    }

    // Frames one answer and writes it to the client. It locks the mutex itself, so it must be
    // called without it.
    void send(std::uint8_t opcode, std::uint32_t value, const Bytes& data, std::uint8_t error) {
        {
            std::lock_guard lock(mutex);
            // The request has been carried out by now; just its answer is lost, and the entry is
            // used up.
            if (auto it = drop_next.find(opcode); it != drop_next.end()) {
                drop_next.erase(it);
                return;
            }
        }
        // The size includes the four status bytes: an answer without data says 4, an MD5 answer 32
        // + 4 = 36.
        std::size_t size = data.size() + 4;
        Bytes p{0x01, opcode, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)};
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        p.insert(p.end(), data.begin(), data.end());
        p.insert(p.end(), {static_cast<std::uint8_t>(error ? 1 : 0), error, 0, 0});
        Bytes out{0xC0};
        // Both framing bytes are escaped inside the packet, so C0 marks nothing but its ends: 01
        // C0 goes out as 01 DB DC.
        for (auto b : p) {
            if (b == 0xC0) out.insert(out.end(), {0xDB, 0xDC});
            else if (b == 0xDB) out.insert(out.end(), {0xDB, 0xDD});
            else out.push_back(b);
        }
        out.push_back(0xC0);
        std::size_t done = 0;
        // The master does not block, and a client that stops reading can fill the terminal's
        // buffer. The limit keeps that from holding the simulator's thread for good.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (done < out.size() && std::chrono::steady_clock::now() < limit) {
            ssize_t n = ::write(master, out.data() + done, out.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }

    void ok(std::uint8_t opcode, std::uint32_t value = 0, const Bytes& data = {}) { send(opcode, value, data, 0); }
    void refuse(std::uint8_t opcode, std::uint8_t error) { send(opcode, 0, {}, error); }

    // Reading the settings through the master shows the speed the client set on its side, as Linux
    // keeps them for the pair. Gives 0 without a terminal or for an unlisted speed.
    std::uint32_t host_baud() const {
        termios tio{};
        if (master < 0 || ::tcgetattr(master, &tio) != 0) return 0;
        return baud_of(::cfgetospeed(&tio));
    }

    // Takes one unescaped frame: a zero, the opcode, a 16-bit size, a 32-bit checksum, then the
    // payload. A frame whose size does not match its length is dropped without an answer.
    void packet(const Bytes& p) {
        if (p.size() < 8 || p[0] != 0x00) return;
        std::size_t size = p[2] | std::size_t(p[3]) << 8;
        if (p.size() != 8 + size) return;
        RomRequest request{p[1], u32(p, 4), Bytes(p.begin() + 8, p.end())};
        // Line levels still in force when a packet arrives count as held, so a reset is completed
        // before the mode is looked at.
        settle();
        bool in_download;
        {
            std::lock_guard lock(mutex);
            // Logged before the mode, baud and fault checks, so that requests() also lists packets
            // that got no answer.
            requests.push_back(request);
            if (never) return;
            if (!download && chip.enter_on_first_sync && request.opcode == SYNC) enter_download_locked();
            in_download = download;
        }
        if (!in_download) return;
        // A client still at the old rate sends noise as far as the chip can tell.
        if (host_baud() != chip_baud) {
            std::lock_guard lock(mutex);
            ++garbled;
            return;
        }
        std::optional<std::uint8_t> error;
        {
            std::lock_guard lock(mutex);
            // A planned failure is used up by the first matching request that passes the mode and
            // baud checks, and that request is not carried out.
            if (auto it = fail_next.find(request.opcode); it != fail_next.end()) {
                error = it->second;
                fail_next.erase(it);
            }
        }
        if (error) return refuse(request.opcode, *error);
        handle(request);
    }

    // The caller holds the mutex, for download, and is on the simulator's thread, for the rest.
    // The rate falls back to 115200, so a client still at a higher one is garbled until it
    // returns.
    void enter_download_locked() {
        download = true;
        syncs_seen = 0;
        chip_baud = 115200;
        attached = false;
        writing = false;
    }

    void handle(const RomRequest& r) {
        const Bytes& d = r.payload;
        switch (r.opcode) {
            case SYNC: {
                static const Bytes expected = [] {
                    Bytes e{0x07, 0x07, 0x12, 0x20};
                    e.insert(e.end(), 32, 0x55);
                    return e;
                }();
                if (d != expected) return refuse(SYNC, BAD_MESSAGE);
                // With ignored_syncs at 2, the first two SYNCs get no answer and the third does.
                // The count restarts on each entry into download mode.
                if (syncs_seen++ < chip.ignored_syncs) return;
                // The ROM answers a SYNC eight times, with a value that is not 0: clients read all
                // eight, and take a 0 for a loader of their own already running in RAM.
                for (int i = 0; i < 8; ++i) ok(SYNC, u32(d, 0));
                return;
            }
            case READ_REG:
                if (d.size() != 4) return refuse(READ_REG, BAD_MESSAGE);
                if (u32(d, 0) == 0x40001000) return ok(READ_REG, model->magic);
                // operator[] creates a missing entry, so a register never written reads as 0.
                return ok(READ_REG, registers[u32(d, 0)]);
            case WRITE_REG: {
                if (d.size() != 16) return refuse(WRITE_REG, BAD_MESSAGE);
                std::uint32_t address = u32(d, 0), value = u32(d, 4), mask = u32(d, 8);
                auto& reg = registers[address];
                // Just the bits set in the mask change: 0xF0 written with value 0x0F and mask 0x3C
                // becomes 0xCC.
                reg = (reg & ~mask) | (value & mask);
                // Bit 18 of the register at spi_base starts a command, so the registers it uses
                // must be written before it. `reg` stays valid meanwhile, since inserting into a
                // std::map moves no entries.
                if (address == model->spi_base && (reg & (1u << 18))) spi_user_command();
                return ok(WRITE_REG);
            }
            case SPI_ATTACH:
                if (d.size() != 8) return refuse(SPI_ATTACH, BAD_MESSAGE);
                attached = true;
                return ok(SPI_ATTACH);
            case SPI_SET_PARAMS:
                if (d.size() != 24) return refuse(SPI_SET_PARAMS, BAD_MESSAGE);
                if (u32(d, 4) != chip.flash_size) return refuse(SPI_SET_PARAMS, FAILED);
                return ok(SPI_SET_PARAMS);
            case CHANGE_BAUDRATE:
                if (d.size() != 8) return refuse(CHANGE_BAUDRATE, BAD_MESSAGE);
                // Answered before the switch; from the next packet on, the client's terminal must
                // be at the new rate.
                ok(CHANGE_BAUDRATE);
                chip_baud = u32(d, 0);
                return;
            case FLASH_BEGIN:
            case FLASH_DEFL_BEGIN: return begin(r);
            case FLASH_DATA:
            case FLASH_DEFL_DATA: return data(r);
            case FLASH_END:
            case FLASH_DEFL_END:
                if (d.size() != 4) return refuse(r.opcode, BAD_MESSAGE);
                writing = false;
                ok(r.opcode);
                // A first word of 0 boots the image, any other value stays in download mode. The
                // answer goes out first, as boot_app may close this terminal.
                if (u32(d, 0) == 0) boot_app();
                return;
            case SPI_FLASH_MD5: return md5(r);
            default: return refuse(r.opcode, BAD_MESSAGE);
        }
    }

    // Carries out the command at once, so its result is in the registers before WRITE_REG is
    // answered. Commands other than 0x9F leave the result register alone.
    void spi_user_command() {
        auto& cmd = registers[model->spi_base];
        std::uint32_t command = registers[model->spi_base + model->usr2] & 0xFFFF;
        if (command == 0x9F) {
            std::uint32_t capacity = 0;
            while ((1u << capacity) < chip.flash_size) ++capacity;
            // The third byte is the flash size as a power of two: 4 MiB gives 22, or 0x16, and the
            // register reads 0x1640EF.
            registers[model->spi_base + model->w0] = 0xEF | 0x40 << 8 | capacity << 16;
        }
        // Clearing the start bit tells a client that polls the register that the command has
        // finished.
        cmd &= ~(1u << 18);
    }

    void begin(const RomRequest& r) {
        const Bytes& d = r.payload;
        if (d.size() != model->begin_words * 4) return refuse(r.opcode, BAD_MESSAGE);
        if (!attached) return refuse(r.opcode, FAILED);
        std::uint32_t erase = u32(d, 0), count = u32(d, 4), offset = u32(d, 12);
        // Added in 64 bits, as an offset near 4 GiB plus the erase size would wrap and pass the
        // check.
        if (std::uint64_t(offset) + erase > chip.flash_size) return refuse(r.opcode, FAILED);
        // The erase covers whole 4 KiB sectors: offset 0x10800 with size 0x1000 clears 0x10000 up
        // to 0x12000, which includes bytes before the offset.
        std::uint32_t from = offset / 0x1000 * 0x1000;
        std::uint32_t to = std::min<std::uint32_t>(chip.flash_size, (offset + erase + 0xFFF) / 0x1000 * 0x1000);
        std::chrono::milliseconds slow;
        {
            std::lock_guard lock(mutex);
            std::fill(flash.begin() + from, flash.begin() + to, 0xFF);
            slow = erase_per_mib;
        }
        // Sleeps without the mutex, so callers can still read the state. At 100 ms per MiB,
        // erasing 2 MiB takes 200 ms.
        if (slow.count() > 0)
            std::this_thread::sleep_for(slow * (static_cast<double>(to - from) / (1 << 20)));
        writing = true;
        deflating = r.opcode == FLASH_DEFL_BEGIN;
        write_at = offset;
        next_seq = 0;
        blocks = count;
        if (deflating) {
            // A new region starts a new zlib stream, and one left from an earlier region is freed
            // first.
            if (inflater_open) inflateEnd(&inflater);
            inflater = z_stream{};
            inflater_open = inflateInit(&inflater) == Z_OK;
        }
        ok(r.opcode);
    }

    // Writes one block at write_at. The payload starts with four words, the block's length and
    // sequence number first, and the last two are not looked at. Decoded bytes beyond the end of
    // the flash are dropped.
    void data(const RomRequest& r) {
        const Bytes& d = r.payload;
        if (d.size() < 16 || u32(d, 0) != d.size() - 16) return refuse(r.opcode, BAD_MESSAGE);
        if (!writing || deflating != (r.opcode == FLASH_DEFL_DATA)) return refuse(r.opcode, FAILED);
        Bytes block(d.begin() + 16, d.end());
        // The checksum is the XOR of the block's bytes, starting from 0xEF: the block 01 02 gives
        // 0xEC. It covers the bytes as sent, before inflating.
        std::uint8_t sum = 0xEF;
        for (auto b : block) sum ^= b;
        if (r.checksum != sum) return refuse(r.opcode, BAD_CHECKSUM);
        // The number moves on only after the checksum has passed, so a block refused for its
        // checksum can be sent again with the same number.
        if (u32(d, 4) != next_seq || next_seq >= blocks) return refuse(r.opcode, FAILED);
        ++next_seq;
        Bytes out;
        if (deflating) {
            std::array<std::uint8_t, 16384> chunk;
            inflater.next_in = block.data();
            inflater.avail_in = static_cast<uInt>(block.size());
            // The stream runs on across blocks, so one block may end in the middle of a deflate
            // code. When a chunk comes out full, another call fetches what zlib still holds;
            // Z_BUF_ERROR then just means there was nothing left.
            while (true) {
                inflater.next_out = chunk.data();
                inflater.avail_out = static_cast<uInt>(chunk.size());
                int z = inflate(&inflater, Z_NO_FLUSH);
                if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) return refuse(r.opcode, DEFLATE_ERROR);
                out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - inflater.avail_out));
                if (z != Z_OK || (inflater.avail_in == 0 && inflater.avail_out != 0)) break;
            }
        } else {
            out = std::move(block);
        }
        {
            std::lock_guard lock(mutex);
            // One bit flips in the middle of the decoded bytes and the block is still answered as
            // written, so the damage shows in the flash and its MD5.
            if (corrupt && !out.empty()) {
                out[out.size() / 2] ^= 0x10;
                corrupt = false;
            }
            // NOR flash only clears bits, so the block's 0xFF padding changes nothing.
            for (std::size_t i = 0; i < out.size() && write_at < chip.flash_size; ++i, ++write_at)
                flash[write_at] &= out[i];
        }
        ok(r.opcode);
    }

    // Hashes the flash as it stands, including planned corruption, and answers with 32 hex digits
    // as text, not 16 raw bytes.
    void md5(const RomRequest& r) {
        const Bytes& d = r.payload;
        if (d.size() != 16) return refuse(SPI_FLASH_MD5, BAD_MESSAGE);
        std::uint32_t address = u32(d, 0), size = u32(d, 4);
        if (std::uint64_t(address) + size > chip.flash_size) return refuse(SPI_FLASH_MD5, FAILED);
        std::string hex;
        {
            std::lock_guard lock(mutex);
            GChecksum* sum = g_checksum_new(G_CHECKSUM_MD5);
            g_checksum_update(sum, flash.data() + address, size);
            // The string belongs to the GChecksum, so it is copied before the free.
            hex = g_checksum_get_string(sum);
            g_checksum_free(sum);
            // The replacement differs from the real digit in each case: 0 becomes 1, anything else
            // becomes 0.
            if (wrong_md5) hex[0] = hex[0] == '0' ? '1' : '0';
        }
        ok(SPI_FLASH_MD5, 0, Bytes(hex.begin(), hex.end()));
    }

    // EN released with IO0 high: the chip starts what its flash holds.
    void boot_app() {
        std::optional<std::string> found;
        {
            std::lock_guard lock(mutex);
            download = false;
            ++boots;
            const std::uint32_t app = 0x10000;
            // The size check comes first, as it keeps the reads of the header inside the flash.
            // Without a valid image the boot still counts, but version is emptied.
            if (flash.size() > app + 112 && flash[app] == 0xE9 && u32(flash, app + 32) == 0xABCD5432) {
                const char* text = reinterpret_cast<const char*>(flash.data() + app + 48);
                found = std::string(text, strnlen(text, 32));
            }
            version = found;
        }
        if (found && chip.boot_as_radio) {
            auto model = RadioModel::standard();
            model.metadata.set_firmware_version(*found);
            radio = std::make_unique<SimulatedRadio>(model);
            radio->open_pty();
            std::string name = radio->simulator().pty_device();
            // The radio brings its own terminal, whose name port() gives from now on. The loader's
            // descriptors become -1, so loop stops polling them and host_baud gives 0.
            if (master >= 0) ::close(master);
            if (slave >= 0) ::close(slave);
            master = slave = -1;
            std::lock_guard lock(mutex);
            port = name;
        }
    }

    // The USB-Serial/JTAG peripheral is logic: RTS holds the chip in reset, and DTR, read as IO0
    // when reset begins, picks download mode. It acts on each change at once.
    void lines_changed(bool old_rts) {
        if (chip.vid != 0x303A) return;
        if (rts && !old_rts) {
            // DTR is sampled when RTS rises, not when it falls: DTR on, RTS on, DTR off, RTS off
            // still enters download mode.
            download_latched = dtr;
            std::lock_guard lock(mutex);
            download = false;
        } else if (!rts && old_rts) {
            if (download_latched) {
                std::lock_guard lock(mutex);
                enter_download_locked();
            } else {
                boot_app();
            }
        }
    }

    // A bridge drives EN and IO0 through two transistors (EN low only with RTS alone asserted, IO0
    // low only with DTR alone) and a capacitor on EN, so only levels that were held count: the
    // chip looks at IO0 when EN has come back up.
    void settle() {
        if (chip.vid == 0x303A) return;
        // With both lines asserted neither transistor conducts, so EN stays high.
        bool en_low = rts && !dtr;
        if (en_low && !settled_en_low) {
            std::lock_guard lock(mutex);
            download = false;
        } else if (!en_low && settled_en_low) {
            // RTS alone, held, then DTR alone, held, ends here in download mode. If both lines are
            // off or both on when EN is back up, the flash boots instead.
            if (dtr && !rts) {
                std::lock_guard lock(mutex);
                enter_download_locked();
            } else {
                boot_app();
            }
        }
        settled_en_low = en_low;
    }
};

RomBootloader::RomBootloader(RomChip chip) : chip_(chip), impl_(std::make_unique<Impl>(std::move(chip))) {}
RomBootloader::~RomBootloader() = default;

// Settles first, because a pending reset may boot the image as a radio and change the name.
std::string RomBootloader::port() const {
    impl_->run([this] { impl_->settle(); });
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

// Mode, flash and baud rate stay as they are; just the terminal changes, so the client has to ask
// port() again.
void RomBootloader::reenumerate() {
    impl_->run([this] { impl_->plug(); });
}

// Passes the present RTS as the old one, so a change of DTR alone never looks like a reset.
void RomBootloader::set_dtr(bool asserted) {
    impl_->run([this, asserted] {
        impl_->dtr = asserted;
        impl_->lines_changed(impl_->rts);
    });
}

void RomBootloader::set_rts(bool asserted) {
    impl_->run([this, asserted] {
        bool old_rts = impl_->rts;
        impl_->rts = asserted;
        impl_->lines_changed(old_rts);
    });
}

// Marks the present line levels as lasting long enough to count on a bridge. Without a call here,
// levels that change again before the next packet or query go unseen.
void RomBootloader::hold() {
    impl_->run([this] { impl_->settle(); });
}

bool RomBootloader::in_download_mode() const {
    impl_->run([this] { impl_->settle(); });
    std::lock_guard lock(impl_->mutex);
    return impl_->download;
}

// Asked on the simulator's thread, which may replace or close master.
std::uint32_t RomBootloader::host_baud() const {
    std::uint32_t baud = 0;
    impl_->run([&] { baud = impl_->host_baud(); });
    return baud;
}

// Counts requests that came in download mode at the wrong rate. It is read without a round through
// the simulator's thread, so bytes still in the terminal are not included.
int RomBootloader::garbled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->garbled;
}

std::vector<std::uint8_t> RomBootloader::flash() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->flash;
}

// Sets the bytes directly, past the rule that writes only clear bits, so a test can start from
// flash that is not erased.
void RomBootloader::fill_flash(std::uint8_t value) {
    std::lock_guard lock(impl_->mutex);
    std::fill(impl_->flash.begin(), impl_->flash.end(), value);
}

std::vector<RomRequest> RomBootloader::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Settling first lets a reset whose lines are already released count as a boot.
int RomBootloader::app_boots() const {
    impl_->run([this] { impl_->settle(); });
    std::lock_guard lock(impl_->mutex);
    return impl_->boots;
}

std::optional<std::string> RomBootloader::booted_version() const {
    impl_->run([this] { impl_->settle(); });
    std::lock_guard lock(impl_->mutex);
    return impl_->version;
}

// Stays on until turned off, unlike the planned faults below, which are used up once.
void RomBootloader::report_wrong_md5(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->wrong_md5 = on;
}

// The error must not be 0, because send derives the failure flag from it. A second call for the
// same opcode replaces the first.
void RomBootloader::fail_next(std::uint8_t opcode, std::uint8_t error) {
    std::lock_guard lock(impl_->mutex);
    impl_->fail_next[opcode] = error;
}

// Presence in the map is what counts, so repeated calls still drop one answer. For SYNC that is
// one of the eight.
void RomBootloader::drop_next_answer(std::uint8_t opcode) {
    std::lock_guard lock(impl_->mutex);
    impl_->drop_next[opcode] = 1;
}

// Waits for the next block that decodes to at least one byte.
void RomBootloader::corrupt_next_block() {
    std::lock_guard lock(impl_->mutex);
    impl_->corrupt = true;
}

// begin reads the value once for each request, so a change takes effect from the next erase.
void RomBootloader::slow_erase(std::chrono::milliseconds per_mib) {
    std::lock_guard lock(impl_->mutex);
    impl_->erase_per_mib = per_mib;
}

// While on, packets are still logged and the lines still act, but nothing is answered.
void RomBootloader::never_download(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->never = on;
}

}  // namespace zorvi::sim
