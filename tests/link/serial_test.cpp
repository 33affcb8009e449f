/*
 * Checks the serial link from the wording of open failures down to the functions that read and
 * write the port. Tables cover how error texts are classified and turned into sentences, and the
 * opener is then tried on missing, unsuitable, forbidden and held devices. The fixture opens whole
 * links to a simulator over a pseudo-terminal, while the last two tests run the reader and the
 * writer directly on pipes. The end of a link shows up as a Closed item in its incoming queue,
 * after any lines and frames that came before.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "link/serial_link.hpp"
#include "link/serial_port.hpp"
#include "link_test_util.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"
#include "support/needs.hpp"
#include "support/port_holder.hpp"

using namespace zorvi::link;
using namespace std::chrono_literals;
using zorvi::sim::Output;
using zorvi::sim::Simulator;
using zorvi::sim::Transport;
using Kind = SerialOpenError::Kind;
using zorvi::test_support::eventually;
using zorvi::test_support::hang_limit;

namespace {

TEST(SerialOpenError, ClassifiesErrorTexts) {
    struct Row {
        const char* text;
        Kind kind;
    };
    // The third row contains words of two kinds and so fixes the precedence: permission wins over
    // busy. The second shows that letter case does not matter.
    const Row rows[] = {
        {"Permission denied", Kind::PermissionDenied},
        {"PERMISSION DENIED", Kind::PermissionDenied},
        {"permission denied while the device is busy", Kind::PermissionDenied},
        {"Device or resource busy", Kind::InUse},
        {"Access is denied.", Kind::InUse},
        {"Port in use", Kind::InUse},
        {"No such file or directory", Kind::Disconnected},
        {"The system cannot find the file specified.", Kind::Disconnected},
        {"Device not found", Kind::Disconnected},
        {"Unable to acquire exclusive lock on serial port", Kind::Other},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto e = classify_open_error("/dev/ttyUSB7", row.text);
        EXPECT_EQ(e.kind, row.kind);
        EXPECT_EQ(e.port, "/dev/ttyUSB7");
        // The raw text is kept only for Other, where the sentence needs it. "Port in use" leaves
        // this empty, while the exclusive lock text comes back unchanged.
        EXPECT_EQ(e.error, row.kind == Kind::Other ? row.text : "");
    }
}

TEST(SerialOpenError, Sentences) {
    struct Row {
        SerialOpenError error;
        const char* text;
    };
    // The third field lists the holders: an empty list leaves out the parentheses, and two names
    // are joined by a comma.
    const Row rows[] = {
        {{Kind::PermissionDenied, "/dev/ttyUSB0", {}, {}},
         "Permission denied opening /dev/ttyUSB0. See Diagnostics to fix access to USB radios."},
        {{Kind::InUse, "/dev/ttyUSB0", {}, {}}, "/dev/ttyUSB0 is in use by another program"},
        {{Kind::InUse, "/dev/ttyUSB0", {"screen (pid 41)"}, {}},
         "/dev/ttyUSB0 is in use by another program (screen (pid 41))"},
        {{Kind::InUse, "/dev/ttyUSB0", {"screen (pid 41)", "minicom (pid 97)"}, {}},
         "/dev/ttyUSB0 is in use by another program (screen (pid 41), minicom (pid 97))"},
        {{Kind::Disconnected, "/dev/ttyACM1", {}, {}}, "/dev/ttyACM1 is no longer connected"},
        {{Kind::Other, "/dev/ttyACM1", {}, "Unable to acquire exclusive lock on serial port"},
         "Couldn't open /dev/ttyACM1: Unable to acquire exclusive lock on serial port"},
    };
    for (const auto& row : rows) EXPECT_EQ(format_open_error(row.error), row.text);
}

// Gives the name Linux keeps for this process. It is cut to 15 characters, so it can differ from
// the executable's file name; getline drops the line feed at its end.
std::string own_comm() {
    std::ifstream in("/proc/self/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

using Holder = zorvi::test_support::PortHolder;

TEST(OpenSerialPort, RefusalsCarryTheirKind) {
    auto missing = open_serial_port("/dev/ttyZORVI-missing", 115200);
    ASSERT_FALSE(missing);
    EXPECT_EQ(format_open_error(missing.error()), "/dev/ttyZORVI-missing is no longer connected");

    // /dev/null can be opened, but terminal calls on it fail with ENOTTY. That text fits none of
    // the special kinds, so it is quoted as it is.
    auto not_a_tty = open_serial_port("/dev/null", 115200);
    ASSERT_FALSE(not_a_tty);
    EXPECT_EQ(format_open_error(not_a_tty.error()), "Couldn't open /dev/null: Inappropriate ioctl for device");
}

TEST(OpenSerialPort, PermissionDenied) {
    if (::geteuid() != 0) ZORVI_MISSING("needs root to run the opener as another user");
    // A pseudo-terminal belongs to the user who made it; another user may not open it.
    Simulator sim;
    sim.open_pty();
    std::string device = sim.pty_device();
    ::chmod(device.c_str(), 0600);
    // Root passes file permission checks, so the open has to be tried in a process that has given
    // up root. Error output is merged in, so that a failure of setpriv itself shows up in the
    // compared text.
    std::string command = std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") + OPEN_PORT_PEER_PATH +
                          " " + device + " 2>&1";
    std::string output;
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_TRUE(child) << command;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, child)) output.append(buf, n);
    // The peer exits with 0 only when the open was refused. An open that succeeded would exit with
    // 1, which pclose gives as a wait status of 256.
    EXPECT_EQ(::pclose(child), 0) << output;
    // The first line proves that the change of user took effect before the open was tried.
    EXPECT_EQ(output, "uid 65534\nPermission denied opening " + device +
                          ". See Diagnostics to fix access to USB radios.\n");
}

TEST(OpenSerialPort, BusyPortNamesItsHolderThroughItsLinkName) {
    Simulator sim;
    std::string link_name = sim.open_pty();  // a symbolic link to the device
    // The port is held under its device path but opened below through the link, so the search for
    // holders has to see that both are the same device. The sentence still uses the name the
    // caller gave.
    Holder holder(sim.pty_device());
    auto e = open_serial_port(link_name, 115200);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, Kind::InUse);
    std::string expected = own_comm() + " (pid " + std::to_string(holder.pid()) + ")";
    EXPECT_EQ(format_open_error(e.error()), link_name + " is in use by another program (" + expected + ")");
}

// The radio's side of a serial link over a real pseudo-terminal.
class SerialLink : public ::testing::Test {
protected:
    Simulator sim{[](const Bytes& to_radio) {
        // Answers each message with its bytes reversed and a line of console text.
        Bytes back(to_radio.rbegin(), to_radio.rend());
        return std::vector<Output>{Output::frame(back), Output::console("\x1b[34mDEBUG\x1b[0m | got it\r\n")};
    }};
    // Must stay declared after sim, because members are initialised in the order of their
    // declaration and this one calls sim.
    std::string port = sim.open_pty();

    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is recorded
    // here and the caller gets an empty Link.
    Link open() {
        auto link = open_serial_link(port);
        EXPECT_TRUE(link) << (link ? "" : format_open_error(link.error()));
        return link ? std::move(*link) : Link{};
    }
};

TEST_F(SerialLink, WakesTheRadioThenFramesGoBothWaysAndConsoleLinesArrive) {
    auto opened_at = std::chrono::steady_clock::now();
    Link link = open();
    ASSERT_TRUE(link.outgoing.send({1, 2, 3}));
    ASSERT_TRUE(sim.wait_for_received(1, hang_limit));

    // The 32 wake-up bytes come first, then one frame: two fixed bytes, the payload length with
    // its high byte first (0x00 0x03 for three bytes), and the payload, 39 bytes in all.
    Bytes expected(32, 0xC3);
    expected.insert(expected.end(), {0x94, 0xC3, 0x00, 0x03, 1, 2, 3});
    EXPECT_EQ(sim.raw(Transport::pty), expected);
    // The writer pauses after the wake-up bytes before the first frame.
    EXPECT_GE(sim.received()[0].at - opened_at, 100ms);

    EXPECT_EQ(next_event(link.incoming, hang_limit), LinkEvent(Frame{{3, 2, 1}}));
    // The colour codes and the line ending that the simulator sent are stripped from the text.
    EXPECT_EQ(next_event(link.incoming, hang_limit), LinkEvent(Line{"DEBUG | got it"}));

    sim.send_console("booting\n");
    // The link does not interpret payloads: the Frame has to carry the same bytes that were sent.
    sim.send_frame(zorvi::sim::undecodable_payload());
    EXPECT_EQ(next_event(link.incoming, hang_limit), LinkEvent(Line{"booting"}));
    EXPECT_EQ(next_event(link.incoming, hang_limit), LinkEvent(Frame{zorvi::sim::undecodable_payload()}));
}

TEST_F(SerialLink, StopEndsTheReaderWithoutAReasonAndLaterPayloadsAreNotWritten) {
    Link link = open();
    ASSERT_TRUE(link.outgoing.send({7}));
    ASSERT_TRUE(sim.wait_for_received(1, hang_limit));
    sim.set_silent(true);

    link.stop->store(true);
    auto closed = wait_closed(link.incoming, hang_limit);  // one read time-out later, in fact
    ASSERT_TRUE(closed);
    // A stop asked for by the owner carries no reason, which sets it apart from the unplug and the
    // time-out tested below.
    EXPECT_EQ(closed->reason, std::nullopt);

    // The writer lets go of its queue once it has seen the stop: later payloads are refused. The
    // pause between tries is longer than its idle check, so it can see the stop in between.
    EXPECT_TRUE(eventually([&] {
        if (!link.outgoing.send({9})) return true;
        std::this_thread::sleep_for(100ms);
        return false;
    }));
    // Once refused, the queue stays refused.
    EXPECT_FALSE(link.outgoing.send({8}));
}

TEST_F(SerialLink, HeldExclusivelyUntilBothThreadsFinish) {
    // Kept behind a pointer so that the link can be dropped at a chosen moment while the test goes
    // on.
    auto first = std::make_unique<Link>(open());
    auto second = open_serial_link(port);
    ASSERT_FALSE(second);
    // The holder here is the test process itself, and the sentence names nobody, unlike the one in
    // the busy port test above.
    EXPECT_EQ(format_open_error(second.error()), port + " is in use by another program");

    first.reset();
    // The threads let go within one read time-out of theirs, however long that takes here.
    std::expected<Link, SerialOpenError> again = std::unexpected(SerialOpenError{});
    // Dropping the link does not wait for its threads, so the open is retried. The last refusal
    // stays in `again` for the failure message, which is built only when the check fails; error()
    // may not be called on a success.
    EXPECT_TRUE(eventually([&] {
        again = open_serial_link(port);
        return again.has_value();
    })) << format_open_error(again.error());
}

TEST_F(SerialLink, UnplugEndsTheLinkAndReplugOpensAgain) {
    Link link = open();
    // Once the wake-up is through, only the reader touches the port until something is sent.
    ASSERT_TRUE(eventually([&] { return sim.raw(Transport::pty).size() >= 32; }));
    sim.unplug();
    auto closed = wait_closed(link.incoming, hang_limit);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "USB connection lost (Broken pipe)");
    // With the device gone, a new open fails as disconnected rather than in use, although the old
    // Link object still exists.
    auto gone = open_serial_link(port);
    ASSERT_FALSE(gone);
    EXPECT_EQ(format_open_error(gone.error()), port + " is no longer connected");

    sim.replug();
    // The same port name works again after the replug, and the ended link does not stand in the
    // way.
    Link again = open();
    ASSERT_TRUE(again.outgoing.send({4, 5}));
    EXPECT_EQ(next_event(again.incoming, hang_limit), LinkEvent(Frame{{5, 4}}));
}

TEST_F(SerialLink, RadioThatStopsReadingTimesTheWriterOut) {
    Link link = open();
    sim.stall_reads(true);
    // Far more than a pseudo-terminal buffers. The writer may give up before the last of them is
    // queued, which refuses the rest: the time-out, not a fault of the queue.
    for (int i = 0; i < 8000; ++i)
        if (!link.outgoing.send(Bytes(max_outgoing_frame, 0x11))) break;
    // The writer meets the failure, but the owner learns of it through the incoming queue, just
    // like the end of reading.
    auto closed = wait_closed(link.incoming, hang_limit);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "Operation timed out");
}

TEST(SerialReader, PeerHangUpEndsTheLinkInsteadOfSpinning) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[1]);  // reads on the other end now return nothing, forever
    auto [tx, rx] = make_queue<LinkEvent>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The reader gets its own copy of the sender while the outer one stays alive, so the final
    // empty try_receive means that nothing followed the Closed, not that the queue has closed.
    auto done = std::async(std::launch::async, [&, tx = tx] { detail::run_serial_reader(SerialPort(ends[0]), tx, stop); });
    ASSERT_EQ(done.wait_for(hang_limit), std::future_status::ready);
    // A read of zero bytes sets no error number, yet it is reported in the same words as an
    // unplug.
    EXPECT_EQ(rx.try_receive(), LinkEvent(Closed{"USB connection lost (Broken pipe)"}));
    EXPECT_EQ(rx.try_receive(), std::nullopt);
}

// What was queued when the stop came: requests before the goodbye and the goodbye go out, nothing
// after it; without a goodbye nothing does.
TEST(SerialWriter, AfterTheStopOnlyTheGoodbyeAndWhatCameBeforeItAreWritten) {
    const struct {
        bool goodbye;
        std::vector<Bytes> written;
    } rows[] = {{true, {{1}, {2}}}, {false, {}}};
    for (const auto& row : rows) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        auto [link, link_ends] = make_link();
        ASSERT_TRUE(link.outgoing.send({1}));
        // The second payload is the same in both rows; only the call that queues it differs, and
        // that decides whether anything is written after the stop.
        ASSERT_TRUE(row.goodbye ? link.outgoing.send_goodbye({2}) : link.outgoing.send({2}));
        ASSERT_TRUE(link.outgoing.send({3}));
        // Set before the writer starts, so the result does not depend on how far it got before
        // seeing the stop.
        link.stop->store(true);
        auto done = std::async(std::launch::async, [&] {
            detail::run_serial_writer(SerialPort(ends[1]), std::move(link_ends.outgoing), link_ends.incoming,
                                      link_ends.stop, link_ends.farewell);
        });
        ASSERT_EQ(done.wait_for(hang_limit), std::future_status::ready);
        // The wake-up bytes go out in both rows. With a goodbye, two frames of 5 bytes follow, 42
        // bytes in all; without one, the 32 are everything.
        Bytes expected(32, 0xC3);
        for (const auto& payload : row.written) expected.insert(expected.end(), {0x94, 0xC3, 0x00, 0x01, payload[0]});
        // The 16 spare bytes make room for a frame too many: the third payload would add 5 bytes
        // and fail the comparison instead of being cut off.
        Bytes got(expected.size() + 16);
        const auto n = ::read(ends[0], got.data(), got.size());
        got.resize(n > 0 ? std::size_t(n) : 0);
        EXPECT_EQ(got, expected) << (row.goodbye ? "with a goodbye" : "without");
        ::close(ends[0]);
    }
}

}  // namespace
