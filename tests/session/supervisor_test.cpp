#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <future>
#include <regex>
#include <sstream>

#include "logging/log.hpp"

#include "harness.hpp"
#include "session/supervisor.hpp"
#include "simulated_radio.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::session::test {
namespace {

using radio::Phase;

constexpr const char* lost = "Connection lost; reconnecting…";

// One ordered line of what the front end would be told: the connect sequence's and the
// supervisor's statuses and the sessions' phases.
struct Step {
    Phase phase;
    std::optional<std::string> detail;
    friend bool operator==(const Step&, const Step&) = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << radio::phase_text(s.phase) << "(" << s.detail.value_or("null") << ")";
}

// What the hooks were told; shared with them, since a supervisor may outlive the test's scope.
struct Told {
    std::mutex mutex;
    std::vector<Step> steps;
    std::vector<std::string> released;
    int histories_closed = 0;

    void add(Step s) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(s));
    }
};

struct Supervised {
    sim::SimulatedRadio sim;
    std::shared_ptr<radio::Radio> radio = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    std::shared_ptr<Told> told = std::make_shared<Told>();

    ConnectHooks hooks() {
        ConnectHooks h;
        auto told = this->told;
        h.status = [told](Phase p, const radio::Target&, const std::optional<std::string>& d) { told->add({p, d}); };
        h.close_history = [told] {
            std::lock_guard lock(told->mutex);
            ++told->histories_closed;
        };
        h.release_port = [told](const std::string& port) {
            std::lock_guard lock(told->mutex);
            told->released.push_back(port);
        };
        h.start.make_sink = [told](link::Sender<meshtastic::FromRadio>) {
            return [told](const radio::SessionEvent& e) {
                if (auto* s = std::get_if<radio::session_event::Status>(&e)) told->add({s->phase, std::nullopt});
            };
        };
        // The sessions' own time limits play no part here.
        h.retry_every = 10ms;
        h.give_up_after = 300ms;
        handed_out.push_back(std::make_shared<std::atomic<bool>>(false));
        return tracked(std::move(h), handed_out.back());
    }
    // One flag for each hooks() call, set once that connect is over.
    std::vector<std::shared_ptr<std::atomic<bool>>> handed_out;

    // `h` with a token held by each of its copies, so that `ended` is set once the connect that
    // takes them has let go of them all: its supervisor and sessions are then over, and nothing
    // they still do can reach the timeline.
    static ConnectHooks tracked(ConnectHooks h, std::shared_ptr<std::atomic<bool>> ended) {
        std::shared_ptr<void> token(nullptr, [ended](void*) { ended->store(true); });
        h.status = [status = std::move(h.status), token](Phase p, const radio::Target& t,
                                                         const std::optional<std::string>& d) { status(p, t, d); };
        h.start.make_sink = [make = std::move(h.start.make_sink), token](link::Sender<meshtastic::FromRadio> s) {
            return [sink = make(std::move(s)), token](const radio::SessionEvent& e) { sink(e); };
        };
        return h;
    }
    static bool let_go(const std::shared_ptr<std::atomic<bool>>& ended) {
        return eventually([&] { return ended->load(); });
    }

    std::vector<Step> timeline() const {
        std::lock_guard lock(told->mutex);
        return told->steps;
    }
    bool reached(std::size_t count) const {
        return eventually([&] { return timeline().size() >= count; });
    }
    std::vector<std::string> released_ports() const {
        std::lock_guard lock(told->mutex);
        return told->released;
    }
    int histories_closed() const {
        std::lock_guard lock(told->mutex);
        return told->histories_closed;
    }

    Status connect(const radio::Target& target) { return run(connect_radio(radio, target, hooks())); }
    Status connect(const radio::Target& target, ConnectHooks h) { return run(connect_radio(radio, target, std::move(h))); }
    bool ended() const {
        return eventually([&] {
            auto steps = timeline();
            return !steps.empty() && steps.back().phase == Phase::disconnected;
        }, 30s);
    }

    // Every supervisor and session of the test ends before the next test, or the process, goes on.
    ~Supervised() {
        run(disconnect_radio(radio));
        eventually([&] { return !radio->target(); });
        radio.reset();
        sim.simulator().wait_for_tcp_clients(0, hang_limit);
        for (const auto& ended : handed_out) EXPECT_TRUE(let_go(ended));
    }
};

const Step connecting{Phase::connecting, std::nullopt};
const Step configuring{Phase::configuring, std::nullopt};
const Step ready{Phase::ready, std::nullopt};
const Step disconnected{Phase::disconnected, std::nullopt};

TEST(Supervisor, UnpluggedRadioIsRestoredWhenItComesBack) {
    Supervised t;
    const radio::Target target = radio::SerialTarget{t.sim.open_pty()};
    ASSERT_TRUE(t.connect(target));
    ASSERT_TRUE(t.reached(3));
    auto first = t.radio->session().value();

    t.sim.simulator().unplug();
    ASSERT_TRUE(t.reached(4));
    EXPECT_EQ(t.timeline()[3], (Step{Phase::connecting, lost}));
    t.sim.simulator().replug();
    ASSERT_TRUE(t.reached(6));
    EXPECT_EQ(t.timeline(), (std::vector<Step>{connecting, configuring, ready, {Phase::connecting, lost}, configuring,
                                               ready}));
    EXPECT_NE(t.radio->session().value(), first);
    EXPECT_EQ(t.radio->target(), target);
    EXPECT_TRUE(t.released_ports().empty());
}

TEST(Supervisor, GivesUpWithTheReasonOfTheLoss) {
    Supervised t;
    const auto path = t.sim.open_pty();
    const radio::Target target = radio::SerialTarget{path};
    ASSERT_TRUE(t.connect(target));
    ASSERT_TRUE(t.reached(3));
    t.radio->set_current_session(t.radio->session().value());

    t.sim.simulator().unplug();
    ASSERT_TRUE(t.reached(5));
    auto steps = t.timeline();
    EXPECT_EQ(steps[3], (Step{Phase::connecting, lost}));
    EXPECT_EQ(steps[4].phase, Phase::disconnected);
    ASSERT_TRUE(steps[4].detail);
    EXPECT_NE(*steps[4].detail, lost);
    EXPECT_EQ(t.released_ports(), std::vector<std::string>{path});
    EXPECT_EQ(t.radio->target(), std::nullopt);
    EXPECT_FALSE(t.radio->session());
    EXPECT_EQ(t.radio->follow_session().current(), nullptr);
    EXPECT_EQ(t.histories_closed(), 1);
}

TEST(Supervisor, DroppedTcpConnectionIsRestored) {
    Supervised t;
    const radio::Target target = radio::TcpTarget{"127.0.0.1", t.sim.listen_tcp()};
    ASSERT_TRUE(t.connect(target));
    ASSERT_TRUE(t.reached(3));
    t.sim.simulator().drop_connections();
    ASSERT_TRUE(t.reached(6));
    EXPECT_EQ(t.timeline(), (std::vector<Step>{connecting, configuring, ready, {Phase::connecting, lost}, configuring,
                                               ready}));
    // The radio notes a handshake once it has sent all of it, which may be after the client is ready.
    ASSERT_TRUE(t.sim.wait_for_handshakes(2, hang_limit));
    EXPECT_EQ(t.sim.handshakes().size(), 2u);
}

TEST(Supervisor, DisconnectEndsWithoutRestoring) {
    struct Row {
        const char* name;
        bool while_restoring;
    };
    for (const Row row : {Row{"healthy session", false}, Row{"while restoring", true}}) {
        SCOPED_TRACE(row.name);
        Supervised t;
        const auto path = t.sim.open_pty();
        ASSERT_TRUE(t.connect(radio::SerialTarget{path}));
        const auto ended = t.handed_out.back();
        ASSERT_TRUE(t.reached(3));
        if (row.while_restoring) {
            t.sim.simulator().unplug();
            ASSERT_TRUE(t.reached(4));
        }
        run(disconnect_radio(t.radio));
        ASSERT_TRUE(eventually([&] { return t.timeline().back().phase == Phase::disconnected; }));
        ASSERT_TRUE(Supervised::let_go(ended));  // nothing more can follow
        auto steps = t.timeline();
        if (row.while_restoring) {
            ASSERT_EQ(steps.size(), 5u);
            EXPECT_NE(steps[4].detail, std::nullopt);  // the reason the link was lost
        } else {
            EXPECT_EQ(steps, (std::vector<Step>{connecting, configuring, ready, disconnected}));
        }
        EXPECT_EQ(t.released_ports(), std::vector<std::string>{path});
        EXPECT_FALSE(t.radio->session());
    }
}

// The disconnect command answers once the connection is over, whatever the connection was doing:
// the front end is told "disconnected" before the answer, and nothing the ending session still
// handles (the rest of a handshake) is reported after it.
TEST(Supervisor, DisconnectIsOverWhenItAnswers) {
    struct Row {
        const char* name;
        int nodes;
        bool after_ready;
        bool while_restoring;
    };
    const Row rows[] = {
        {"mid-handshake", 800, false, false},
        {"ready", 3, true, false},
        {"while restoring", 3, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Supervised t;
        t.sim.edit_model([&](sim::RadioModel& m) { m.nodes = sim::make_nodes(row.nodes); });
        // Unplugging needs the serial line; the others go over TCP, whose end the radio sees.
        const auto path = row.while_restoring ? t.sim.open_pty() : std::string();
        const radio::Target target = row.while_restoring ? radio::Target(radio::SerialTarget{path})
                                                         : radio::Target(radio::TcpTarget{"127.0.0.1", t.sim.listen_tcp()});
        ASSERT_TRUE(t.connect(target));
        if (row.after_ready) ASSERT_TRUE(eventually([&] { return t.timeline().size() >= 3; }));
        if (row.while_restoring) {
            t.sim.simulator().unplug();
            ASSERT_TRUE(t.reached(4));
        }
        run(disconnect_radio(t.radio));

        auto steps = t.timeline();
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back().phase, Phase::disconnected);
        // Restoring was under way: the end says why the link was lost.
        EXPECT_EQ(steps.back().detail.has_value(), row.while_restoring);
        EXPECT_FALSE(t.radio->session());
        EXPECT_EQ(t.radio->target(), std::nullopt);
        EXPECT_EQ(t.radio->follow_session().current(), nullptr);
        EXPECT_EQ(t.released_ports(), row.while_restoring ? std::vector<std::string>{path} : std::vector<std::string>{});
        EXPECT_EQ(t.histories_closed(), 1);

        // Once the radio has seen the link go, the session has ended, and once the connect's hooks
        // are let go, its supervisor too: the timeline still ends there.
        if (!row.while_restoring) ASSERT_TRUE(t.sim.simulator().wait_for_tcp_clients(0, hang_limit));
        ASSERT_TRUE(Supervised::let_go(t.handed_out.back()));
        steps = t.timeline();
        EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.phase == Phase::disconnected; }),
                  1);
        EXPECT_EQ(steps.back().phase, Phase::disconnected);
        if (!row.after_ready) EXPECT_EQ(std::count(steps.begin(), steps.end(), ready), 0);
    }
}

TEST(Supervisor, ReconnectingToTheSamePortKeepsTheNewConnection) {
    Supervised t;
    const radio::Target target = radio::TcpTarget{"127.0.0.1", t.sim.listen_tcp()};
    ASSERT_TRUE(t.connect(target));
    const auto old_ended = t.handed_out.back();
    ASSERT_TRUE(t.reached(3));
    ASSERT_TRUE(t.connect(target));
    ASSERT_TRUE(t.reached(6));
    ASSERT_TRUE(Supervised::let_go(old_ended));

    // The old connection's end left the new one alone: no "disconnected", the port and the
    // history still held, the new session current.
    EXPECT_EQ(t.timeline(), (std::vector<Step>{connecting, configuring, ready, connecting, configuring, ready}));
    EXPECT_TRUE(t.released_ports().empty());
    EXPECT_EQ(t.histories_closed(), 0);
    ASSERT_TRUE(t.radio->session());
    EXPECT_EQ(t.radio->target(), target);
    EXPECT_TRUE(run(t.radio->snapshot()).value().config_complete);
}

TEST(Supervisor, OverlappingConnectsLeaveOneSession) {
    Supervised t;
    const auto port = t.sim.listen_tcp();
    const radio::Target target = radio::TcpTarget{"127.0.0.1", port};
    std::vector<std::future<Status>> connects;
    for (int i = 0; i < 3; ++i)
        connects.push_back(asio::co_spawn(runtime::scheduler(), connect_radio(t.radio, target, t.hooks()),
                                          asio::use_future));
    for (auto& c : connects) ASSERT_TRUE(c.get());
    const auto over = [&] {
        return std::count_if(t.handed_out.begin(), t.handed_out.end(), [](const auto& e) { return e->load(); });
    };
    // Two of the connects were closed by a later one; once they are over, one link is left.
    ASSERT_TRUE(eventually([&] { return over() == 2; }));
    ASSERT_TRUE(t.sim.simulator().wait_for_tcp_clients(1, hang_limit));
    EXPECT_EQ(over(), 2);
    EXPECT_EQ(t.sim.simulator().tcp_clients(), 1u);
    run(disconnect_radio(t.radio));
    EXPECT_TRUE(t.sim.simulator().wait_for_tcp_clients(0, hang_limit));
}

constexpr const char* closed_by_radio = "The radio closed the network connection";
constexpr const char* silent_radio =
    "The radio didn't answer. It may be in its bootloader, running other firmware, or busy. Try Flash firmware, "
    "or replug it.";

// Sessions that start but never become ready stay inside the one restoring period: its deadline
// ends them with the last session's reason, however often the link opens again.
TEST(Supervisor, RadioThatNeverBecomesReadyIsGivenUpAtTheDeadline) {
    struct Row {
        const char* name;
        bool silent;  // else the handshake is cut after 30 frames every time
        const char* reason;
    };
    for (const Row row : {Row{"handshake cut every time", false, closed_by_radio}, Row{"silent radio", true, silent_radio}}) {
        SCOPED_TRACE(row.name);
        Supervised t;
        t.sim.edit_model([](sim::RadioModel& m) { m.nodes = sim::make_nodes(20); });
        if (row.silent) {
            t.sim.simulator().set_silent(true);
        } else {
            t.sim.cut_handshakes(30);
        }
        const radio::Target target = radio::TcpTarget{"127.0.0.1", t.sim.listen_tcp()};
        auto h = t.hooks();
        const auto ended = t.handed_out.back();
        h.session = quick_options();
        h.session.resend_config_after = 100ms;
        // A cut handshake must end by its cut, not by a loaded machine's slow first frame.
        h.session.give_up_after = row.silent ? 250ms : 30s;
        h.give_up_after = 700ms;
        const auto give_up_after = h.give_up_after;
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(t.connect(target, std::move(h)));  // the test keeps no copy of the token
        ASSERT_TRUE(t.ended());
        EXPECT_GE(std::chrono::steady_clock::now() - began, give_up_after);

        auto steps = t.timeline();
        EXPECT_EQ(steps.back(), (Step{Phase::disconnected, row.reason}));
        EXPECT_EQ(std::count(steps.begin(), steps.end(), Step{Phase::disconnected, row.reason}), 1);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), ready), 0);
        // Every ended session is followed by the restoring status, the first session's too.
        const auto sessions = std::count(steps.begin(), steps.end(), configuring);
        EXPECT_GE(sessions, 2);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), (Step{Phase::connecting, lost})), sessions);
        EXPECT_EQ(steps.front(), connecting);
        EXPECT_FALSE(t.radio->session());
        EXPECT_TRUE(t.sim.simulator().wait_for_tcp_clients(0, hang_limit));
        ASSERT_TRUE(Supervised::let_go(ended));  // no attempt can follow the end
        EXPECT_EQ(t.timeline().size(), steps.size());
        EXPECT_EQ(t.sim.simulator().tcp_clients(), 0u);
    }
}

TEST(Supervisor, HandshakeCutOnceStillReachesReady) {
    Supervised t;
    t.sim.edit_model([](sim::RadioModel& m) { m.nodes = sim::make_nodes(20); });
    t.sim.cut_handshakes(30, 1);
    ASSERT_TRUE(t.connect(radio::TcpTarget{"127.0.0.1", t.sim.listen_tcp()}));
    ASSERT_TRUE(t.reached(5));
    EXPECT_EQ(t.timeline(), (std::vector<Step>{connecting, configuring, {Phase::connecting, lost}, configuring, ready}));
    EXPECT_TRUE(run(t.radio->snapshot()).value().config_complete);
}

// A session that became ready starts a new restoring period when it is lost: a radio that keeps
// coming back is never given up on.
TEST(Supervisor, EachReadySessionStartsANewRestoringPeriod) {
    Supervised t;
    ASSERT_TRUE(t.connect(radio::TcpTarget{"127.0.0.1", t.sim.listen_tcp()}));
    ASSERT_TRUE(t.reached(3));
    for (std::size_t round = 1; round <= 3; ++round) {
        // Each loss comes later than one restoring period after the first.
        std::this_thread::sleep_for(150ms);
        t.sim.simulator().drop_connections();
        ASSERT_TRUE(t.reached(3 + 3 * round)) << "round " << round;
    }
    auto steps = t.timeline();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), ready), 4);
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.phase == Phase::disconnected; }),
              0);
}

// What a connection's life leaves in the log at the default level.
TEST(Supervisor, ConnectionLifeIsLogged) {
    std::ostringstream records;
    log::init(log::parse_filter("info"), log::Colour::never, std::make_shared<spdlog::sinks::ostream_sink_mt>(records));
    std::vector<std::string> lines;
    {
        Supervised t;
        const auto port = t.sim.listen_tcp();
        const radio::Target target = radio::TcpTarget{"127.0.0.1", port};
        ASSERT_TRUE(t.connect(target));
        ASSERT_TRUE(t.reached(3));
        t.sim.cut_handshakes(5);
        t.sim.simulator().drop_connections();
        ASSERT_TRUE(t.ended());
    }
    std::istringstream in(records.str());
    for (std::string line; std::getline(in, line);) {
        // Past the time stamp: "level target: message".
        if (auto at = line.find(' '); at != std::string::npos) lines.push_back(line.substr(at + 1));
    }
    log::init(log::parse_filter("info"), log::Colour::never);
    ASSERT_EQ(lines.size(), 4u) << records.str();
    const std::regex tcp_target("tcp 127\\.0\\.0\\.1:[0-9]+");
    auto plain = [&](const std::string& l) { return std::regex_replace(l, tcp_target, "TARGET"); };
    EXPECT_EQ(plain(lines[0]), "info zorvi_mesh_lib::app: connecting to TARGET");
    EXPECT_TRUE(std::regex_match(plain(lines[1]),
                                 std::regex("info zorvi_mesh_lib::app: connected to TARGET: ready with 1 node in "
                                            "[0-9]+\\.[0-9] s")))
        << lines[1];
    EXPECT_EQ(plain(lines[2]), "info zorvi_mesh_lib::app: lost the connection to TARGET: " + std::string(closed_by_radio));
    EXPECT_EQ(plain(lines[3]),
              "info zorvi_mesh_lib::app: gave up reconnecting to TARGET: " + std::string(closed_by_radio));
}

TEST(Supervisor, FailedOpenReportsTheError) {
    Supervised t;
    const radio::Target target = radio::SerialTarget{"/nonexistent/radio"};
    auto r = t.connect(target);
    ASSERT_FALSE(r);
    EXPECT_EQ(t.timeline(), (std::vector<Step>{connecting, {Phase::disconnected, r.error().message()}}));
    EXPECT_FALSE(t.radio->session());
}

TEST(Supervisor, FailedConnectAfterAWorkingOneEndsWithItsError) {
    Supervised t;
    ASSERT_TRUE(t.connect(radio::TcpTarget{"127.0.0.1", t.sim.listen_tcp()}));
    ASSERT_TRUE(t.reached(3));
    auto r = t.connect(radio::SerialTarget{"/nonexistent/radio"});
    ASSERT_FALSE(r);
    // The old connection is tidied up all the same; once it is, taking a turn waits for its end.
    ASSERT_TRUE(eventually([&] { return t.histories_closed() == 1; }));
    run(disconnect_radio(t.radio));
    EXPECT_EQ(t.timeline(),
              (std::vector<Step>{connecting, configuring, ready, connecting, {Phase::disconnected, r.error().message()}}));
    EXPECT_FALSE(t.radio->session());
    EXPECT_EQ(t.radio->follow_session().current(), nullptr);
}

}  // namespace
}  // namespace zorvi::session::test
