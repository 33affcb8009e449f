// The UF2 writer: the family check, the copy onto a drive folder (a small tmpfs or a FAT image
// in a mount namespace of the binary's own, for a real and a full drive), and getting a radio on
// a pseudo-terminal to open its drive.
#include <gtest/gtest.h>

#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "link/serial_link.hpp"
#include "logging/log.hpp"
#include "session/harness.hpp"
#include "simulated_radio.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/needs.hpp"
#include "support/private_mounts.hpp"
#include "support/run_on_scheduler.hpp"
#include "support/temp_dir.hpp"
#include "uf2/drive.hpp"

namespace zorvi::uf2 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using firmware::FlashProgress;
using firmware::FlashStage;
using radio::BoardFamily;
using test_support::run_on_scheduler;
using Bytes = std::vector<std::uint8_t>;

// Before any thread starts, so that every thread sees the private mounts.
const std::optional<std::string> mounts_missing = test_support::enter_private_mounts();

// Writes the lowest byte first, as UF2 does: 0x0A324655 becomes 55 46 32 0A, the text "UF2" and a
// newline. `b` must reach at least to at + 4.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One block with just the header fields that matter for the family: the two magic numbers, the
// flags at offset 8 and the family at 28. The format's closing magic at the end of the block is
// left zero, so uf2_family is expected to manage without it.
Bytes uf2_block(std::uint32_t flags, std::uint32_t family, std::size_t size = 512) {
    Bytes b(size, 0);
    // The header takes 32 bytes, and writing it into a smaller buffer would run past the end.
    if (size < 32) return b;
    put32(b, 0, 0x0A324655);
    put32(b, 4, 0x9E5D5157);
    put32(b, 8, flags);
    put32(b, 28, family);
    return b;
}

// The family number counts only when flag 0x2000 says that it is present, so the same nRF52840
// number without the flag gives Unknown. Other flag bits don't disturb the result.
TEST(Uf2Family, FirstBlockNamesTheChip) {
    struct Case {
        const char* what;
        Bytes image;
        BoardFamily family;
    };
    // The data family 0xE48BFF58 lies between numbers that do name a chip, so a plain range check
    // would get it wrong. The short image has a complete header but is one byte less than a block,
    // and the last image is long enough but lacks the magic numbers.
    const std::vector<Case> cases = {
        {"rp2040", uf2_block(0x2000, 0xE48BFF56), BoardFamily::Rp2040},
        {"rp2350 absolute", uf2_block(0x2000, 0xE48BFF57), BoardFamily::Rp2040},
        {"rp2350 arm secure", uf2_block(0x2000, 0xE48BFF59), BoardFamily::Rp2040},
        {"rp2350 riscv", uf2_block(0x2000, 0xE48BFF5A), BoardFamily::Rp2040},
        {"rp2350 arm non-secure", uf2_block(0x2000, 0xE48BFF5B), BoardFamily::Rp2040},
        {"data family", uf2_block(0x2000, 0xE48BFF58), BoardFamily::Unknown},
        {"nrf52840", uf2_block(0x2000 | 0x1, 0xADA52840), BoardFamily::Nrf52},
        {"no family flag", uf2_block(0, 0xADA52840), BoardFamily::Unknown},
        {"short", uf2_block(0x2000, 0xADA52840, 511), BoardFamily::Unknown},
        {"not uf2", Bytes(1024, 0x55), BoardFamily::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(uf2_family(c.image), c.family) << c.what;
}

// Collects the progress that a copy publishes. The publisher may be called from another thread
// than the one that reads, so both sides take the lock.
class Reports {
public:
    // The returned function keeps a pointer to this object, so the Reports has to outlive every
    // copy that publishes to it.
    ProgressPublisher publisher() {
        return [this](const FlashProgress& p) {
            std::lock_guard lock(mutex_);
            all_.push_back(p);
        };
    }
    // Returns a copy, so percents() and messages() can walk it without holding the lock.
    std::vector<FlashProgress> all() const {
        std::lock_guard lock(mutex_);
        return all_;
    }
    // Reports that carry no percentage are passed over, so the size of the result is the number of
    // percentage steps published for that message.
    std::vector<float> percents(FlashStage stage, const std::string& message) const {
        std::vector<float> out;
        for (const auto& p : all())
            if (p.stage == stage && p.message == message && p.percent) out.push_back(*p.percent);
        return out;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& p : all()) out.push_back(p.message);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<FlashProgress> all_;
};

// Gives 7, 138, 13 and so on: 131 is odd, so each run of 256 bytes holds every value once. A byte
// that is lost or shifted by one place shows up in the comparison, which an image of equal bytes
// would hide.
Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

// A file that can't be opened gives an empty result, so comparing it with an expected image fails
// instead of throwing.
Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Info records of the uf2 target while it lives.
class LogCapture {
public:
    LogCapture() {
        // Logging is set up for the whole process, so while this object lives the records go into
        // text_ and the tests must not nest two of them.
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
        log::init(log::parse_filter("info"), log::Colour::never, sink_);
    }
    // The sink holds a reference to text_. Setting logging up again here, before the members are
    // destroyed, takes the sink out of use while the stream still exists.
    ~LogCapture() { log::init(log::parse_filter("info"), log::Colour::never); }
    // Meant to be read after the logging call has returned, since the stream itself isn't locked
    // here.
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    spdlog::sink_ptr sink_;
};

TEST(CopyUf2, WritesInChunksWithProgressAndConfinesTheName) {
    test_support::TempDir dir;
    Reports reports;
    // Makes two chunks: 65536 bytes and the remaining 64464.
    const auto image = pattern(130000);
    ASSERT_TRUE(copy_uf2(reports.publisher(), dir.path().string(), "firmware.uf2", image));
    EXPECT_EQ(file_bytes(dir / "firmware.uf2"), image);
    auto percents = reports.percents(FlashStage::write, "Copying firmware");
    // One report per chunk: 65536 of 130000 bytes is about 50.41 percent, and the second chunk
    // completes it.
    ASSERT_EQ(percents.size(), 2u);
    EXPECT_NEAR(percents[0], 65536.0 * 100 / 130000, 0.01);
    EXPECT_FLOAT_EQ(percents[1], 100.0f);

    // A name from a manifest may not climb out of the drive, and a link on the drive is not followed.
    for (const char* name : {"../../x.uf2", "sub/x.uf2", "..", ""}) {
        // The empty publisher is allowed: a copy without a listener runs the same checks. An empty
        // name and ".." are refused with the same message as a name that holds a slash.
        auto refused = copy_uf2({}, dir.path().string(), name, image);
        ASSERT_FALSE(refused) << name;
        EXPECT_NE(refused.error().message().find("isn't a plain file name"), std::string::npos) << name;
    }
    test_support::TempDir outside;
    std::ofstream(outside / "victim") << "keep";
    // The link has the very name the copy wants to write. Following it would overwrite the victim
    // outside the drive, so the copy must fail and leave "keep" untouched.
    fs::create_symlink(outside / "victim", dir / "CURRENT.UF2");
    auto linked = copy_uf2({}, dir.path().string(), "CURRENT.UF2", image);
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().message().starts_with("Couldn't write to the radio's drive at " + dir.path().string()));
    EXPECT_EQ(file_bytes(outside / "victim"), (Bytes{'k', 'e', 'e', 'p'}));
    // An empty folder fails as well; it must not turn into a path relative to the current
    // directory or the root.
    EXPECT_FALSE(copy_uf2({}, "", "x.uf2", image));
}

// A bootloader restarts as soon as it has the whole image, so the drive can vanish under the final
// write. That counts as success under two conditions: the failing chunk is the last one, and the
// drive is really gone. The cases below break one condition at a time.
TEST(CopyUf2, OnlyADriveGoneOnTheLastChunkCountsAsDone) {
    if (mounts_missing) ZORVI_MISSING(*mounts_missing);
    test_support::TempDir dir;
    const auto image = pattern(130000);
    LogCapture logs;
    // The drive is a small file system of its own, which goes away (as a restarting bootloader's
    // does) while the last chunk is written, when `leaves`.
    auto fails_at_end = [&dir](int err, bool leaves, std::size_t size) {
        // The mount happens when the hook is made. As the hook is an argument of copy_uf2, the
        // file system is in place before the copy begins.
        EXPECT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        // The hook is asked once per chunk and answers with 0 or an errno value that stands for a
        // failed write. The chunk count is rounded up: 130000 bytes give (130000 + 65535) / 65536
        // = 2, and 1000 bytes give 1. Each hook starts with a call count of its own.
        return [&dir, err, leaves, calls = 0, n = (size + 65535) / 65536](int, std::span<const std::uint8_t>) mutable {
            if (++calls != static_cast<int>(n)) return 0;
            // The copy still has its file open, so a plain unmount would be refused as busy.
            // Detaching takes the drive out of the tree at once.
            if (leaves) ::umount2(dir.path().c_str(), MNT_DETACH);
            return err;
        };
    };
    Reports reports;
    ASSERT_TRUE(copy_uf2(reports.publisher(), dir.path().string(), "a.uf2", image, fails_at_end(EIO, true, image.size())));
    EXPECT_NE(logs.text().find("drive went away during the final write (Input/output error); treating as done"),
              std::string::npos)
        << logs.text();
    // The other two errors of a device that has disappeared are treated like EIO.
    for (int err : {ENODEV, ENXIO})
        EXPECT_TRUE(copy_uf2({}, dir.path().string(), "a.uf2", image, fails_at_end(err, true, image.size()))) << err;
    // A drive still there after an I/O error on its last (or only) chunk did not take the image.
    for (std::size_t size : {std::size_t{130000}, std::size_t{1000}}) {
        // The same EIO as in the success above, but the tmpfs stays mounted, so the copy has to
        // report it. The failing chunk isn't counted: the message says 65536 for the two-chunk
        // image and 0 for the one that fits into a single chunk.
        auto kept = copy_uf2({}, dir.path().string(), "a.uf2", pattern(size), fails_at_end(EIO, false, size),
                             std::chrono::milliseconds(0));
        ::umount2(dir.path().c_str(), MNT_DETACH);
        ASSERT_FALSE(kept) << size;
        EXPECT_EQ(kept.error().message(),
                  fmt::format("Copy failed after {} of {} bytes: Input/output error", size > 65536 ? 65536 : 0, size));
    }
    struct Case {
        int err;
        std::size_t size;
        std::string message;
    };
    // These errors come from a drive that is present and refuses the data, so they are failures
    // even on the last chunk.
    const std::vector<Case> failures = {
        {EROFS, 130000, "Copy failed after 65536 of 130000 bytes: Read-only file system"},
        {EACCES, 130000, "Copy failed after 65536 of 130000 bytes: Permission denied"},
        {ENOSPC, 1000, "Copy failed after 0 of 1000 bytes: No space left on device"},
    };
    for (const auto& f : failures) {
        // Starts again at zero for each case, since the hook recognises the last chunk by counting
        // calls.
        int n = 0;
        auto fails_last = [&n, &f](int, std::span<const std::uint8_t>) -> int {
            return ++n == static_cast<int>((f.size + 65535) / 65536) ? f.err : 0;
        };
        auto copied = copy_uf2({}, dir.path().string(), "a.uf2", pattern(f.size), fails_last);
        ASSERT_FALSE(copied) << f.message;
        EXPECT_EQ(copied.error().message(), f.message);
    }
    // An error before the last chunk always fails, device-gone or not.
    int n = 0;
    // The first of two chunks fails here, so most of the image is missing, and the error is one
    // that would have been forgiven on the last chunk.
    auto first = copy_uf2({}, dir.path().string(), "a.uf2", image,
                          [&n](int, std::span<const std::uint8_t>) { return ++n == 1 ? EIO : 0; });
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "Copy failed after 0 of 130000 bytes: Input/output error");
}

// The same failure without a hook, from a file system that is really full: 100k is 102400 bytes,
// so the first chunk of 65536 fits and the second doesn't. The message counts whole chunks, not
// the part of the second that may have fitted.
TEST(CopyUf2, AFullDriveFailsWithWhatWasWritten) {
    if (mounts_missing) ZORVI_MISSING(*mounts_missing);
    test_support::TempDir dir;
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=100k"), 0) << std::strerror(errno);
    // Declared after `dir`, so it is destroyed first, and the folder is free again when TempDir
    // goes.
    const test_support::Unmount unmount{dir.path()};
    auto copied = copy_uf2({}, dir.path().string(), "big.uf2", pattern(130000));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), "Copy failed after 65536 of 130000 bytes: No space left on device");
}

// The file lists the file systems registered at this moment, with a tab before each name. A FAT
// module that isn't loaded yet is missing from it, and FatDrive then takes the fusefat route.
bool kernel_knows_fat() {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.ends_with("\tvfat")) return true;
    return false;
}

// Gives the shell's wait status, where 0 means that the command ran and succeeded. The text in
// `command` is handed to a shell, so callers put paths in quotes.
int quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A FAT drive that mkfs.vfat made in an image file of `kib` KiB, mounted on `dir`: by the kernel
// through a loop device where it has FAT, else through fusefat. Unmounted, with everything
// written through to the image, when it goes or on `unmount()`.
class FatDrive {
public:
    // Doesn't throw: a failure is left in error_, which the test has to check before it uses the
    // folder. The image is created by mkfs.vfat itself, so the file must not exist yet.
    FatDrive(const fs::path& image, const fs::path& dir, int kib) : dir_(dir) {
        if (quiet(fmt::format("mkfs.vfat -C -n NRF52BOOT '{}' {}", image.string(), kib)) != 0) {
            error_ = "mkfs.vfat (dosfstools) could not make the image";
            return;
        }
        if (kernel_knows_fat()) {
            mounted_ = quiet(fmt::format("mount -t vfat -o loop '{}' '{}'", image.string(), dir.string())) == 0;
        } else {
            // Stays in the foreground, so the process can be watched and waited for as a child.
            // Its output goes into a log beside the image.
            fuse_.emplace(std::vector<std::string>{"/usr/bin/fusefat", "-f", "-o", "rw+", image.string(), dir.string()},
                          image.string() + ".log");
            // fusefat mounts some time after it starts. Until then statfs answers for the folder
            // underneath, so the file system type is what tells that the mount has arrived.
            mounted_ = fuse_->started() && test_support::eventually([&dir] {
                struct statfs st {};
                return ::statfs(dir.c_str(), &st) == 0 && st.f_type == 0x65735546;  // FUSE
            });
        }
        if (!mounted_) error_ = "the FAT image could not be mounted (mount -o loop, or fusefat)";
    }
    ~FatDrive() { unmount(); }
    // A copy would unmount the same folder a second time when it goes.
    FatDrive(const FatDrive&) = delete;
    FatDrive& operator=(const FatDrive&) = delete;

    const std::string& error() const { return error_; }
    // Can be called more than once: mounted_ is cleared, so the destructor does nothing further
    // after an explicit call. The unmount isn't a detached one, unlike in the tests above, because
    // the image is read right afterwards. A fusefat that started but never mounted is ended here
    // too.
    void unmount() {
        if (mounted_) ::umount2(dir_.c_str(), 0);
        mounted_ = false;
        fuse_.reset();  // waits for fusefat to end, so the image holds what it wrote
    }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::optional<test_support::ChildProcess> fuse_;
    std::string error_;
};

// Copies onto a FAT file system and then checks the image file from outside with separate tools,
// so a mistake hidden by the mount's own cache would still show.
TEST(CopyUf2, OntoARealFatDriveAndUntilItIsFull) {
    if (::geteuid() != 0) ZORVI_MISSING("needs root to mount a FAT image");
    if (mounts_missing) ZORVI_MISSING(*mounts_missing);
    for (const char* tool : {"/usr/sbin/mkfs.vfat", "/usr/sbin/fsck.fat", "/usr/bin/mtype"})
        if (!test_support::program_exists(tool)) ZORVI_MISSING(tool << " is not installed (scripts/install-deps.sh)");
    if (!kernel_knows_fat() && !test_support::program_exists("/usr/bin/fusefat"))
        ZORVI_MISSING("neither the kernel's vfat nor fusefat is there to mount a FAT image");
    struct Row {
        const char* what;
        int kib;
        std::string name;
        std::string failure;  // the start of the failure sentence; empty: the copy succeeds
    };
    // 128 KiB is 131072 bytes, just 1072 more than the image, and FAT's boot sector, tables and
    // root folder take more than that. 512 KiB leaves plenty of room.
    const std::vector<Row> rows = {
        {"room to spare, a long name", 512, "firmware-rak4631_eink-2.5.6.d1ab1e5.uf2", ""},
        // The first chunk fits and the last one doesn't, and the drive is still there. (The error's
        // own text is the file system's: fusefat says EPERM where the kernel says ENOSPC.)
        {"full during the last chunk", 128, "FIRMWARE.UF2", "Copy failed after 65536 of 130000 bytes: "},
    };
    const auto image = pattern(130000);
    for (const auto& row : rows) {
        test_support::TempDir dir;
        fs::create_directory(dir / "drive");
        const fs::path fat = dir / "drive.img";
        // Declared after `dir`, so the drive is unmounted before the temporary folder is removed,
        // also when an assertion leaves the loop early.
        FatDrive drive(fat, dir / "drive", row.kib);
        ASSERT_EQ(drive.error(), "") << row.what;
        Reports reports;
        auto copied = copy_uf2(reports.publisher(), (dir / "drive").string(), row.name, image);
        // Has to come before fsck.fat and mtype: both read the image file, which is complete only
        // after the unmount.
        drive.unmount();
        // The file system stays sound either way, as the bootloader would read it.
        EXPECT_EQ(quiet("fsck.fat -n '" + fat.string() + "'"), 0) << row.what;
        // The partial file isn't checked; a failed copy promises the error message and an intact
        // file system.
        if (!row.failure.empty()) {
            ASSERT_FALSE(copied) << row.what;
            EXPECT_TRUE(copied.error().message().starts_with(row.failure))
                << row.what << ": " << copied.error().message();
            continue;
        }
        ASSERT_TRUE(copied) << row.what << ": " << copied.error().message();
        auto percents = reports.percents(FlashStage::write, "Copying firmware");
        ASSERT_EQ(percents.size(), 2u) << row.what;
        EXPECT_NEAR(percents[0], 65536.0 * 100 / 130000, 0.01);
        EXPECT_FLOAT_EQ(percents[1], 100.0f);
        // Read back by mtools from the image itself, not through the mount that wrote it.
        const fs::path back = dir / "back";
        // The "::" prefix makes mtype look for the name inside the image given with -i. It is
        // asked for by the full long name, so this also proves that the name was stored whole.
        const auto read_back = fmt::format("mtype -i '{}' '::{}' > '{}'", fat.string(), row.name, back.string());
        ASSERT_EQ(std::system(read_back.c_str()), 0) << row.what;
        EXPECT_EQ(file_bytes(back), image) << row.what;
    }
}

// A drive that is already mounted on `folder`, with no block device. Tests that need an unmounted
// one clear `mount` and set the device themselves.
discovery::Uf2Drive drive_at(const fs::path& folder, discovery::BoardFamily family) {
    return {.key = "uf2:" + folder.string(),
            .mount = folder.string(),
            .block_device = std::nullopt,
            .label = folder.filename().string(),
            .board_id = "",
            .model = "",
            .family = family};
}

// Follows the order of the steps: family check, then mount, then copy. Each failing case stops at
// one of them, and the list of devices handed to the mount hook shows how far it got.
TEST(WriteUf2Drive, ChecksTheFamilyMountsAndCopies) {
    test_support::TempDir dir;
    Reports reports;
    std::vector<std::string> mounted;
    // Stands in for mounting: it notes the device and gives back a prepared answer, either a
    // folder or an error.
    auto mount_into = [&mounted](Result<std::string> answer) {
        return [&mounted, answer](const std::string& device) -> Result<std::string> {
            mounted.push_back(device);
            return answer;
        };
    };
    auto write = [&](discovery::Uf2Drive drive, Bytes image, Result<std::string> mount_answer) {
        DriveWriteOptions options{reports.publisher(), mount_into(std::move(mount_answer))};
        return run_on_scheduler(write_uf2_drive(options, std::move(drive), {"firmware.uf2", std::move(image)}));
    };

    auto unmounted = drive_at(dir.path(), discovery::BoardFamily::rp2040);
    unmounted.mount.reset();
    unmounted.block_device = "/dev/sdz1";
    auto wrong = write(unmounted, uf2_block(0x2000, 0xADA52840), dir.path().string());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "This firmware is for a different chip (Nrf52) than the radio's bootloader (Rp2040). Nothing was written.");
    // The mismatch is found from the image and the drive's family alone, before anything is
    // mounted.
    EXPECT_TRUE(mounted.empty());

    // udisksctl's answer without " at " names no folder: nothing is written anywhere.
    auto nowhere = write(unmounted, uf2_block(0, 0), std::string());
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().message(), "Couldn't find where the drive was mounted");
    auto refused = write(unmounted, uf2_block(0, 0), fail("Error mounting /dev/sdz1: Not authorized"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Error mounting /dev/sdz1: Not authorized");
    // Neither mounted nor with a device to mount, so the hook can't be called.
    auto no_device = unmounted;
    no_device.block_device.reset();
    auto lost = write(no_device, uf2_block(0, 0), dir.path().string());
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "Can't find the drive to mount");

    // An image without a family goes onto any drive.
    auto ok = write(unmounted, uf2_block(0, 0), dir.path().string());
    ASSERT_TRUE(ok) << ok.error().message();
    // Three entries for five writes: the empty answer, the refused mount and the success. The
    // wrong chip and the missing device never reached the hook.
    EXPECT_EQ(mounted, (std::vector<std::string>{"/dev/sdz1", "/dev/sdz1", "/dev/sdz1"}));
    EXPECT_TRUE(fs::exists(dir / "firmware.uf2"));
    auto messages = reports.messages();
    ASSERT_GE(messages.size(), 4u);
    // `reports` gathers the messages of all five writes, so just the last four belong to the
    // successful one. The inner copy's "Copying firmware" comes between the two messages of the
    // drive writer.
    EXPECT_EQ(std::vector<std::string>(messages.end() - 4, messages.end()),
              (std::vector<std::string>{"Mounting " + unmounted.label, "Copying firmware.uf2 to the radio",
                                        "Copying firmware", "Firmware copied. The radio is restarting."}));
}

// The two ends of a pseudo-terminal share their line settings, so the speed set through the
// slave's name can be read from the master after the touch has finished.
TEST(Touch1200, LeavesThePortAt1200Baud) {
    int master = -1;
    int slave = -1;
    char name[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    touch_1200_baud(name);
    termios tio{};
    ASSERT_EQ(::tcgetattr(master, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), B1200);
    ::close(master);
    touch_1200_baud("/dev/zorvi-no-such-port");  // ignored
}

// A radio on the simulator's pseudo-terminal, drives under a folder tree of the test's own.
struct OpenDrive : ::testing::Test {
    sim::SimulatedRadio sim{sim::RadioModel::standard(0x0a1b2c3d)};
    test_support::TempDir root;
    std::string pty;
    std::shared_ptr<discovery::Discovery> discovery;
    radio::Radio radio;
    session::Session::Started started;
    Reports reports;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::string> touched;

    void SetUp() override {
        // The simulator keeps the other end, so this path behaves like a radio's serial port.
        pty = sim.open_pty();
        fs::create_directories(root / "media");
        // An empty mount table, so drives are found by looking through the test's media folder.
        std::ofstream(root / "mounts");
        discovery::DiscoveryOptions o;
        o.drive_poll = 20ms;
        o.uf2.root = root.path();
        o.uf2.mount_table = root / "mounts";
        o.uf2.user = std::nullopt;
        // /bin/false fails and prints nothing, so the machine's own block devices can't enter the
        // results. The empty serial scan below does the same for its ports.
        o.uf2.lsblk = "/bin/false";
        o.scan_serial = [] { return std::vector<discovery::ScannedPort>{}; };
        discovery = std::make_shared<discovery::Discovery>(o);
        // An earlier drive that must never be taken for the radio's.
        fs::create_directories(root / "media" / "OLDDRIVE");
        std::ofstream(root / "media" / "OLDDRIVE" / "INFO_UF2.TXT") << "Board-ID: nRF52840-Old\n";
    }
    // The session is told to stop and its task waited for before the serial link is checked,
    // because the link ends after the session lets go of it. Tests that start no session skip that
    // part.
    void TearDown() override {
        if (started.session) {
            started.session->shut_down();
            session::test::run(started.task.wait());
        }
        EXPECT_TRUE(session::test::let_serial_links_finish(pty));
    }

    // Replaces the long waits and the real 1200-baud touch. `limit` is what the code under test
    // asks for and is only recorded, so the tests can check 15 s and 120 s without sitting through
    // them. The probe keeps its default and really talks to the simulator.
    OpenDriveOptions options(std::chrono::milliseconds real_wait) {
        OpenDriveOptions o;
        o.progress = reports.publisher();
        // Every wait is recorded and lasts only `real_wait`.
        o.wait_drive = [this, real_wait](std::set<std::string> known, std::chrono::milliseconds limit)
            -> asio::awaitable<std::optional<discovery::Uf2Drive>> {
            waits.push_back(limit);
            // The known drives are passed on unchanged. That set is what keeps OLDDRIVE from being
            // returned as the new one.
            auto found = co_await discovery::wait_for_port(discovery, std::move(known), real_wait);
            co_return found;
        };
        o.touch = [this](const std::string& port) { touched.push_back(port); };
        o.find_port_limit = 10ms;
        return o;
    }
    Result<discovery::Uf2Drive> open() {
        return run_on_scheduler(open_update_drive(options(10s), radio, discovery, pty, std::nullopt));
    }
};

TEST_F(OpenDrive, AsksOverTheLiveConnectionTakesOnlyTheNewDriveAndClosesIt) {
    // Makes the simulator create this folder when it is told to enter its update mode, as a
    // bootloader shows its drive.
    sim.open_uf2_drive_on_dfu(root / "media" / "NRF52BOOT");
    auto link = link::open_serial_link(pty);
    ASSERT_TRUE(link);
    auto closing = std::make_shared<std::atomic<bool>>(false);
    started = session::Session::start(radio, radio::SerialTarget{pty}, std::move(*link), closing, {},
                                      session::test::quick_options());
    // The session must have finished its start-up exchange, so that the request goes over a
    // connection that is fully in use.
    ASSERT_TRUE(test_support::eventually([&] { return session::test::run(started.session->snapshot()).config_complete; },
                                         20s));
    // The radio has to be known as connected on this port; otherwise the test would go down the
    // probe path instead.
    ASSERT_EQ(radio.serial_port(), pty);

    auto drive = open();
    ASSERT_TRUE(drive) << drive.error().message();
    EXPECT_EQ(drive->mount, (root / "media" / "NRF52BOOT").string());
    EXPECT_TRUE(sim.model().dfu_mode);
    // The connection was closed on purpose and marked so. One wait and no touch below show that
    // the first request was enough, and the port's claim has been given back.
    EXPECT_TRUE(closing->load());
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{15s}));
    EXPECT_TRUE(touched.empty());
    EXPECT_FALSE(discovery->claimed(pty));
}

TEST_F(OpenDrive, AProbeThenTheTouchThenTheUserAndAClearFailure) {
    // No session: the probe asks the radio, which says yes but never opens a drive.
    auto drive = run_on_scheduler(open_update_drive(options(50ms), radio, discovery, pty, std::nullopt));
    ASSERT_FALSE(drive);
    EXPECT_EQ(drive.error().message(), "No update drive appeared. Check the cable carries data and see Diagnostics.");
    // The request did reach the radio. No drive follows because this test never tells the
    // simulator to create one.
    EXPECT_TRUE(sim.model().dfu_mode);
    // One wait after the probe, one after the touch, and a long one while the user does it by
    // hand. The real time is three times 50 ms.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{15s, 15s, 120s}));
    EXPECT_EQ(touched, (std::vector<std::string>{pty}));
    // The claim on the port must be given up after a failure too, or later attempts would find it
    // taken.
    EXPECT_FALSE(discovery->claimed(pty));
    const auto all = reports.all();
    auto manual = std::find_if(all.begin(), all.end(), [](const FlashProgress& p) { return p.stage == FlashStage::manual; });
    ASSERT_NE(manual, all.end());
    EXPECT_EQ(manual->message, "The radio didn't open its update drive by itself. Let's do it by hand:");
    ASSERT_TRUE(manual->instructions);
    EXPECT_EQ(manual->instructions->size(), 3u);
    EXPECT_EQ(reports.messages().front(), "Asking the radio to open its update drive");
}

// The fallback when the radio doesn't answer: the drive appears as a result of the touch, and the
// manual steps aren't needed.
TEST_F(OpenDrive, AQuietPortIsTouchedAndItsDriveTaken) {
    sim.simulator().set_silent(true);
    auto o = options(10s);
    o.touch = [this](const std::string& port) {
        touched.push_back(port);
        // Creates the drive during the touch, after the known drives were noted, so it counts as
        // new.
        fs::create_directories(root / "media" / "RPI-RP2");
        std::ofstream(root / "media" / "RPI-RP2" / "INFO_UF2.TXT") << "Board-ID: RPI-RP2\n";
    };
    o.probe = [](std::string, meshtastic::AdminMessage) -> asio::awaitable<bool> { co_return false; };
    auto drive = run_on_scheduler(open_update_drive(o, radio, discovery, pty, std::nullopt));
    ASSERT_TRUE(drive) << drive.error().message();
    EXPECT_EQ(drive->label, "RPI-RP2");
    // A single wait: after a probe that got no answer there is no drive to wait for, so the touch
    // follows directly.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{15s}));
    EXPECT_FALSE(discovery->claimed(pty));
}

}  // namespace
}  // namespace zorvi::uf2
