// The UF2 drive scan over folder fixtures, mount tables and stand-ins for lsblk, including the
// faults that must not hold it up: a FIFO for INFO_UF2.TXT and an lsblk that never ends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "discovery/uf2_scan.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks both ways a UF2 drive is found: as a folder holding INFO_UF2.TXT, and as an unmounted row
// in lsblk's JSON. A test builds folders under a temporary root, writes a mount table with
// mounts(), then passes options() to scan_uf2_drives(), which keeps the scan inside that root. The
// parsers for the info file, the mount table and the lsblk rows are also called directly. One test
// drops the fixture's run hook and starts shell scripts instead.
constexpr const char* rp2_info = "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n";

class Uf2Scan : public ::testing::Test {
protected:
    // A folder under the fixture root, with an INFO_UF2.TXT when `info` is given.
    fs::path folder(const fs::path& relative, const char* info = nullptr) {
        auto path = root_ / relative;
        fs::create_directories(path);
        // Binary mode keeps the given line ends, and the temporary stream is closed at the end of
        // the statement, so the file is complete before a scan reads it.
        if (info) std::ofstream(path / "INFO_UF2.TXT", std::ios::binary) << info;
        return path;
    }
    // Replaces the whole table; an empty string leaves no mounts at all, so drives can then be
    // found only through the folder lists.
    void mounts(const std::string& table) { std::ofstream(root_ / "mounts") << table; }

    Uf2ScanOptions options(std::optional<std::string> user = "user") {
        Uf2ScanOptions o;
        o.mount_table = root_ / "mounts";
        o.root = root_.path();
        o.user = std::move(user);
        // Records the command and answers with lsblk_output_, ignoring the time limit. The hook
        // holds a pointer to the fixture, so the options must not outlive it.
        o.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) -> std::optional<std::string> {
            lsblk_argv_ = argv;
            return lsblk_output_;
        };
        return o;
    }

    test_support::TempDir root_;
    // Empty unless a test fills it, which stands for an lsblk that gave nothing.
    std::optional<std::string> lsblk_output_;
    std::vector<std::string> lsblk_argv_;
};

TEST_F(Uf2Scan, AMountedRp2DriveIsListedOnceWithItsDevice) {
    auto drive = folder("media/user/RPI-RP2", rp2_info);
    folder("media/user/STICK");  // a USB stick: no INFO_UF2.TXT
    mounts("/dev/sdb1 " + drive.string() + " vfat rw,nosuid 0 0\n/dev/sdc1 " + (root_ / "media/user/STICK").string() +
           " vfat rw 0 0\n");
    auto drives = scan_uf2_drives(options());
    // The drive is reachable both through the mount table and through the user's media folder, yet
    // must appear once.
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0], (Uf2Drive{"uf2:" + drive.string(), drive.string(), "/dev/sdb1", "RPI-RP2", "RPI-RP2",
                                   "Raspberry Pi RP2", BoardFamily::rp2040}));
    // lsblk is run as a program with its own arguments, no shell in between.
    EXPECT_EQ(lsblk_argv_, (std::vector<std::string>{"lsblk", "-J", "-b", "-o",
                                                     "PATH,LABEL,MOUNTPOINT,TRAN,FSTYPE,VENDOR,MODEL,SIZE"}));
}

TEST_F(Uf2Scan, InfoFileLinesWithWindowsLineEndsReadTheSame) {
    auto plain = parse_info_uf2(rp2_info);
    auto crlf = parse_info_uf2("UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n");
    EXPECT_EQ(crlf.model, plain.model);
    EXPECT_EQ(crlf.board_id, plain.board_id);
    EXPECT_EQ(plain.model, "Raspberry Pi RP2");
    // Later lines win; prefixes count only at the start, in this case.
    auto later = parse_info_uf2("Model: A\nmodel: B\n Model: C\nModel:  D \t\nBoard-ID:x");
    // The lower-case line and the indented one are skipped, D replaces A, and the blanks and tab
    // around D are trimmed.
    EXPECT_EQ(later.model, "D");
    // No space is needed after the colon, nor a line end after the last line.
    EXPECT_EQ(later.board_id, "x");

    folder("media/user/NRF", "Model: Feather nRF52840\r\nBoard-ID: nRF52840-Feather-revD\r\n");
    mounts("");
    auto drives = scan_uf2_drives(options());
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].model, "Feather nRF52840");
    EXPECT_EQ(drives[0].board_id, "nRF52840-Feather-revD");
    EXPECT_EQ(drives[0].family, BoardFamily::nrf52);
    // With an empty mount table the folder is still listed, but nothing tells which device it is
    // on.
    EXPECT_EQ(drives[0].block_device, std::nullopt);
}

TEST_F(Uf2Scan, WithoutUserTheSharedFoldersAreListed) {
    // With no user the name part is empty, which leaves the trailing slash; as paths, "/media/"
    // and "/media" compare unequal.
    EXPECT_EQ(drive_folders("/", std::nullopt),
              (std::vector<fs::path>{"/media/", "/run/media/", "/media", "/mnt"}));
    EXPECT_EQ(drive_folders("/", "ann"), (std::vector<fs::path>{"/media/ann", "/run/media/ann", "/media", "/mnt"}));
    auto drive = folder("media/RPI-RP2", rp2_info);
    // One level too deep without a user: run/media is searched for drives, and its child ann has
    // no info file.
    folder("run/media/ann/OTHER", rp2_info);
    mounts("");
    auto drives = scan_uf2_drives(options(std::nullopt));
    // "/media/" and "/media" lead to the same drive, which is still listed once.
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].mount, (root_ / "media/" / "RPI-RP2").string());
}

// Only FAT mounts and plain folders are read: a mount point of another type is left untouched,
// and a folder list on a network or automount point is never read.
TEST_F(Uf2Scan, OtherFileSystemsAreNotTouched) {
    // Every folder here has a valid info file, so only the mount table can decide which are read.
    auto nfs = folder("media/user/SHARE", rp2_info);
    auto ext4 = folder("media/user/DISK", rp2_info);
    auto elsewhere = folder("elsewhere/DRIVE", rp2_info);
    auto elsewhere_ext4 = folder("elsewhere/HOME", rp2_info);
    folder("mnt/AUTO", rp2_info);
    mounts("server:/x " + nfs.string() + " nfs4 rw 0 0\n/dev/sda2 " + ext4.string() + " ext4 rw 0 0\n/dev/sdd1 " +
           elsewhere.string() + " vfat rw 0 0\n/dev/sda3 " + elsewhere_ext4.string() + " ext4 rw 0 0\nsystemd-1 " +
           (root_ / "mnt").string() + " autofs rw 0 0\n");
    auto drives = scan_uf2_drives(options());
    // The vfat mount lies outside the media and mnt folders, so it is found through the mount
    // table alone.
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].mount, elsewhere.string());
    EXPECT_EQ(drives[0].block_device, "/dev/sdd1");
}

TEST_F(Uf2Scan, MountTableEscapesAreDecoded) {
    auto drive = folder("media/user/MY DRIVE", rp2_info);
    // Mount tables separate fields by spaces, so a space within a path is written as a backslash
    // and octal 040, which is 32, the space character.
    auto escaped = (root_ / "media/user/MY\\040DRIVE").string();
    mounts("/dev/sdb1 " + escaped + " vfat rw 0 0\n");
    auto table = read_mount_table(root_ / "mounts");
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].folder, drive.string());
    auto drives = scan_uf2_drives(options());
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].label, "MY DRIVE");
    // The device is known only if the decoded path equals the folder on disk.
    EXPECT_EQ(drives[0].block_device, "/dev/sdb1");
}

TEST(LsblkRows, OnlySmallUnmountedFatOnUsbWithAHint) {
    struct Case {
        const char* what;
        const char* node;
        bool listed;
    };
    // The limit is inclusive: 256 * 1024 * 1024 is 268435456, and one byte more is refused. A size
    // given as text is not converted, and a missing one also rules the row out.
    const Case cases[] = {
        {"32 MiB FAT of Adafruit", R"("path":"/dev/sdb","label":"","mountpoint":null,"fstype":"vfat","size":33554432)", true},
        {"256 MiB exactly", R"("path":"/dev/sdb","fstype":"vfat","size":268435456)", true},
        {"over 256 MiB", R"("path":"/dev/sdb","fstype":"vfat","size":268435457)", false},
        {"size as text", R"("path":"/dev/sdb","fstype":"vfat","size":"33554432")", false},
        {"no size", R"("path":"/dev/sdb","fstype":"vfat")", false},
        {"ext4", R"("path":"/dev/sdb","fstype":"ext4","size":33554432)", false},
        {"mounted", R"("path":"/dev/sdb","fstype":"vfat","size":33554432,"mountpoint":"/media/x")", false},
    };
    for (const auto& c : cases) {
        // The shared part already meets the USB and vendor conditions, so the members in node
        // alone decide each case.
        std::string json = std::string(R"({"blockdevices":[{"tran":"usb","vendor":"Adafruit ","model":"Feather",)") +
                           c.node + "}]}";
        auto drives = drives_from_lsblk(json);
        EXPECT_EQ(drives.size(), c.listed ? 1u : 0u) << c.what;
    }
    auto adafruit = drives_from_lsblk(
        R"({"blockdevices":[{"path":"/dev/sdb","tran":"usb","vendor":"Adafruit","model":"nRF52840 UF2","label":null,"fstype":"vfat","size":33554432,"mountpoint":null}]})");
    ASSERT_EQ(adafruit.size(), 1u);
    // Nothing is mounted, so the key is built from the device path, and the board id stays empty.
    // The null label is replaced by the model, while the model field joins vendor and model.
    EXPECT_EQ(adafruit[0], (Uf2Drive{"uf2dev:/dev/sdb", std::nullopt, "/dev/sdb", "nRF52840 UF2", "", "Adafruit nRF52840 UF2",
                                     BoardFamily::nrf52}));

    // The first row fails on its transport and the second has no UF2 hint in vendor, model or
    // label. The rest have the wrong shape or are not JSON, and must give an empty list, not an
    // exception.
    const char* rejected[] = {
        R"({"blockdevices":[{"path":"/dev/sdb","tran":"sata","vendor":"Adafruit","fstype":"vfat","size":1024}]})",
        R"({"blockdevices":[{"path":"/dev/sdb","tran":"usb","vendor":"Kingston","model":"DataTraveler","label":"STICK","fstype":"vfat","size":1024}]})",
        R"({"blockdevices":{}})",
        R"([])",
        "not json",
    };
    for (const char* text : rejected) EXPECT_TRUE(drives_from_lsblk(text).empty()) << text;

    // A partition of a disk: the hint comes from the disk's vendor and model and the node's label.
    auto child = drives_from_lsblk(
        R"({"blockdevices":[{"path":"/dev/sdc","tran":"usb","vendor":"Generic","model":"Flash","fstype":null,"size":33554432,
            "children":[{"path":"/dev/sdc1","label":"RPI-RP2","fstype":"vfat","size":33554432,"mountpoint":null,"tran":null}]}]})");
    // The disk has no file system, so only its partition is listed; the partition's own tran is
    // null, so USB is taken from the disk.
    ASSERT_EQ(child.size(), 1u);
    EXPECT_EQ(child[0].key, "uf2dev:/dev/sdc1");
    EXPECT_EQ(child[0].label, "RPI-RP2");
    EXPECT_EQ(child[0].model, "Generic Flash");
    EXPECT_EQ(child[0].family, BoardFamily::rp2040);
}

// A real program in lsblk's place, run with a time limit.
TEST_F(Uf2Scan, AFakeLsblkGivesTheUnmountedRowsAndAStuckOneIsCutOff) {
    mounts("");
    auto script = [&](const char* name, const std::string& body) {
        auto path = root_ / name;
        // The stream must be closed before the script is run, since Linux refuses to execute a
        // file that is open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    auto o = options();
    // Without the hook the scan starts the program named in o.lsblk.
    o.run = nullptr;
    // The script saves its arguments, prints one row and exits with 3: the row counts despite the
    // failing exit status.
    o.lsblk = script("lsblk-rows",
                     "echo \"$@\" > " + (root_ / "argv").string() +
                         "\necho '{\"blockdevices\":[{\"path\":\"/dev/sdb\",\"tran\":\"usb\",\"vendor\":\"Adafruit\","
                         "\"model\":\"UF2\",\"fstype\":\"vfat\",\"size\":1048576}]}'\nexit 3\n");
    auto drives = scan_uf2_drives(o);
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].key, "uf2dev:/dev/sdb");
    std::ifstream argv(root_ / "argv");
    std::string line;
    std::getline(argv, line);
    EXPECT_EQ(line, "-J -b -o PATH,LABEL,MOUNTPOINT,TRAN,FSTYPE,VENDOR,MODEL,SIZE");

    // Prints the start of a JSON document and then hangs, so what was read by the time limit is
    // incomplete and gives no drives.
    o.lsblk = script("lsblk-stuck", "echo '{\"blockdevices\":['\nsleep 600\n");
    o.lsblk_limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(scan_uf2_drives(o).empty());
    // The bound is far above the 300 ms limit, to allow for a slow machine, and far below the 600
    // s sleep, so waiting for the script to end would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

    // A program that can't be started counts as no rows, not as an error.
    o.lsblk = (root_ / "no-such-program").string();
    EXPECT_TRUE(scan_uf2_drives(o).empty());
}

TEST_F(Uf2Scan, AFifoNamedInfoUf2IsPassedOver) {
    auto stuck = folder("media/user/STUCK");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // plain open would hang the scan.
    ASSERT_EQ(::mkfifo((stuck / "INFO_UF2.TXT").c_str(), 0600), 0);
    auto drive = folder("media/user/RPI-RP2", rp2_info);
    mounts("");
    auto drives = scan_uf2_drives(options());
    // The drive beside the FIFO is still found, so one bad folder does not end the scan.
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].mount, drive.string());
}

}  // namespace
}  // namespace zorvi::discovery
