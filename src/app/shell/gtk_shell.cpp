/*
 * Runs a GTK program whose windows each show a WebKit page served from the program's own assets,
 * and carries commands and events between that page and the C++ side. Builder gathers hooks,
 * schemes and options, build() moves them into an Application::Impl shared by the callbacks below,
 * and run() starts the setup hook inside the GTK loop. A page's message goes through on_message,
 * which checks address and key, then on to a plug-in or the dispatcher, and the answer returns on
 * the main thread. Events go the other way: emit_text fills a locked inbox, take_inbox spreads it
 * over the windows, and pump sends batches once the page has said it is ready. Windows, views and
 * dialogs belong to the main thread; the inbox and the tray map have mutexes because other threads
 * reach them.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/command_args.hpp"
#include "app/shell/gtk_util.hpp"
#include "app/shell/page_message.hpp"
#include "app/shell/paths.hpp"
#include "app/shell/event_queue.hpp"
#include "app/shell/plugins.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/tray.hpp"
#include "logging/log.hpp"
#include "vault/secret.hpp"

namespace zorvi::shell {

// The page's end of the channel as script text. It holds a slot that create_window fills with the
// channel key before the script is injected.
extern const std::string_view bridge_script_source;

namespace {

// These three names are tied together. The origin must begin with the scheme registered in
// build(), and the handler name is spelled out again in the signal detail that create_window
// connects to, so a change to one has to be made in both places.
constexpr const char* app_scheme = "zorvi";
constexpr const char* app_origin = "zorvi://app";
constexpr const char* message_handler = "zorvi";
// Events waiting for a page that has not listened yet; past this the oldest are dropped.
constexpr std::size_t max_pending_events = 4096;
// Events reach the page in batches, one script call each, and the next call waits for the page
// to finish the last one: a burst costs the page a few tasks, not one per event.
constexpr std::size_t max_batch_events = 1000;
// 131072 bytes. take_batch tests the size before it adds an event, so a batch may run over by the
// length of its last event, and a single larger event still goes out alone.
constexpr std::size_t max_batch_bytes = 128 << 10;
// Calls follow one another at most this often, so a flood of small events is coalesced; a
// backlog (the last batch was cut at a limit) goes on as fast as the page takes it.
constexpr gint64 batch_interval_us = 50'000;

// Makes the command channel's key: 32 random bytes written as 64 lower-case hex digits. Hex needs
// no escaping where the key is pasted into the bridge script.
std::string random_key() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may fill less than asked for or be interrupted by a signal, so the loop goes
        // on from `got` until all 32 bytes are there.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Without a random source the channel cannot be keyed; refuse to start rather than
            // run with a guessable key.
            std::fputs("Zorvi cannot read random bytes for its command channel\n", stderr);
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xAF becomes "af", and 0x05 keeps its zero as "05".
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

// Gathers the differences of all bytes instead of stopping at the first one, so the time taken
// does not tell how much of a guessed key was right. The early return reveals just the length,
// which is fixed for the channel key.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_app_url(std::string_view uri) {
    std::string_view origin = app_origin;
    if (!uri.starts_with(origin)) return false;
    auto rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/';
}

// Turns a SchemeResponse into WebKit's answer. g_bytes_new copies the body and the stream takes
// its own reference to the bytes, so WebKit can read on after `r` is gone and the unref at the end
// drops just this function's share.
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& r) {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    auto owned = GObjectRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
    WebKitURISchemeResponse* response = owned.get();
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!r.content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
        soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    }
    for (auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_bytes_unref(bytes);
}

// The responder of one scheme request: holds the request until the answer is back on the main
// thread.
SchemeResponder responder_for(WebKitURISchemeRequest* request) {
    // The handler may keep the responder and answer later from another thread. The shared
    // reference keeps the request alive until then, and the answer itself is posted to the main
    // thread.
    auto held = make_main_owned<GObjectRef<WebKitURISchemeRequest>>(GObjectRef<WebKitURISchemeRequest>::share(request));
    return SchemeResponder([held](SchemeResponse r) {
        invoke_on_main([held, r = std::move(r)] { finish_scheme_request(held->get(), r); });
    });
}

// A call from the page waiting for its answer, and the context the answer is made in.
struct PendingReply {
    // Takes a reference to both objects, because WebKit's own last just for the signal call while
    // the answer may come much later. Copying is deleted since the destructor drops the reply's
    // reference, and a copy would drop it twice.
    PendingReply(JSCContext* context, WebKitScriptMessageReply* r)
        : js(GObjectRef<JSCContext>::share(context)), reply(webkit_script_message_reply_ref(r)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { webkit_script_message_reply_unref(reply); }

    GObjectRef<JSCContext> js;
    WebKitScriptMessageReply* reply;
};

// Sorts WebKit's request classes into the shell's own kinds. A class not listed becomes `other`,
// so the window's policy is still asked about it.
Permission permission_kind(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return Permission::geolocation;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return Permission::media;
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return Permission::notifications;
    if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return Permission::pointer_lock;
    return Permission::other;
}

}  // namespace

ChannelFacts channel_facts() { return {app_origin}; }

// One window and its page. Impl::windows owns it through a unique_ptr, so its address holds still
// while the vector grows; the signal handlers rely on that, as they receive it as a raw pointer.
// on_destroy ends its life.
struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GObjectRef<WebKitUserContentManager> content;
    PermissionPolicy policy;
    bool page_ready = false;
    // Events not yet handed to the page: held while it has not listened, then sent in batches.
    PageEventQueue pending;
    // True from pump() handing over a batch until the page has finished it or a new document
    // replaces the page. It keeps at most one batch out at a time.
    bool in_flight = false;
    // A new document starts a new generation: a batch still out with the old one no longer counts.
    unsigned generation = 0;
    // A timer is already due to call pump() again, so further events just wait in the queue and do
    // not start a second one.
    bool timer_set = false;
    // Monotonic time of the last batch in microseconds, so a change of the wall clock cannot
    // stretch or shorten the interval.
    gint64 last_batch_us = 0;
    // The last batch was cut at a limit: the rest goes as soon as the page is done with it.
    bool backlog = false;
    struct Application::Impl* impl = nullptr;
};

// What on_custom_scheme receives for one registered scheme. WebKit keeps just the raw pointer, so
// Impl::schemes holds the entry for as long as the Impl lives.
struct SchemeEntry {
    std::string scheme;
    SchemeHandler handler;
    struct Application::Impl* impl = nullptr;
};

// Everything the builder collects; build() moves it whole into the Impl. The key is made along
// with it, so all windows of one application share a single key.
struct Builder::Parts {
    std::string key = random_key();
    std::vector<std::pair<std::string, SchemeHandler>> schemes;
    std::set<std::string> plugins;
    SetupHook setup;
    CloseHook close_hook;
    // Starts as a dispatcher without commands, so on_message has something to ask even when
    // dispatcher() was not called.
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<NoCommands>();
    ShellOptions options;
};

// The running application behind the App interface. Inbox calls, timers and batch callbacks hold
// it weakly and do nothing once it is gone, while run() and handle() hold it strongly.
struct Application::Impl final : App, std::enable_shared_from_this<Application::Impl> {
    AppConfig cfg;
    Builder::Parts parts;
    Registry registry;
    WebKitWebContext* context = nullptr;
    std::vector<std::unique_ptr<SchemeEntry>> schemes;
    std::vector<std::unique_ptr<Window>> windows;
    PageEventQueue early;  // events sent before any window
    // Events emitted from any thread wait here; one main-loop call takes all that gathered.
    std::mutex inbox_mutex;
    PageEventQueue inbox;
    // Guarded by inbox_mutex. True while a take_inbox() call waits in the main loop, so a burst of
    // events queues one call and not one per event.
    bool inbox_scheduled = false;
    std::unique_ptr<Plugins> plugins;
    int exit_code = 0;
    // Makes exit() quit the loop once, and lets run() skip the loop when the end was asked for
    // before it began.
    bool ended = false;
    // Trays are made and removed on the main thread, but has_tray() has no such demand, so the map
    // is locked everywhere.
    mutable std::mutex trays_mutex;
    std::map<std::string, std::unique_ptr<Tray>> trays;
    // libnotify is set up at the first notification. The outcome stays in notify_ok, so a failed
    // set-up is not tried again.
    std::once_flag notify_once;
    bool notify_ok = false;
    // The configuration's default window icon, for the tray too; empty without one.
    TrayImage tray_image;

    const AppConfig& config() const override { return cfg; }
    std::shared_ptr<App> handle() override { return shared_from_this(); }
    Registry& state() override { return registry; }

    std::optional<std::filesystem::path> data_dir() const override {
        return data_dir_for(cfg.identifier, process_env());
    }
    std::filesystem::path temp_dir() const override { return temp_dir_from(process_env()); }

    void run_on_main(std::function<void()> work) override { invoke_on_main(std::move(work)); }

    // Invalid UTF-8 inside the payload's strings is replaced while dumping; with the default
    // handler, dump() would throw at the first bad byte.
    void emit(const std::string& event, PageJson payload) override {
        emit_text(event, payload.dump(-1, ' ', false, PageJson::error_handler_t::replace));
    }

    void emit_text(const std::string& event, std::string text) override {
        // The page receives the payload as a GLib string, which must be valid UTF-8.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
            // Replaces the invalid bytes with U+FFFD and returns a new string, which is copied
            // before it is freed.
            gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
            text = valid;
            g_free(valid);
        }
        bool schedule = false;
        {
            std::lock_guard lock(inbox_mutex);
            inbox.push(event, std::move(text));
            // exchange returns the old value: of three events emitted before the loop runs, the
            // first sees false and schedules, the other two see true, and a single take_inbox()
            // picks up all three.
            schedule = !std::exchange(inbox_scheduled, true);
        }
        if (!schedule) return;
        // Held weakly so that a call still waiting in the loop does not keep the application
        // alive.
        std::weak_ptr<Impl> self = shared_from_this();
        invoke_on_main([self] {
            if (auto impl = self.lock()) impl->take_inbox();
        });
    }

    // Takes everything that gathered with one swap, so emitting threads are held up just for that
    // moment. The flag is cleared under the same lock: an event pushed afterwards finds it false
    // and schedules a new call, so none is left behind in the inbox.
    void take_inbox() {
        PageEventQueue taken;
        {
            std::lock_guard lock(inbox_mutex);
            std::swap(taken, inbox);
            inbox_scheduled = false;
        }
        if (windows.empty()) {
            // Set-up may report before it opens the main window; that window gets these.
            early.append(taken);
            while (early.size() > max_pending_events) early.pop_front();
            return;
        }
        // Each window gets all the events. append() empties its source, so every window but the
        // last is given a copy; with three windows that means two copies and one move.
        for (std::size_t i = 0; i < windows.size(); ++i) {
            auto& w = *windows[i];
            if (i + 1 < windows.size()) {
                PageEventQueue copy = taken;
                w.pending.append(copy);
            } else {
                w.pending.append(taken);
            }
            // The cap of 4096 applies while the page has not listened yet. A listening page drains
            // its queue through pump() instead.
            if (!w.page_ready)
                while (w.pending.size() > max_pending_events) w.pending.pop_front();
            pump(w);
        }
    }

    Window* window_of(WebKitWebView* view) const {
        for (auto& w : windows)
            if (w->view == view) return w.get();
        return nullptr;
    }

    // Hands the page the next batch, unless one is still being worked on or the last went out
    // less than an interval ago (then a timer comes back for it).
    void pump(Window& w) {
        // Each reason to stop has something that calls pump() again: the page's "ready" message,
        // the end of the batch that is out, the timer, or take_inbox() with new events. A new
        // condition here needs such a caller too, or the queue stalls.
        if (!w.page_ready || w.in_flight || w.timer_set || w.pending.empty()) return;
        gint64 now = g_get_monotonic_time();
        // Sent at 1,000,000 and now 1,030,000 leaves a wait of 20,000 microseconds. After a batch
        // that was cut at a limit the wait is skipped. The first batch finds last_batch_us at 0
        // and goes at once.
        if (gint64 wait = w.last_batch_us + batch_interval_us - now; wait > 0 && !w.backlog) {
            w.timer_set = true;
            auto* self = new std::weak_ptr<Impl>(shared_from_this());
            // The reference keeps the view's address from being reused while the timer waits, so
            // window_of() cannot take a newer view for this one.
            auto* view = WEBKIT_WEB_VIEW(g_object_ref(w.view));
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, static_cast<guint>((wait + 999) / 1000),
                [](gpointer data) -> gboolean {
                    auto* parts = static_cast<std::pair<std::weak_ptr<Impl>*, WebKitWebView*>*>(data);
                    if (auto impl = parts->first->lock()) {
                        // The window may have closed in the meantime; window_of() then finds
                        // nothing and the timer just ends.
                        if (auto* found = impl->window_of(parts->second)) {
                            found->timer_set = false;
                            impl->pump(*found);
                        }
                    }
                    return G_SOURCE_REMOVE;
                },
                new std::pair<std::weak_ptr<Impl>*, WebKitWebView*>(self, view),
                [](gpointer data) {
                    auto* parts = static_cast<std::pair<std::weak_ptr<Impl>*, WebKitWebView*>*>(data);
                    delete parts->first;
                    g_object_unref(parts->second);
                    delete parts;
                });
            return;
        }
        std::string batch = w.pending.take_batch(max_batch_events, max_batch_bytes);
        // Read after the batch was taken: whatever is left did not fit, so the next batch may
        // follow without waiting out the interval.
        w.backlog = !w.pending.empty();
        w.in_flight = true;
        w.last_batch_us = now;
        deliver(w, batch, new Delivery{shared_from_this(), w.generation});
    }

    // Travels with a batch to its completion callback, which owns it. The generation tells which
    // document the batch was sent to.
    struct Delivery {
        std::weak_ptr<Impl> impl;
        unsigned generation;
    };

    // Passes the batch as an argument of the script call, not as part of the script's text, so its
    // content needs no escaping. The completion callback comes after the page's function is done,
    // including a promise it returns, and that is what paces the batches.
    static void deliver(Window& w, const std::string& batch, Delivery* out) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "batch", g_variant_new_string(batch.c_str()));
        // Held by us and let go after the call: WebKit does not sink the floating reference, so
        // each batch's text would otherwise stay allocated for the life of the program.
        GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&b));
        webkit_web_view_call_async_javascript_function(
            w.view, "return window.__ZORVI_DELIVER__(batch);", -1, arguments, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes ownership first, so every way out of the callback frees the Delivery.
                std::unique_ptr<Delivery> out(static_cast<Delivery*>(data));
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                    &error);
                if (v) g_object_unref(v);
                // The events of a failed batch have already left the queue and are not sent again.
                // The code below still clears in_flight, so later events go on.
                if (error) {
                    log::debug(log::app, "events not delivered: {}", error->message);
                    g_error_free(error);
                }
                auto impl = out->impl.lock();
                if (!impl) return;
                // A batch sent in generation 3 may end after a new document made it 4. Its end
                // must not clear in_flight then, because the flag now speaks of the new document's
                // batch.
                if (auto* w = impl->window_of(WEBKIT_WEB_VIEW(source)); w && w->generation == out->generation) {
                    w->in_flight = false;
                    impl->pump(*w);
                }
            },
            out);
        g_variant_unref(arguments);
    }

    // Shows a desktop notification, and returns the service's own words as the detail when showing
    // fails.
    Status notify(const std::string& title, const std::string& body) override {
        std::call_once(notify_once, [this] { notify_ok = notify_init(cfg.product_name.c_str()); });
        if (!notify_ok) return fail("Desktop notifications aren't available");
        NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        GError* error = nullptr;
        bool shown = notify_notification_show(n, &error);
        g_object_unref(n);
        if (!shown) {
            std::string detail = error ? error->message : "";
            if (error) g_error_free(error);
            return fail("The notification couldn't be shown", detail);
        }
        return {};
    }

    // Labels are unique because create_window refuses one already in use, so the first match is
    // the only one. An unknown label gives null, which the window methods below treat as nothing
    // to do.
    Window* find(const std::string& label) const {
        for (auto& w : windows)
            if (w->label == label) return w.get();
        return nullptr;
    }
    bool has_window(const std::string& label) const override {
        assert_main_thread();
        return find(label) != nullptr;
    }
    void show_window(const std::string& label) override {
        assert_main_thread();
        if (auto* w = find(label)) {
            // Three steps for three states: show brings back a hidden window, deiconify a
            // minimised one, and present raises one that lies behind others.
            gtk_widget_show(w->window);
            gtk_window_deiconify(GTK_WINDOW(w->window));
            gtk_window_present(GTK_WINDOW(w->window));
        }
    }
    void hide_window(const std::string& label) override {
        assert_main_thread();
        if (auto* w = find(label)) gtk_widget_hide(w->window);
    }
    void minimize_window(const std::string& label) override {
        assert_main_thread();
        if (auto* w = find(label)) gtk_window_iconify(GTK_WINDOW(w->window));
    }

    Status ensure_tray(TrayIcon icon) override {
        assert_main_thread();
        std::lock_guard lock(trays_mutex);
        // Asking again for a tray that exists succeeds and leaves it as it is; the new icon is not
        // applied.
        if (trays.contains(icon.id)) return {};
        // Copied before the icon is moved into Tray::create, since the id is still needed as the
        // map's key.
        std::string id = icon.id;
        auto tray = Tray::create(std::move(icon), cfg.product_name, tray_image);
        if (!tray) return fail(tray.error());
        trays.emplace(std::move(id), std::move(*tray));
        return {};
    }
    bool has_tray(const std::string& id) const override {
        std::lock_guard lock(trays_mutex);
        return trays.contains(id);
    }
    void remove_tray(const std::string& id) override {
        assert_main_thread();
        // Declared before the lock so that it is destroyed after it: the tray's own clean-up then
        // runs with the mutex already released.
        std::unique_ptr<Tray> gone;
        std::lock_guard lock(trays_mutex);
        if (auto it = trays.find(id); it != trays.end()) {
            gone = std::move(it->second);
            trays.erase(it);
        }
    }
    // The latest code wins, even when the loop has already been told to quit; the quit itself
    // happens once.
    void exit(int code) override {
        assert_main_thread();
        exit_code = code;
        if (!ended) {
            ended = true;
            gtk_main_quit();
        }
    }

    void open_dialog(OpenDialog o, std::function<void(std::optional<std::vector<std::string>>)> done) override {
        plugins->open_dialog(parent_window(), std::move(o), std::move(done));
    }
    void save_dialog(SaveDialog o, std::function<void(std::optional<std::string>)> done) override {
        plugins->save_dialog(parent_window(), std::move(o), std::move(done));
    }
    void message_dialog(std::string title, std::string message, std::string kind, std::function<void()> done) override {
        plugins->message_dialog(parent_window(), std::move(title), std::move(message), std::move(kind), std::move(done));
    }
    // Dialogs belong to the oldest window still open, or have no parent when there is none.
    GtkWindow* parent_window() const { return windows.empty() ? nullptr : GTK_WINDOW(windows.front()->window); }

    Status create_window(const WindowConfig& wc, PermissionPolicy policy) override;
    void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void serve_app(WebKitURISchemeRequest* request);
};

namespace {

// TRUE tells WebKit that the reply is taken care of, though it may be sent later. on_message has
// taken its own reference to it by then.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->impl->on_message(*w, value, reply);
    return TRUE;
}

// Keeps the view on the program's own pages. Requests for a new window are dropped, navigation
// must lead to the app origin or one of two blank documents, and other decisions, such as how to
// treat a response, return FALSE and are left to WebKit.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    // about:blank and about:srcdoc are inert documents without the bridge.
    if (is_app_url(u) || u == "about:blank" || u == "about:srcdoc") {
        webkit_policy_decision_use(decision);
    } else {
        log::debug(log::app, "navigation refused: {}", u);
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// Null means that no view is made, so a script's attempt to open a window comes to nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A window without a policy denies every request; with one, the policy's answer decides.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* w = static_cast<Window*>(data);
    bool allow = w->policy && w->policy(permission_kind(request));
    if (allow)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    log::warn(log::app, "the page's web process ended (reason {}); reloading", static_cast<int>(reason));
    // Cleared here and not just when the reload commits, so events emitted in between wait for the
    // new page instead of going to a dead process.
    w->page_ready = false;
    webkit_web_view_reload(view);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has a fresh bridge with no listeners: hold events until it listens.
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* w = static_cast<Window*>(data);
        w->page_ready = false;
        // The old document may never answer for a batch it was working through.
        w->in_flight = false;
        ++w->generation;
    }
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* t = webkit_web_view_get_title(view);
    // A page without a title leaves the window's configured one in place.
    if (t && *t) gtk_window_set_title(GTK_WINDOW(w->window), t);
}

// TRUE keeps the window open, which is how a close hook can hide it or ask first. Without a hook,
// or when it returns false, GTK goes on to destroy the window and on_destroy follows.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto& hook = w->impl->parts.close_hook;
    return hook && hook(*w->impl, w->label) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Copied out first because erasing the entry below frees `w`, and the Impl is still needed
    // after that.
    auto* impl = w->impl;
    for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
        if (it->get() == w) {
            impl->windows.erase(it);
            break;
        }
    }
    // Closing the last window ends the program. Passing the stored code back keeps one that an
    // earlier exit() set.
    if (impl->windows.empty()) impl->exit(impl->exit_code);
}

}  // namespace

// Builds the window in an order that matters: message handler and bridge script first, then the
// view that uses them, then the signals, and the page load last. The window joins the list at the
// end, so a failed step leaves no half-made entry there.
Status Application::Impl::create_window(const WindowConfig& wc, PermissionPolicy policy) {
    assert_main_thread();
    if (find(wc.label)) return fail(fmt::format("A window labelled {} already exists", wc.label));
    auto w = std::make_unique<Window>();
    w->label = wc.label;
    w->policy = std::move(policy);
    w->impl = this;
    // The first window inherits what was emitted before it. While any window is open nothing is
    // added to `early`, so a further window starts with an empty queue.
    w->pending = std::exchange(early, PageEventQueue());

    w->content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), message_handler,
                                                                                nullptr))
        return fail("The window's command channel couldn't be set up");
    g_signal_connect(w->content.get(), "script-message-with-reply-received::zorvi", G_CALLBACK(on_script_message), w.get());

    std::string source(bridge_script_source);
    static constexpr std::string_view slot = "@ZORVI_CHANNEL_KEY@";
    // The slot must occur in the script: without it find() gives npos and replace() throws. Just
    // the first occurrence is filled.
    source.replace(source.find(slot), slot.size(), parts.key);
    const std::string allow = std::string(app_origin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content.get(), script);
    webkit_user_script_unref(script);

    // These properties can be set just at construction, hence g_object_new with all of them in
    // place of a plain constructor and later setters.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           w->content.get(), "is-controlled-by-automation",
                                           parts.options.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, parts.options.automation ? TRUE : FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, parts.options.automation ? TRUE : FALSE);

    // Connected before the load below, so the very first navigation already passes
    // on_decide_policy. The raw pointer stays good after the unique_ptr moves into `windows`,
    // because the Window itself does not move.
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "notify::title", G_CALLBACK(on_title), w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), wc.width, wc.height);
    if (wc.min_width > 0 || wc.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = wc.min_width;
        hints.min_height = wc.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

    std::string page = wc.url;
    if (page.empty() || page.front() != '/') page.insert(page.begin(), '/');
    webkit_web_view_load_uri(w->view, (std::string(app_origin) + page).c_str());
    gtk_widget_show_all(w->window);
    windows.push_back(std::move(w));
    return {};
}

// Handles one message from the page. It must pass the address check, parse, and carry the channel
// key before its kind is looked at, and each refusal is answered so that the page's call does not
// hang.
void Application::Impl::on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // Answers often come from worker threads; the context and the reply still go on the main one.
    auto pending = make_main_owned<PendingReply>(jsc_value_get_context(value), reply);
    Responder responder([pending](Result<PageJson> r) {
        // The text is made on the thread that answers, so a large result does not hold up the main
        // loop; just the JavaScript value has to be created there.
        invoke_on_main([pending, text = answer_text(r)] {
            auto v = GObjectRef<JSCValue>::adopt(jsc_value_new_string(pending->js.get(), text.c_str()));
            webkit_script_message_reply_return_value(pending->reply, v.get());
        });
    });

    const char* uri = webkit_web_view_get_uri(w.view);
    if (!uri || !is_app_url(uri)) {
        log::warn(log::app, "command refused: the page is not Zorvi's own ({})", uri ? uri : "no address");
        responder.reject("Commands are accepted only from Zorvi's own page");
        return;
    }
    // Gives a newly allocated string or null, and null is read as empty text. It has to be parsed
    // before the wipe below overwrites it.
    char* text = jsc_value_to_json(value, 0);
    auto read = read_page_message(text ? text : "");
    // The text may carry a passphrase; the dispatcher wipes its own copy once decoded.
    if (text) vault::wipe(std::as_writable_bytes(std::span(text, std::strlen(text))));
    g_free(text);
    if (!read) {
        responder.reject(read.error().message());
        return;
    }
    nlohmann::json& message = read->value;
    // Null unless the message is an object with a "key" member. The tests that follow run in
    // order: get_ref would throw on a value that is not a string.
    const nlohmann::json* key = message.is_object() && message.contains("key") ? &message["key"] : nullptr;
    if (!key || !key->is_string() || !same_secret(key->get_ref<const std::string&>(), parts.key)) {
        log::warn(log::app, "command refused: it did not carry the command channel's key");
        responder.reject("This call did not carry the command channel's key");
        return;
    }
    auto kind = message.value("kind", std::string());
    // The page's listeners are in place. Events held since the document was committed start to
    // flow from here.
    if (kind == "ready") {
        w.page_ready = true;
        pump(w);
        responder.resolve(nullptr);
        return;
    }
    if (kind != "invoke" || !message.contains("cmd") || !message["cmd"].is_string()) {
        responder.reject("The page sent a message the command channel doesn't know");
        return;
    }
    std::string cmd = message["cmd"].get<std::string>();
    // Moved out to avoid a second copy of the arguments. A command sent without any gets an empty
    // object, so its decoder always has an object or the page's own value to look at.
    nlohmann::json args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
    if (cmd.starts_with("plugin:")) {
        // Plug-in commands are refused here when a member was given twice. The named commands
        // receive the list in their CommandCall instead and deal with it there.
        if (!read->repeated.empty()) {
            const auto& r = read->repeated.front();
            responder.reject(fmt::format("invalid args `{}` for command `{}`: duplicate field `{}`", r.arg, cmd, r.member));
            return;
        }
        plugins->invoke(cmd, args, responder);
        return;
    }
    CommandCall call{cmd, std::move(args), responder, std::move(read->repeated)};
    // False means that no command took the call, so the answer has to come from here.
    if (!parts.dispatcher->invoke(*this, call)) responder.reject(fmt::format("Command {} not found", cmd));
}

// Serves the page's files from the asset table: 404 for a path that is not in it, 500 when the
// asset does not expand, else 200. All three carry the content security policy, so error pages are
// bound by it too.
void Application::Impl::serve_app(WebKitURISchemeRequest* request) {
    auto responder = responder_for(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Security-Policy", cfg.content_security_policy}};
    // Asset keys are plain paths ("/map/glyphs/Noto Sans Regular/0-255.pbf"); the request's is
    // percent-encoded.
    char* decoded = path ? g_uri_unescape_string(path, nullptr) : nullptr;
    // "/a%20b" is looked up as "/a b". A path with a broken escape decodes to null, which skips
    // the lookup and ends as 404.
    const assets::Asset* asset = uri && is_app_url(uri) && decoded ? assets::find_asset(cfg.assets, decoded) : nullptr;
    g_free(decoded);
    if (!asset) {
        responder.respond({404, "text/plain; charset=utf-8", headers, "Not found"});
        return;
    }
    auto bytes = assets::expand(*asset);
    if (!bytes) {
        log::error(log::app, "{}", bytes.error().describe());
        responder.respond({500, "text/plain; charset=utf-8", headers, bytes.error().message()});
        return;
    }
    responder.respond({200, std::string(assets::content_type_for(asset->key)), headers, std::move(*bytes)});
}

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// Just records the handler; WebKit learns of the scheme in build(). Like the other setters it
// writes into parts_, which build() gives away, so all of them must be called before it.
Builder& Builder::register_scheme(std::string scheme, SchemeHandler handler) {
    parts_->schemes.emplace_back(std::move(scheme), std::move(handler));
    return *this;
}
Builder& Builder::plugin(std::string name) {
    parts_->plugins.insert(std::move(name));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}
Builder& Builder::on_close_requested(CloseHook hook) {
    parts_->close_hook = std::move(hook);
    return *this;
}
Builder& Builder::dispatcher(std::shared_ptr<Dispatcher> d) {
    parts_->dispatcher = std::move(d);
    return *this;
}
Builder& Builder::options(ShellOptions o) {
    parts_->options = o;
    return *this;
}

namespace {

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Application::Impl*>(data)->serve_app(request);
}

// Hands the request to the registered handler, with "/" standing in for a missing path. The
// handler may return first and answer later through the responder.
void on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    entry->handler(*entry->impl, path ? path : "/", responder_for(request));
}

// Gives the automation session the first window's view instead of a new one, so a test drives the
// same page a user would see.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Application::Impl*>(data);
    return impl->windows.empty() ? nullptr : impl->windows.front()->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Application::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->cfg.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), impl);
}

// Makes the configuration's icon the default of every window and returns it as the tray's
// picture. A picture that does not read is logged and left out: the window still opens.
TrayImage use_default_icon(std::string_view png) {
    // No icon configured is a normal case and gives no warning.
    if (png.empty()) return {};
    GError* error = nullptr;
    auto loader = GObjectRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", &error));
    bool read = false;
    if (loader) {
        read = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
        // Closed in every case: a loader dropped open complains.
        read = gdk_pixbuf_loader_close(loader.get(), read ? &error : nullptr) && read;
    }
    // Borrowed from the loader, which lives to the end of the function. GTK takes its own
    // reference when the picture becomes the default icon.
    GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    // The loop below reads four one-byte channels per pixel, so a picture without alpha or with
    // another depth is turned down.
    if (!pixbuf || !gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_n_channels(pixbuf) != 4 ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        log::warn(log::app, "the window icon doesn't read: {}", error ? error->message : "not an RGBA picture");
        if (error) g_error_free(error);
        return {};
    }
    gtk_window_set_default_icon(pixbuf);
    TrayImage image{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.argb.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
    for (int y = 0; y < image.height; ++y) {
        // Rows may be padded, so each starts at a multiple of the stride and not of width * 4.
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < image.width; ++x) {
            const guchar* p = row + x * 4;
            // Reorders RGBA to ARGB: the bytes 10, 20, 30, 255 are stored as 255, 10, 20, 30.
            image.argb.insert(image.argb.end(), {p[3], p[0], p[1], p[2]});
        }
    }
    return image;
}

}  // namespace

// Turns the builder into an application, once: a second call finds no parts and fails. The calling
// thread becomes the main thread that the assertions in Impl check against, so run() belongs on
// the same one.
Result<Application> Builder::build(AppConfig config) {
    if (!parts_) return fail("The window shell was already built");
    mark_main_thread();
    if (!parts_->options.automation) {
        // No inspector port unless a test asked for automation.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    // Reports a missing display as an ordinary error, where plain gtk_init would end the process.
    // The parts have not been moved yet at this point.
    if (!gtk_init_check(nullptr, nullptr))
        return fail("there is no display to open the window on (DISPLAY or WAYLAND_DISPLAY is unset or unreachable)");

    auto impl = std::make_shared<Application::Impl>();
    impl->cfg = std::move(config);
    impl->parts = std::move(*parts_);
    parts_.reset();
    // Needs the configuration and the parts already in the Impl, since it reads the plug-in names
    // and the allowed commands from there; `config` itself has been moved from.
    impl->plugins = std::make_unique<Plugins>(*impl, impl->parts.plugins, impl->cfg.allowed_plugin_commands);
    impl->tray_image = use_default_icon(impl->cfg.window_icon_png);

    if (impl->parts.options.automation) {
        // An automated run keeps its web data in memory, so it neither sees nor changes the user's
        // stored settings.
        impl->context = webkit_web_context_new_ephemeral();
    } else {
        // The page's own storage (its settings) lives with the program's data.
        auto env = process_env();
        auto base = impl->data_dir().value_or(impl->temp_dir() / "zorvi-mesh");
        auto cache_home = env("XDG_CACHE_HOME");
        auto home = env("HOME");
        std::filesystem::path cache = base / "cache";
        // XDG_CACHE_HOME counts just when it is an absolute path. With "/c" the web cache goes to
        // "/c/<identifier>/webview"; otherwise it goes under ".cache" in HOME, and without a HOME
        // beside the data.
        if (cache_home && !cache_home->empty() && cache_home->front() == '/')
            cache = std::filesystem::path(*cache_home) / impl->cfg.identifier;
        else if (home && !home->empty())
            cache = std::filesystem::path(*home) / ".cache" / impl->cfg.identifier;
        WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(
            g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", (base / "webview").c_str(),
                         "base-cache-directory", (cache / "webview").c_str(), nullptr));
        impl->context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_web_context_register_uri_scheme(impl->context, app_scheme, on_app_scheme, impl.get(), nullptr);
    // Secure lets the pages count as a trustworthy origin for web features that demand one, and
    // CORS-enabled lets requests to the scheme cross origins. The custom schemes below need the
    // second because the page's origin differs from theirs.
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
    for (auto& [scheme, handler] : impl->parts.schemes) {
        // On the heap because WebKit keeps the raw pointer: growth of the `schemes` vector moves
        // the unique_ptr but not the entry.
        auto entry = std::make_unique<SchemeEntry>(SchemeEntry{scheme, handler, impl.get()});
        webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), on_custom_scheme, entry.get(), nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        impl->schemes.push_back(std::move(entry));
    }
    if (impl->parts.options.automation) {
        webkit_web_context_set_automation_allowed(impl->context, TRUE);
        g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
    }
    return Application(impl);
}

// Works without an Application, for a start that failed before there was one, and so opens and
// closes libnotify itself.
void show_start_failure(const std::string& title, const std::string& reason) {
    // A notification rather than a dialog: nothing waits on the user, and a desktop without a
    // notification service simply shows nothing.
    if (!notify_init("Zorvi")) return;
    NotifyNotification* n = notify_notification_new(title.c_str(), reason.c_str(), "dialog-error");
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        log::warn(log::app, "couldn't show why Zorvi can't start: {}", error ? error->message : "no notification service");
        if (error) g_error_free(error);
    }
    g_object_unref(n);
    notify_uninit();
}

Application::Application(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::Application(Application&&) noexcept = default;
Application::~Application() = default;

std::shared_ptr<App> Application::handle() const { return impl_; }

// Runs the GTK loop until exit() is called or the last window closes, and returns the exit code.
// The local copy of the pointer keeps the Impl alive throughout.
int Application::run() {
    auto impl = impl_;
    // Put off until the loop runs, so that a setup hook that fails has a loop for exit(101) to
    // quit.
    invoke_later([impl] {
        if (!impl->parts.setup) return;
        auto status = impl->parts.setup(*impl);
        if (!status) {
            std::fprintf(stderr, "Failed to setup app: %s\n", status.error().message().c_str());
            impl->exit(101);
        }
    });
    // A desktop logging out or a terminal's Ctrl+C ends the loop as a quit from the menu would, so
    // what follows the loop (the last save of the history) still runs.
    std::vector<guint> sources;
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        // GLib calls this from the main loop and not inside the signal handler, so exit() may run
        // here and its main-thread check holds.
        sources.push_back(g_unix_signal_add(
            signal_number,
            [](gpointer data) -> gboolean {
                static_cast<Impl*>(data)->exit(0);
                // Stays installed, so a second Ctrl+C during the shutdown is caught too and the id
                // is still valid when it is removed below.
                return G_SOURCE_CONTINUE;
            },
            impl.get()));
    }
    if (!impl->ended) gtk_main();
    // The sources hold a raw pointer to the Impl, so they go before it can.
    for (guint id : sources) g_source_remove(id);
    // Windows still open when the loop was ended from code go with the process.
    return impl->exit_code;
}

}  // namespace zorvi::shell
