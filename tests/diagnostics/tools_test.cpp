/*
 * Runs small shell scripts, written into a temporary directory, through run_tool and
 * diagnostics_fix, so that exit codes, output and failures can be chosen without touching the
 * machine's own tools or udev rules. The fix tests put such a script in the place of pkexec and
 * then read back the files it leaves behind. The rule text itself is pinned by size and hash.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "diagnostics/computer_checks.hpp"
#include "diagnostics/udev_rule.hpp"
#include "support/run_on_scheduler.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::diagnostics {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    auto path = dir / name;
    // The temporary stream closes at the end of this statement. The script is therefore complete
    // before it is run, and no writer is left to make the exec fail with ETXTBSY.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

// A file that can't be opened reads as an empty string, so a shim that never ran shows up as a
// mismatch in the comparison.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DiagnosticsTools, ExitStatusOutputAndTimeLimit) {
    TempDir dir;
    auto zero = script(dir, "zero", "echo dialout plugdev; exit 0");
    auto three = script(dir, "three", "exit 3");
    auto hang = script(dir, "hang", "sleep 600");
    auto ran = run_tool({zero.string()}, 30s);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_status, 0);
    EXPECT_EQ(ran->output, "dialout plugdev\n");
    // A non-zero exit still counts as a run; only a tool that can't start or outlives its limit
    // gives an empty result.
    ran = run_tool({three.string()}, 30s);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_status, 3);
    EXPECT_FALSE(run_tool({(dir / "absent").string()}, 30s));
    // A hanging tool counts as not run, and the call still returns.
    EXPECT_FALSE(run_tool({hang.string()}, 300ms));
}

TEST(DiagnosticsTools, RuleTextIsExact) {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    auto text = udev_rule_text();
    EXPECT_EQ(text.size(), 1321u);
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char hex[sizeof hash * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    EXPECT_STREQ(hex, "c1a8c4bf0ae3bf1060265ae12758bea6372242d9bc3ae660cbbf63c966691ecb");
}

TEST(DiagnosticsFix, ShimReceivesTheConstantCommandAndRule) {
    TempDir dir;
    auto args = dir / "args";
    auto input = dir / "input";
    auto code = dir / "code";
    std::ofstream(code) << "0";
    // The shim writes its arguments one per line, copies its standard input to a file and exits
    // with the number held in "code". That file is read on each run, so rewriting it changes the
    // outcome without a new script.
    auto shim = script(dir, "pkexec",
                       "printf '%s\\n' \"$@\" > '" + args.string() + "'; cat > '" + input.string() +
                           "'; exit $(cat '" + code.string() + "')");
    FixOptions options{shim.string(), "/bin/sh"};

    auto done = test_support::run_on_scheduler(diagnostics_fix("install-udev", options));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, "Installed. Unplug and replug your radio.");
    EXPECT_EQ(slurp(args),
              "/bin/sh\n-c\numask 022 && cat > /etc/udev/rules.d/70-zorvi-mesh.rules && udevadm control "
              "--reload-rules && udevadm trigger --subsystem-match=tty --subsystem-match=usb\n");
    // The rule travels on standard input to the command's cat and is no part of the command line.
    EXPECT_EQ(slurp(input), udev_rule_text());

    std::ofstream(code) << "126";
    done = test_support::run_on_scheduler(diagnostics_fix("install-udev", options));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              "The rule wasn't installed (cancelled, or pkexec isn't available). You can run the command shown "
              "instead.");
}

TEST(DiagnosticsFix, UnknownIdsAndMissingProgram) {
    TempDir dir;
    auto marker = dir / "ran";
    auto shim = script(dir, "pkexec", "touch '" + marker.string() + "'");
    // Ids match exactly: another case, a trailing space or an empty id is refused before the
    // program is started, which the absent marker proves.
    for (std::string id : {"Install-udev", "install-udev ", ""}) {
        auto done = test_support::run_on_scheduler(diagnostics_fix(id, {shim.string(), "/bin/sh"}));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "Unknown fix " + id);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));

    // With a known id, a program that doesn't exist reports the system's own error text, unlike
    // the exit status 126 above.
    auto done = test_support::run_on_scheduler(diagnostics_fix("install-udev", {(dir / "absent").string(), "/bin/sh"}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), errno_text(ENOENT));
}

TEST(DiagnosticsFix, DefaultsUseFullPaths) {
    FixOptions options;
    EXPECT_EQ(options.pkexec, "/usr/bin/pkexec");
    EXPECT_EQ(options.shell, "/bin/sh");
}

}  // namespace
}  // namespace zorvi::diagnostics
