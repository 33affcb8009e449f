// Runs the real window shell under Xvfb with a test page that drives every check through the
// command channel and reports each result back.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/app_config.hpp"
#include "app/setup.hpp"
#include "app/shell/shell.hpp"
#include "support/heap_peak.hpp"

namespace zorvi::assets {
// Only declared here. The first test puts this table into the configuration in place of the
// generated assets, so the window opens the test page.
AssetTable window_test_page();
}

namespace zorvi::shell {
namespace {

// Filled through the "report" and "done" commands and read by the test after run() has returned.
// It has no lock of its own, so the worker threads must not touch it.
struct Results {
    // Keyed by check name, with the verdict and a detail text. A second report under the same name
    // replaces the first.
    std::map<std::string, std::pair<bool, std::string>> checks;
    bool done = false;
};

// The slow tile blocks its thread until the page releases it.
struct Gate {
    // Guards both flags. Neither flag is ever set back, so once the gate has been released a later
    // slow tile passes without waiting.
    std::mutex m;
    std::condition_variable cv;
    bool blocked = false;
    bool released = false;
};

// Which thread let go of the page's script context that a held call is answered in.
struct ContextWatch {
    // Taken when the watch is built as part of TestCommands, which happens on the test's own
    // thread, the one that later calls run().
    std::thread::id main = std::this_thread::get_id();
    // Atomic because the release may happen on a worker thread while a command reads the flags.
    // on_main is stored before released, so whoever sees released as true can rely on on_main too.
    std::atomic<bool> released = false;
    std::atomic<bool> on_main = false;
};

// The script context WebKit makes the page's values in, as it hands out the value of a script run
// in the window; the watch learns where it goes.
void watch_page_context(ContextWatch& watch, const Responder& r) {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l && !view; l = l->next) {
        GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(windows);
    if (!view) return r.reject("the window has no web view");
    // The script ends after this function has returned, so the callback needs its own copy of the
    // responder. The watch is held by reference and has to outlive the page's context, because the
    // weak reference below keeps its address.
    struct Ask {
        ContextWatch& watch;
        Responder r;
    };
    webkit_web_view_evaluate_javascript(
        view, "0", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership back from the C callback's pointer, so the Ask is freed on both ways
            // out.
            std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (!value) return ask->r.reject("the script in the window gave no value");
            ask->watch.released = false;
            // The weak reference doesn't keep the context alive. Its callback runs on whichever
            // thread drops the last strong reference, which is how the comparison with main tells
            // where the context went.
            g_object_weak_ref(
                G_OBJECT(jsc_value_get_context(value)),
                [](gpointer data, GObject*) {
                    auto* watch = static_cast<ContextWatch*>(data);
                    watch->on_main = std::this_thread::get_id() == watch->main;
                    watch->released = true;
                },
                &ask->watch);
            // The value holds a reference to its context, so the watch has to be in place before
            // the value is released.
            g_object_unref(value);
            ask->r.resolve(nullptr);
        },
        new Ask{watch, r});
}

// Answers the page's commands by name. A true result from invoke means the name was known, not
// that the call has been answered: a copied responder can answer later or from another thread.
class TestCommands final : public Dispatcher {
public:
    TestCommands(Results& r, Gate& g) : results_(r), gate_(g) {}

    bool invoke(App& app, CommandCall& call) override {
        const auto& a = call.payload;
        if (call.name == "ping") {
            call.responder.resolve({{"pong", a}, {"count", ++pings_}});
        } else if (call.name == "async_echo") {
            // The value is read before the thread starts, so a missing "v" throws out of invoke
            // instead of ending the process from the worker.
            std::thread([r = call.responder, v = a.at("v")] { r.resolve(v); }).detach();
        } else if (call.name == "hold_answer") {
            held_ = call.responder;
        } else if (call.name == "watch_context") {
            watch_page_context(watch_, call.responder);
        } else if (call.name == "answer_held_from_thread") {
            // Answering moves the held call out, so asking twice for one held call is rejected the
            // second time.
            if (!held_) {
                call.responder.reject("No call is held");
                return true;
            }
            call.responder.resolve(nullptr);
            // An answer of many members is slow to free: the worker lets go of the call after the
            // main thread has sent it.
            std::thread([app = app.handle(), held = *std::exchange(held_, std::nullopt), n = a.at("n").get<int>()] {
                PageJson many = PageJson::array();
                for (int i = 0; i < n; ++i) many.push_back(PageJson::object());
                held.resolve(std::move(many));
                app->emit("held answered", nullptr);
            }).detach();
        } else if (call.name == "context_released") {
            call.responder.resolve({{"released", watch_.released.load()}, {"onMain", watch_.on_main.load()}});
        } else if (call.name == "fail") {
            call.responder.reject("No radio connected");
        } else if (call.name == "emit_from_thread") {
            std::thread([app = app.handle(), e = a.at("event").get<std::string>(), p = a.at("payload"),
                         r = call.responder] {
                app->emit(e, p);
                r.resolve(nullptr);
            }).detach();
        } else if (call.name == "emit_burst_from_thread") {
            std::thread([app = app.handle(), n = a.at("n").get<int>(), e = a.value("event", std::string("burst")),
                         r = call.responder] {
                // With n = 3 the events carry 0, 1 and 2, so a gap or a swapped pair shows in the
                // page.
                for (int i = 0; i < n; ++i) app->emit(e, {{"i", i}});
                r.resolve(nullptr);
            }).detach();
        } else if (call.name == "emit_large_from_thread") {
            std::thread([app = app.handle(), n = a.at("n").get<int>(), size = a.at("size").get<std::size_t>(),
                         r = call.responder] {
                for (int i = 0; i < n; ++i) app->emit("large", {{"i", i}, {"text", std::string(size, 'x')}});
                r.resolve(nullptr);
            }).detach();
        } else if (call.name == "heap_in_use") {
            call.responder.resolve({{"bytes", static_cast<double>(test_support::heap_in_use())}});
        } else if (call.name == "emit_text_from_thread") {
            std::thread([app = app.handle(), e = a.at("event").get<std::string>(), t = a.at("text").get<std::string>(),
                         r = call.responder] {
                app->emit_text(e, t);
                r.resolve(nullptr);
            }).detach();
        } else if (call.name == "wait_for_slow_tile") {
            // Waits on a thread of its own so that invoke returns at once. If the tile is already
            // blocked, the flag is set and the answer comes without a wait.
            std::thread([this, r = call.responder] {
                std::unique_lock lock(gate_.m);
                gate_.cv.wait(lock, [this] { return gate_.blocked; });
                r.resolve(nullptr);
            }).detach();
        } else if (call.name == "release_tile") {
            {
                // The flag changes under the lock, so a tile thread between its check and its
                // sleep can't miss the wake-up.
                std::lock_guard lock(gate_.m);
                gate_.released = true;
            }
            gate_.cv.notify_all();
            call.responder.resolve(nullptr);
        } else if (call.name == "report") {
            results_.checks[a.at("name").get<std::string>()] = {a.at("ok").get<bool>(), a.at("detail").get<std::string>()};
            call.responder.resolve(nullptr);
        } else if (call.name == "done") {
            results_.done = true;
            call.responder.resolve(nullptr);
            app.exit(0);
        } else {
            return false;
        }
        return true;
    }

private:
    Results& results_;
    Gate& gate_;
    int pings_ = 0;
    std::optional<Responder> held_;
    ContextWatch watch_;
};

TEST(ShellWindow, PageDrivesTheChannel) {
    Results results;
    Gate gate;

    auto config = app::generated_context();
    config.assets = assets::window_test_page();

    Builder builder;
    builder
        .register_scheme("tiles",
                         [&gate](App&, std::string path, SchemeResponder responder) {
                             // Answering from a new thread keeps a slow tile from holding up the
                             // caller. A request for /v/9/9/9 gets an empty 204, while /v/1/2/3
                             // gets a 200 with the body "tile /v/1/2/3".
                             std::thread([&gate, path, responder] {
                                 if (path.starts_with("/slow/")) {
                                     std::unique_lock lock(gate.m);
                                     gate.blocked = true;
                                     gate.cv.notify_all();
                                     // Waiting gives up the mutex, which lets "wait_for_slow_tile"
                                     // see the blocked flag and "release_tile" set the other one.
                                     gate.cv.wait(lock, [&gate] { return gate.released; });
                                 }
                                 if (path == "/v/9/9/9")
                                     responder.respond({204, "", {{"Access-Control-Allow-Origin", "*"}}, ""});
                                 else
                                     responder.respond({200, "application/x-protobuf",
                                                        {{"Access-Control-Allow-Origin", "*"}}, "tile " + path});
                             }).detach();
                         })
        .plugin("dialog")
        .plugin("opener")
        .plugin("notification")
        .plugin("clipboard-manager")
        .setup([](App& app) -> Status {
            // Sent before the page exists: it must wait for the page's first listen.
            app.emit("early", {{"n", 1}, {"text", "before the page listened"}});
            return app.create_window(app.config().windows.front(), [](Permission) { return false; });
        })
        .dispatcher(std::make_shared<TestCommands>(results, gate));

    auto application = builder.build(std::move(config));
    ASSERT_TRUE(application.has_value()) << application.error().message();

    // A page that stops reporting must not hang the suite. The limit stands only for a hang: a
    // loaded machine running other window tests beside this one takes long to start the web view.
    auto app = application->handle();
    std::mutex watch_m;
    std::condition_variable watch_cv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lock(watch_m);
        // The wait gives false only when the run is still unfinished after the limit. The exit is
        // then handed to the main thread, and its code 3 makes the status check below fail.
        if (!watch_cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished; }))
            app->run_on_main([app] { app->exit(3); });
    });

    int status = application->run();
    {
        std::lock_guard lock(watch_m);
        finished = true;
    }
    watch_cv.notify_all();
    watchdog.join();
    EXPECT_EQ(status, 0) << "the page did not finish its checks";
    EXPECT_TRUE(results.done);

    // These names must match the page's reports letter for letter. A listed check that never
    // reports is a failure; a reported one that isn't listed here is not looked at.
    const char* expected[] = {"queued event",
                              "round trip",
                              "answer from another thread",
                              "the page's script context goes on the main thread",
                              "unknown command",
                              "command error",
                              "plugin refused",
                              "clipboard",
                              "event from another thread",
                              "text event keeps member order",
                              "a burst comes in order, in few batches",
                              "delivered batches are let go",
                              "unlisten",
                              "wrong key refused",
                              "other origin refused",
                              "page and its policy",
                              "connect-src",
                              "missing tile",
                              "worker tiles",
                              "main loop free during a slow tile",
                              "window size",
                              "new windows refused",
                              "navigation elsewhere refused",
                              "events reach a page that replaced one mid-batch"};
    for (const char* name : expected) {
        auto it = results.checks.find(name);
        if (it == results.checks.end()) {
            ADD_FAILURE() << name << ": not reported";
            continue;
        }
        EXPECT_TRUE(it->second.first) << name << ": " << it->second.second;
        std::printf("%s: %s\n", name, it->second.second.c_str());
    }
}

// With no window configured, building still succeeds and the failure comes out of run(), as a
// status and a line on stderr.
TEST(ShellWindow, SetupWithoutAWindowEndsTheStart) {
    auto config = app::generated_context();
    config.windows.clear();
    Builder builder;
    builder.setup(app::setup_app);
    auto application = builder.build(std::move(config));
    ASSERT_TRUE(application.has_value()) << application.error().message();
    testing::internal::CaptureStderr();
    int status = application->run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    // Compares the whole captured text, so one more line on stderr during the run also fails the
    // test.
    EXPECT_EQ(err, "Failed to setup app: The application configuration file defines no window\n");
}

}  // namespace
}  // namespace zorvi::shell
