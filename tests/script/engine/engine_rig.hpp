#pragma once

// An engine on the runtime with a monotonic clock and a local time the test sets, and every
// "script" notification kept.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "radio/radio.hpp"
#include "radio/watch.hpp"
#include "script/engine/engine.hpp"
#include "support/eventually.hpp"

namespace zorvi::script::testing {

using namespace std::chrono_literals;
using test_support::eventually;

// Moves only when told; sleepers on any thread wake on each move.
class FakeClock {
public:
    SendClock clock() {
        return SendClock{
            .now = [this] { return now(); },
            .sleep_until = [this](SendClock::TimePoint at) -> asio::awaitable<void> {
                if (broken) throw std::runtime_error("the clock broke");
                last_at_ = at.time_since_epoch().count();
                ++sleepers_;
                ++begun_;
                struct Leave {
                    std::atomic<int>& n;
                    ~Leave() { --n; }
                } leave{sleepers_};
                for (;;) {
                    auto rx = ticks_.subscribe();
                    if (now() >= at) co_return;
                    co_await rx.next();
                }
            },
        };
    }
    SendClock::TimePoint now() const { return SendClock::TimePoint(std::chrono::nanoseconds(ticks_.current())); }
    void advance(std::chrono::nanoseconds d) { ticks_.store(ticks_.current() + d.count()); }
    int sleepers() const { return sleepers_.load(); }
    // How many waits have begun so far.
    int begun() const { return begun_.load(); }
    // Every wait throws something that is not a cancellation.
    std::atomic<bool> broken{false};
    // One sleeper, waiting for a moment still to come: nothing is due before the next move.
    bool one_asleep() const { return sleepers_.load() == 1 && last_at_.load() > ticks_.current(); }

private:
    radio::Watch<std::int64_t> ticks_{};
    std::atomic<int> sleepers_{0};
    std::atomic<int> begun_{0};
    std::atomic<std::int64_t> last_at_{0};
};

struct EngineRig {
    FakeClock fake;
    radio::Radio radio;
    std::mutex mutex;
    LocalTime local{2025, 3, 1, 10, 0};
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::function<void(std::string_view, const nlohmann::json&)> hook;
    std::shared_ptr<Engine> engine;

    // Follows `source`'s sessions when given, else a radio of its own that never connects.
    explicit EngineRig(std::shared_ptr<mesh::Mesh> mesh = nullptr, const radio::Radio* source = nullptr) {
        EngineOptions o;
        o.wall_ms = [] { return std::int64_t(1'700'000'000'000); };
        o.local = [this] {
            std::lock_guard lock(mutex);
            return local;
        };
        o.clock = fake.clock();
        engine = Engine::make(
            std::move(mesh), (source ? *source : radio).follow_session(),
            [this](std::string_view kind, const nlohmann::ordered_json& sent) {
                const nlohmann::json data(sent);
                decltype(hook) h;
                {
                    std::lock_guard lock(mutex);
                    events.emplace_back(std::string(kind), data);
                    h = hook;
                }
                if (h) h(kind, data);
            },
            std::move(o));
    }
    ~EngineRig() {
        engine->stop_all_scripts();
        // A stopped run ends at its next waiting point and still reports then; each run holds the
        // engine, so the rig waits until none does.
        (void)test_support::eventually([&] { return engine.use_count() == 1; }, std::chrono::seconds(10));
    }

    void set_local(int hour, int minute) {
        std::lock_guard lock(mutex);
        local.hour = hour;
        local.minute = minute;
    }
    void add(std::string id, std::string source, Perms perms = {}, std::uint32_t interval = 30) {
        auto list = engine->copy_script_list();
        ScriptDef def;
        def.id = std::move(id);
        def.source = std::move(source);
        def.perms = perms;
        def.send_interval_secs = interval;
        list.push_back(std::move(def));
        engine->put_scripts(std::move(list));
    }
    // "level: text" of each log line.
    std::vector<std::string> log(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& l : engine->logs(id)) out.push_back(l.level + ": " + l.text);
        return out;
    }
    bool logged(const std::string& id, const std::string& line) const {
        auto lines = log(id);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string state(const std::string& id) const {
        for (const auto& s : engine->script_status_json())
            if (s["id"] == id) return s["state"].get<std::string>() + (s["error"].is_null() ? "" : " / " + s["error"].get<std::string>());
        return "?";
    }
    std::vector<std::pair<std::string, nlohmann::json>> events_of(std::string_view kind) {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, nlohmann::json>> out;
        for (const auto& e : events)
            if (e.first == kind) out.push_back(e);
        return out;
    }
};

}  // namespace zorvi::script::testing
