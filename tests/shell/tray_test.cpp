// The tray item against a stand-in StatusNotifierWatcher (python3-dbusmock) on the test's own
// session bus: registered at its making, and again, picture and all, with each watcher that takes
// the name after the last one went (a desktop panel restarting).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/shell/gtk_util.hpp"
#include "app/shell/tray.hpp"
#include "support/child_process.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::shell {
namespace {

constexpr const char* watcher = "org.kde.StatusNotifierWatcher";

// A call on a connection of the test's own, waited for while the default main context runs, so the
// item (served on that context) can answer it.
GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args) {
    struct Answer {
        GVariant* value = nullptr;
        bool done = false;
    } answer;
    g_dbus_connection_call(
        bus, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* a = static_cast<Answer*>(data);
            a->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            a->done = true;
        },
        &answer);
    while (!answer.done) g_main_context_iteration(nullptr, TRUE);
    return answer.value;
}

bool has_owner(GDBusConnection* bus, const char* name) {
    GVariant* v = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name));
    gboolean owned = FALSE;
    if (v) {
        g_variant_get(v, "(b)", &owned);
        g_variant_unref(v);
    }
    return owned;
}

// Runs the main context until `done` holds or the limit passes.
bool turn_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// The services registered with the watcher now on the bus, in order.
std::vector<std::string> registrations(GDBusConnection* bus) {
    std::vector<std::string> out;
    GVariant* calls = call(bus, watcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
    if (!calls) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(calls, "(a(tsav))", &iter);
    guint64 when = 0;
    const gchar* method = nullptr;
    GVariantIter* args = nullptr;
    while (g_variant_iter_loop(iter, "(t&sav)", &when, &method, &args)) {
        GVariant* first = nullptr;
        if (std::string(method) == "RegisterStatusNotifierItem" && g_variant_iter_next(args, "v", &first)) {
            out.emplace_back(g_variant_get_string(first, nullptr));
            g_variant_unref(first);
        }
    }
    g_variant_iter_free(iter);
    g_variant_unref(calls);
    return out;
}

// The item's picture as the bus carries it: width, height and the pixel bytes of its first image.
std::string picture(GDBusConnection* bus, const std::string& service) {
    GVariant* v = call(bus, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
    if (!v) return "no answer";
    GVariant* boxed = nullptr;
    g_variant_get(v, "(v)", &boxed);
    std::string out;
    if (g_variant_n_children(boxed) > 0) {
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(boxed, 0, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
        out = std::to_string(w) + "x" + std::to_string(h) + ":" + std::string(data, n);
        g_variant_unref(bytes);
    }
    g_variant_unref(boxed);
    g_variant_unref(v);
    return out;
}

TEST(TrayItem, RegistersAgainWithEachNewWatcher) {
    mark_main_thread();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) ZORVI_MISSING("a session bus (run under dbus-run-session)");
    test_support::TempDir dir;
    const std::vector<std::string> mock = {"/usr/bin/python3", "-m", "dbusmock", "--template", WATCHER_TEMPLATE};
    std::optional<test_support::ChildProcess> stand_in;
    auto start_watcher = [&] {
        stand_in.emplace(mock, dir / "watcher.log");
        return turn_until([&] { return has_owner(bus, watcher); });
    };
    ASSERT_TRUE(start_watcher()) << stand_in->output();

    TrayImage image{2, 2, {0xff, 1, 2, 3, 0xff, 4, 5, 6, 0xff, 7, 8, 9, 0x80, 10, 11, 12}};
    const std::string expected = "2x2:" + std::string(image.argb.begin(), image.argb.end());
    auto tray = Tray::create({"zorvi", "Zorvi", {{"show", "Show Zorvi"}, {"quit", "Quit Zorvi"}}, {}, {}}, "Zorvi",
                             image);
    ASSERT_TRUE(tray) << tray.error().message();
    auto first = registrations(bus);
    ASSERT_EQ(first.size(), 1u);
    const std::string service = first[0];
    EXPECT_EQ(picture(bus, service), expected);

    for (int restart = 1; restart <= 2; ++restart) {
        stand_in.reset();  // ends the watcher
        ASSERT_TRUE(turn_until([&] { return !has_owner(bus, watcher); })) << restart;
        ASSERT_TRUE(start_watcher()) << stand_in->output();
        EXPECT_TRUE(turn_until([&] { return registrations(bus) == std::vector<std::string>{service}; }))
            << "restart " << restart << ": the new watcher was not told of the item";
        EXPECT_EQ(picture(bus, service), expected) << restart;
    }
    tray->reset();
    stand_in.reset();
    g_object_unref(bus);
}

}  // namespace
}  // namespace zorvi::shell
