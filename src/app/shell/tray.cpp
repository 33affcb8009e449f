/*
 * Puts an icon with a menu into the desktop's tray by exporting two D-Bus objects, the item and
 * its menu, on the session bus. Tray::create looks up the watcher, exports the objects, claims a
 * bus name, registers that name with the watcher and then follows the watcher's comings and
 * goings. Afterwards on_call and on_property answer the hosts from the Tray::State they receive as
 * user data, and clicks go on to the icon's handlers through invoke_later. The state's destructor
 * takes everything back, which also cleans up after a create that stops halfway.
 */
#include "app/shell/tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "app/shell/gtk_util.hpp"

namespace zorvi::shell {
namespace {

// Serves as both the bus name and the interface name in calls to the watcher.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// The watcher is told only a bus name, so the item has to sit at this conventional path for hosts
// to find it.
constexpr const char* item_path = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the property and the export must use the
// same constant.
constexpr const char* menu_path = "/MenuBar";
// How long a call to the bus daemon or the watcher may take before the tray counts as failed.
constexpr int call_limit_ms = 5000;

// The order of the two interfaces matters: create exports interfaces[0] as the item and
// interfaces[1] as the menu. GDBus checks incoming arguments against these signatures before it
// calls on_call, which is why the unpacking there does no type checks. A changed signature needs
// the matching format string changed too.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Takes ownership of the error and frees it, so the caller's pointer is dead afterwards; the
// message is copied out first. Null gives "unknown failure".
std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return text;
}

// With no children to infer from, the element type must be given. The result is a floating
// reference that the enclosing value takes over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Builds an array of at most one picture. The pixel bytes are copied into the variant, so the
// reply does not depend on the image staying alive. An image without pixels gives the empty array
// rather than a picture of no size.
GVariant* pixmaps_of(const TrayImage& image) {
    if (image.argb.empty()) return empty_pixmaps();
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.argb.data(), image.argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", image.width, image.height, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

}  // namespace

// GDBus keeps a raw pointer to this object as callback data, so it must stay at one address from
// the first export until the destructor has withdrawn it. The null, zero and false defaults record
// how far create got.
struct Tray::State {
    TrayIcon icon;
    std::string title;
    TrayImage image;
    // Kept because a returning watcher is told this name again and the destructor releases it.
    std::string bus_name;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint item_registration = 0;
    guint menu_registration = 0;
    // Set only once the bus has granted the name, so the destructor does not try to release one
    // that was refused.
    bool owns_name = false;
    // The watcher the item is registered with, by its unique bus name; a new one (the desktop's
    // tray restarted) is told about the item again.
    std::string watcher_owner;
    guint watcher_watch = 0;

    // The watch and the two exports go first because they carry the raw pointer to this state.
    // Each step is guarded, as create may have failed before reaching it.
    ~State() {
        if (watcher_watch) g_bus_unwatch_name(watcher_watch);
        if (bus) {
            if (item_registration) g_dbus_connection_unregister_object(bus, item_registration);
            if (menu_registration) g_dbus_connection_unregister_object(bus, menu_registration);
            // Hosts drop the item when its name goes.
            if (owns_name)
                g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "ReleaseName", g_variant_new("(s)", bus_name.c_str()), nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
            // The release above is only queued, so it is pushed out before the reference goes. The
            // session connection is shared within the process and may stay open after the unref,
            // so the bus would not necessarily drop the name by itself.
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node) g_dbus_node_info_unref(node);
    }

    // Menu item ids: 0 is the root, entry i is i + 1.
    GVariant* entry_properties(std::size_t index) const {
        // The index must already have passed known(), since it is used unchecked: index 2 reads
        // menu[1]. The result is floating and is consumed by the value it is put into.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        // The root has no label of its own; this property tells the host that it holds a submenu.
        if (index == 0) {
            g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else {
            g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(icon.menu[index - 1].second.c_str()));
            g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
            g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
        return g_variant_builder_end(&b);
    }

    // The menu is one level deep, so the recursion stops after one step: entries are built with
    // with_children false and an empty child list. With two entries, layout(0, true) gives item 0
    // holding items 1 and 2. Passing the children builder to g_variant_new also ends it.
    GVariant* layout(std::size_t index, bool with_children) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (index == 0 && with_children)
            for (std::size_t i = 1; i <= icon.menu.size(); ++i)
                g_variant_builder_add(&children, "v", layout(i, false));
        return g_variant_new("(i@a{sv}av)", static_cast<gint32>(index), entry_properties(index), &children);
    }

    // The root counts as known: with three entries, ids 0 to 3 pass, while -1 and 4 do not.
    bool known(gint32 id) const { return id >= 0 && static_cast<std::size_t>(id) <= icon.menu.size(); }

    void menu_event(gint32 id, const char* event) {
        // This guard keeps the index below in range: id 1 reads menu[0], and id 0 would read
        // before the start. Events other than a click, such as hovering, are dropped silently.
        if (id <= 0 || !known(id) || std::strcmp(event, "clicked") != 0) return;
        // The lambda carries copies of the handler and the entry instead of a pointer to the
        // state, so it does not need the tray to exist when it runs.
        auto handler = icon.on_menu;
        auto entry = icon.menu[static_cast<std::size_t>(id) - 1].first;
        if (handler) invoke_later([handler, entry] { handler(entry); });
    }
};

namespace {

// Handles the methods of both exported objects, told apart by interface name. Every path must
// finish the invocation exactly once, with a value or an error; that call also gives up the
// invocation, so it must not be used afterwards.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* s = static_cast<Tray::State*>(data);
    if (std::strcmp(interface, "org.kde.StatusNotifierItem") == 0) {
        // Only the primary click shows the window; the context menu is the host's to open.
        if (std::strcmp(method, "Activate") == 0 && s->icon.on_activate) invoke_later(s->icon.on_activate);
        // ContextMenu, SecondaryActivate and Scroll get this empty reply too, so a host that waits
        // for one is not left hanging.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (std::strcmp(method, "GetLayout") == 0) {
        gint32 parent = 0, depth = 0;
        // The list of property names is skipped, so the reply carries all the properties of an
        // item whatever the host asked for.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
        if (!s->known(parent)) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d",
                                                  parent);
            return;
        }
        // The revision is the constant 1, as nothing here changes the menu after create has stored
        // it. Depth 0 asks for the item alone; -1, meaning no limit, and any positive depth give
        // the same result, because there is just one level of children.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", 1u, s->layout(static_cast<std::size_t>(parent), depth != 0)));
    } else if (std::strcmp(method, "GetGroupProperties") == 0) {
        GVariant* ids = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, nullptr);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        gsize n = 0;
        // The list points into ids, so ids may be released only after the loop.
        const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
        // Walking the menu rather than the request puts the reply in menu order, leaves out
        // unknown ids and lists a repeated id once. With three entries, a request for 3, 1, 9
        // returns 1 and then 3; an empty request returns the root and all entries.
        for (std::size_t i = 0; i <= s->icon.menu.size(); ++i) {
            bool wanted = n == 0;
            for (gsize k = 0; k < n && !wanted; ++k) wanted = list[k] == static_cast<gint32>(i);
            if (wanted) g_variant_builder_add(&b, "(i@a{sv})", static_cast<gint32>(i), s->entry_properties(i));
        }
        g_variant_unref(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    } else if (std::strcmp(method, "GetProperty") == 0) {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        GVariant* props = s->known(id) ? s->entry_properties(static_cast<std::size_t>(id)) : nullptr;
        GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
        // The dictionary is still floating, so it is sunk before the unref that frees it. The
        // value found holds its own reference and outlives it.
        if (props) g_variant_unref(g_variant_ref_sink(props));
        if (!value) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no property %s on menu item %d", name, id);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        // The reply took a reference of its own, so the one from the look-up is dropped here.
        g_variant_unref(value);
    } else if (std::strcmp(method, "Event") == 0) {
        gint32 id = 0;
        const gchar* event = nullptr;
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        s->menu_event(id, event);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (std::strcmp(method, "EventGroup") == 0) {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* payload = nullptr;
        guint32 time = 0;
        // g_variant_iter_loop frees the previous payload on each turn, so leaving this loop early
        // would leak one. Unknown ids are reported back while the other events still take effect;
        // a click on the root is known, so it is ignored without being reported.
        while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &payload, &time)) {
            if (s->known(id))
                s->menu_event(id, event);
            else
                g_variant_builder_add(&errors, "i", id);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (std::strcmp(method, "AboutToShow") == 0) {
        // FALSE tells the host that the layout it already has still holds, which fits a menu that
        // stays fixed.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (std::strcmp(method, "AboutToShowGroup") == 0) {
        // No item needs an update and no id is reported as wrong, whatever ids were sent.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        // GDBus itself refuses methods absent from the introspection data, so this catches one
        // that is declared there but has no branch above.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
    }
}

// Answers property reads for both objects. It must return either a value of the type declared in
// the introspection data or null with the error set; GDBus takes over the returned value.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                      GError** error, gpointer data) {
    auto* s = static_cast<Tray::State*>(data);
    auto is = [name](const char* n) { return std::strcmp(name, n) == 0; };
    if (std::strcmp(interface, "com.canonical.dbusmenu") == 0) {
        if (is("Version")) return g_variant_new_uint32(3);
        if (is("TextDirection")) return g_variant_new_string("ltr");
        if (is("Status")) return g_variant_new_string("normal");
        if (is("IconThemePath")) return g_variant_new_strv(nullptr, 0);
    } else {
        if (is("Category")) return g_variant_new_string("ApplicationStatus");
        if (is("Id")) return g_variant_new_string(s->icon.id.c_str());
        if (is("Title")) return g_variant_new_string(s->title.c_str());
        if (is("Status")) return g_variant_new_string("Active");
        if (is("WindowId")) return g_variant_new_int32(0);
        // The picture travels as pixels (the window's default icon), not as a theme name.
        if (is("IconName") || is("OverlayIconName") || is("AttentionIconName") || is("AttentionMovieName") ||
            is("IconThemePath"))
            return g_variant_new_string("");
        if (is("IconPixmap")) return pixmaps_of(s->image);
        if (is("OverlayIconPixmap") || is("AttentionIconPixmap")) return empty_pixmaps();
        // The fields are icon name, pictures, title and text, so the tooltip goes out as the title
        // with an empty text.
        if (is("ToolTip"))
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), s->icon.tooltip.c_str(), "");
        // Tells the host that a primary click should call Activate instead of opening the menu.
        if (is("ItemIsMenu")) return g_variant_new_boolean(FALSE);
        if (is("Menu")) return g_variant_new_object_path(menu_path);
    }
    // Unmatched names from both branches end up here.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

// There is no setter because every property is declared read-only.
const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};

// GDBus also reports the owner that is already there when the watch starts. Create has stored that
// owner, so the comparison prevents a second registration. If the stored owner is ":1.20" and a
// restarted watcher appears as ":1.57", the names differ and the item is registered again.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    auto* s = static_cast<Tray::State*>(data);
    if (s->watcher_owner == owner) return;
    s->watcher_owner = owner;
    // Not awaited: a watcher that fails this call just shows no icon, as before it came back.
    g_dbus_connection_call(bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", s->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           call_limit_ms, nullptr, nullptr, nullptr);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    // With the owner cleared, whichever watcher appears next counts as new.
    static_cast<Tray::State*>(data)->watcher_owner.clear();
}

// Keeps bus names distinct within the process: for process 4321 the first item's name ends in
// "-4321-1" and the second's in "-4321-2". A failed attempt that got as far as the name uses up
// its number.
std::atomic<unsigned> item_counter{0};

}  // namespace

// Blocks on several bus calls in turn, each with a time limit. Any early return destroys the
// state, whose destructor undoes the steps already taken.
Result<std::unique_ptr<Tray>> Tray::create(TrayIcon icon, std::string title, TrayImage image) {
    assert_main_thread();
    auto s = std::make_unique<State>();
    s->icon = std::move(icon);
    s->title = std::move(title);
    s->image = std::move(image);
    GError* error = nullptr;
    s->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!s->bus) return fail(error_text(error));

    // Asking for the owner first separates a desktop without a tray, reported as no_tray_support,
    // from a real bus failure, before anything has been exported.
    GVariant* owner = g_dbus_connection_call_sync(s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, call_limit_ms, nullptr, &error);
    if (!owner) {
        if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            g_error_free(error);
            return fail(no_tray_support);
        }
        return fail(error_text(error));
    }
    const gchar* owner_name = nullptr;
    g_variant_get(owner, "(&s)", &owner_name);
    // The text is borrowed from the reply, so it is copied before the reply is released.
    s->watcher_owner = owner_name;
    g_variant_unref(owner);

    s->node = g_dbus_node_info_new_for_xml(introspection, &error);
    if (!s->node) return fail(error_text(error));
    // Both objects are exported before the watcher hears of the item, because a host may read the
    // properties as soon as it does.
    s->item_registration = g_dbus_connection_register_object(s->bus, item_path, s->node->interfaces[0], &vtable,
                                                             s.get(), nullptr, &error);
    if (!s->item_registration) return fail(error_text(error));
    s->menu_registration = g_dbus_connection_register_object(s->bus, menu_path, s->node->interfaces[1], &vtable,
                                                             s.get(), nullptr, &error);
    if (!s->menu_registration) return fail(error_text(error));

    s->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++item_counter);
    // Without the flag, a name already in use would put this connection in a queue for it; with
    // it, the bus refuses at once. Reply 1 means this connection is now the name's primary owner,
    // and any other reply counts as failure.
    GVariant* requested = g_dbus_connection_call_sync(
        s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", s->bus_name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, call_limit_ms, nullptr, &error);
    if (!requested) return fail(error_text(error));
    guint32 reply = 0;
    g_variant_get(requested, "(u)", &reply);
    g_variant_unref(requested);
    if (reply != 1) return fail(fmt::format("the bus name {} is taken", s->bus_name));
    s->owns_name = true;

    // Waited for, unlike the later registrations in on_watcher_appeared, so that the caller learns
    // whether the tray accepted the item.
    GVariant* registered = g_dbus_connection_call_sync(
        s->bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", s->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, call_limit_ms, nullptr,
        &error);
    if (!registered) {
        // The watcher may have gone between the look-up and the call.
        if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            g_error_free(error);
            return fail(no_tray_support);
        }
        return fail(error_text(error));
    }
    g_variant_unref(registered);
    // Started last, once the owner and the bus name that its callback reads are both in place.
    s->watcher_watch = g_bus_watch_name_on_connection(s->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      on_watcher_appeared, on_watcher_vanished, s.get(), nullptr);
    // Moving the unique_ptr changes the owner but not the address of the state, so the pointers
    // given to GDBus stay valid.
    return std::unique_ptr<Tray>(new Tray(std::move(s)));
}

Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is a complete type, as destroying the unique_ptr requires.
Tray::~Tray() = default;

}  // namespace zorvi::shell
