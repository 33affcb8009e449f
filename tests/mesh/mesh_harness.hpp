#pragma once

// A real mesh handle over a private storage root with an in-memory keyring, a manual wall
// clock, short delivery timers and a session stand-in whose sends follow a script.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "link/queue.hpp"
#include "mesh/mesh.hpp"
#include "mesh/mesh_task.hpp"
#include "support/fake_session.hpp"
#include "support/memory_keyring.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::mesh::testing {

using test_support::MemoryKeyring;

struct SentPacket {
    meshtastic::MeshPacket packet;
    std::chrono::milliseconds timeout;
    bool wait;
};

// Sends are recorded and answered by `outcome` (success when unset); requests by `answer`.
class ScriptedSession : public test_support::FakeSession {
public:
    explicit ScriptedSession(std::optional<std::uint32_t> me) {
        if (me) state.my_info = meshtastic::MyNodeInfo{.my_node_num = *me};
    }
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket p, std::chrono::milliseconds timeout,
                                               bool wait) override {
        sent.push_back({p, timeout, wait});
        if (outcome) co_return outcome(p);
        co_return Status{};
    }
    asio::awaitable<Result<meshtastic::MeshPacket>> request(link::Bytes payload, std::uint32_t port, std::uint32_t to,
                                                            std::uint32_t channel, std::chrono::milliseconds) override {
        requests.push_back({port, to, channel});
        if (answer) co_return answer(payload, port, to);
        co_return fail("The connection closed while waiting for an answer");
    }
    asio::awaitable<std::uint32_t> hop_limit() override { co_return hops; }

    std::function<Status(const meshtastic::MeshPacket&)> outcome;
    std::function<Result<meshtastic::MeshPacket>(const link::Bytes&, std::uint32_t, std::uint32_t)> answer;
    std::vector<SentPacket> sent;
    std::vector<std::array<std::uint32_t, 3>> requests;
    std::uint32_t hops = 3;
};

struct Note {
    std::string type;
    nlohmann::json data;
    std::string text;  // the data as the page receives it, members in their written order
};

constexpr std::int64_t t0 = 1'700'000'000'000;

class MeshHarness {
public:
    explicit MeshHarness(std::filesystem::path root = {}) : root_(root.empty() ? dir.path() / "history" : root) {
        MeshStorageOptions o;
        o.keyring = keyring;
        o.vault.kdf = vault::KdfCost::cheap();
        // Saving is not what these tests look at: the flush task waits on a context nobody runs.
        o.flush.executor = flush_io.get_executor();
        o.store.clock = [this] { return now; };
        MeshTimings timings;
        timings.outcome_delay = [this](std::uint32_t hop_limit) {
            delays.push_back(hop_limit);
            return outcome_delay;
        };
        mesh = std::make_shared<Mesh>(
            root_,
            [this](std::string_view type, const nlohmann::ordered_json& data) {
                NotificationSink also;
                {
                    std::lock_guard lock(mu);
                    notes.push_back({std::string(type), nlohmann::json(data), data.dump()});
                    also = forward;
                }
                if (also) also(type, data);
            },
            std::move(o), std::move(timings));
        mesh->open_storage();
    }

    // Where the notifications go as well, as the application's forwarding would take them.
    void forward_to(NotificationSink sink) {
        std::lock_guard lock(mu);
        forward = std::move(sink);
    }

    std::vector<Note> take_notes() {
        std::lock_guard lock(mu);
        return std::exchange(notes, {});
    }
    std::vector<std::string> note_types() {
        std::vector<std::string> out;
        for (const auto& n : take_notes()) out.push_back(n.type);
        return out;
    }
    std::vector<Note> notes_of(std::string_view type) {
        std::lock_guard lock(mu);
        std::vector<Note> out;
        for (const auto& n : notes)
            if (n.type == type) out.push_back(n);
        return out;
    }

    // Runs a coroutine on the harness's context to its end and returns its result.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> result;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            result = std::move(value);
        });
        EXPECT_TRUE(test_support::run_until(io, [&] { return result.has_value(); }));
        return std::move(*result);
    }

    void run(asio::awaitable<void> task) {
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done = true;
        });
        EXPECT_TRUE(test_support::run_until(io, [&] { return done; }));
    }

    // A mesh task still waiting on the blocking pool (a history being opened) holds `io`: it is let
    // finish before the context goes.
    ~MeshHarness() {
        if (!task_started_) return;
        close_feed();
        test_support::run_until(io, [&] { return task_done; }, std::chrono::seconds(10));
    }

    // The mesh task over a fresh queue; `feed` puts messages in as the session's sink would.
    void start_task(std::shared_ptr<radio::Session> session) {
        auto [tx, rx] = link::make_queue<meshtastic::FromRadio>();
        feed_ = std::move(tx);
        task_done = false;
        task_started_ = true;
        asio::co_spawn(io, run_mesh_task(std::move(rx), mesh, std::move(session)), [this](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            task_done = true;
        });
    }
    void feed(meshtastic::FromRadio message) {
        ASSERT_TRUE(feed_.send(std::move(message)));
    }
    void close_feed() { feed_.reset(); }
    // For work that goes through the blocking pool (opening a history): runs until `done` holds.
    template <class Pred>
    bool settle_until(Pred done) {
        return test_support::run_until(io, done);
    }
    // Runs until the task has handled everything fed so far (work on the scheduler only).
    void settle() {
        for (int i = 0; i < 5; ++i) {
            io.restart();
            io.poll();
            test_support::run_until(io, [] { return false; }, std::chrono::milliseconds(5));
        }
    }

    test_support::TempDir dir;
    std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
    asio::io_context flush_io;
    asio::io_context io;
    std::int64_t now = t0;
    // Timers of direct messages wait this long; tests that want one to run out shorten it.
    std::chrono::milliseconds outcome_delay = std::chrono::hours(1);
    std::vector<std::uint32_t> delays;

private:
    std::filesystem::path root_;
    std::mutex mu;
    NotificationSink forward;
    std::vector<Note> notes;
    link::Sender<meshtastic::FromRadio> feed_;
    bool task_started_ = false;

public:
    std::shared_ptr<Mesh> mesh;
    bool task_done = false;
};

inline meshtastic::FromRadio packet_message(meshtastic::MeshPacket p) {
    meshtastic::FromRadio m;
    m.payload_variant.set_packet(std::move(p));
    return m;
}

inline meshtastic::FromRadio my_info_message(std::uint32_t num) {
    meshtastic::FromRadio m;
    m.payload_variant.set_my_info().my_node_num = num;
    return m;
}

inline meshtastic::FromRadio queue_status(std::uint32_t id, std::int32_t res, std::uint32_t free = 15,
                                          std::uint32_t max = 16) {
    meshtastic::FromRadio m;
    auto& q = m.payload_variant.set_queueStatus();
    q.res = res;
    q.free = free;
    q.maxlen = max;
    q.mesh_packet_id = id;
    return m;
}

inline meshtastic::MeshPacket data_packet(std::uint32_t from, std::uint32_t to, std::int32_t port,
                                          const meshtastic::Bytes& payload, std::uint32_t id = 0) {
    meshtastic::MeshPacket p;
    p.from = from;
    p.to = to;
    p.id = id;
    auto& d = p.payload_variant.set_decoded();
    d.portnum = port;
    d.payload = payload;
    return p;
}

inline meshtastic::Bytes bytes(std::string_view s) { return meshtastic::Bytes(s.begin(), s.end()); }

}  // namespace zorvi::mesh::testing
