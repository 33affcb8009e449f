/*
 * Talks to BlueZ over a private system bus connection and offers it as adapters and peripherals.
 * Central owns the connection and a thread that runs a GLib main loop; asynchronous calls are
 * handed to that thread, and their answers are posted back to the waiting coroutine's executor.
 * Signals arrive on the same thread and update the tables of subscriptions, streams and
 * advertisements, which other threads reach under one mutex. Adapter and Peripheral hold only a
 * shared central and an object path, so each question goes to BlueZ afresh. open_central starts
 * the thread before it hands the central out.
 */
#include "ble/central.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "runtime/runtime.hpp"

namespace zorvi::ble {
namespace {

constexpr const char* bluez = "org.bluez";
constexpr const char* object_manager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* properties = "org.freedesktop.DBus.Properties";
constexpr const char* adapter_iface = "org.bluez.Adapter1";
constexpr const char* device_iface = "org.bluez.Device1";
constexpr const char* service_iface = "org.bluez.GattService1";
constexpr const char* characteristic_iface = "org.bluez.GattCharacteristic1";
constexpr std::string_view path_prefix = "/org/bluez/";

// Calls that BlueZ answers by itself. Connect has no limit of its own here: its caller sets one.
constexpr int call_limit_ms = 30'000;

using VariantPtr = std::shared_ptr<GVariant>;

// Takes over a reference the caller already owns and adds none, so a floating or borrowed variant
// must not be passed. Null is accepted, and the deleter then does nothing.
VariantPtr adopt(GVariant* v) {
    return VariantPtr(v, [](GVariant* p) {
        if (p) g_variant_unref(p);
    });
}

std::string lower(std::string s) {
    // Going through unsigned char matters: std::tolower is undefined for negative values other
    // than EOF.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The central's sentence for a failed call.
std::string error_text(const GError* error, int limit_ms) {
    // GLib's own timeout, reported with the limit of the call: 30'000 ms gives "Timed out after
    // 30s".
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return fmt::format("Timed out after {}s", limit_ms / 1000);
    // Errors raised on this side of the bus carry no remote name, so GLib's message is used as it
    // is.
    if (!g_dbus_error_is_remote_error(error)) return error->message;
    gchar* name_c = g_dbus_error_get_remote_error(error);
    const std::string name = name_c ? name_c : "";
    g_free(name_c);
    // Stripping removes GLib's prefix with the remote error name by changing the error in place,
    // hence the copy of a const one.
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    const std::string message = copy->message;
    g_error_free(copy);
    // A constant table with nothing to destroy: the central's thread may still end a call while the
    // process exits.
    static constexpr std::pair<std::string_view, std::string_view> fixed[] = {
        {"org.bluez.Error.NotAuthorized", "Permission denied"},
        {"org.bluez.Error.NotPermitted", "Permission denied"},
        {"org.freedesktop.DBus.Error.AccessDenied", "Permission denied"},
        {"org.bluez.Error.DoesNotExist", "Device not found"},
        {"org.freedesktop.DBus.Error.UnknownObject", "Device not found"},
        {"org.bluez.Error.NotConnected", "Not connected"},
    };
    for (const auto& [remote, text] : fixed)
        if (remote == name) return std::string(text);
    if (name == "org.bluez.Error.NotSupported") return fmt::format("The operation is not supported: {}", message);
    return message;
}

// One open queue of notifications for a device path. Several streams may exist for the same
// device, and each gets its own copy of a value.
struct Stream {
    std::string device;
    link::Sender<Notification> sender;
};

}  // namespace

class Central {
public:
    // Takes over the caller's reference to both the connection and the context; the destructor
    // releases them.
    Central(GDBusConnection* conn, GMainContext* context) : conn_(conn), context_(context) {}
    ~Central();

    void start();

    // Blocks the calling thread for up to the call limit, so it belongs on the pool and not in a
    // coroutine. GLib consumes floating `params`; a null `reply_type` accepts an answer of any
    // type, while a mismatch with a given one comes back as an error.
    Result<VariantPtr> call_sync(const std::string& path, const char* iface, const char* method, GVariant* params,
                                 const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(conn_, bluez, path.c_str(), iface, method, params,
                                                      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, call_limit_ms, nullptr, &error);
        if (!reply) {
            std::string text = error_text(error, call_limit_ms);
            g_error_free(error);
            return fail(std::move(text));
        }
        return adopt(reply);
    }

    // One D-Bus call to BlueZ, made on the central's thread. A cancelled wait cancels the call.
    // `path` is copied before the first suspension; callers pass named strings, never temporaries,
    // which GCC 12 mishandles across a co_await.
    asio::awaitable<Result<VariantPtr>> call(const std::string& path, const char* iface, const char* method,
                                             GVariant* params, const char* reply_type, int limit_ms = call_limit_ms);

    // The answer maps object path to interface name to property name to value; objects_with picks
    // from it.
    asio::awaitable<Result<VariantPtr>> managed_objects() {
        static const std::string root = "/";
        return call(root, object_manager, "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
    }

    // The answer is a variant inside a tuple, so callers unwrap it twice before they reach the
    // value.
    asio::awaitable<Result<VariantPtr>> property(const std::string& path, const char* iface, const char* name) {
        return call(path, properties, "Get", g_variant_new("(ss)", iface, name), "(v)");
    }

    // Keyed by characteristic path alone: watching a path again replaces its entry, and a single
    // unwatch removes it.
    void watch_characteristic(const std::string& path, const std::string& device, const std::string& uuid) {
        std::lock_guard lock(mutex_);
        watched_[path] = {device, uuid};
    }
    void unwatch_characteristic(const std::string& path) {
        std::lock_guard lock(mutex_);
        watched_.erase(path);
    }

    // Receives values notified from now on; nothing earlier is replayed. The stream ends when
    // device_gone drops its sender.
    link::Receiver<Notification> open_stream(const std::string& device) {
        auto [tx, rx] = link::make_queue<Notification>();
        std::lock_guard lock(mutex_);
        streams_.push_back(Stream{device, std::move(tx)});
        // A structured binding isn't moved implicitly on return, so the move has to be written
        // out.
        return std::move(rx);
    }

    // Advertisements heard: each one gets the next number, and a device keeps the number of its
    // last. A device BlueZ only remembers from an earlier scan has none after a given mark.
    std::uint64_t advert_mark() {
        std::lock_guard lock(mutex_);
        return adverts_;
    }
    // Strictly greater: with a mark of 5, a device whose last number is 5 was heard before the
    // mark, and one with 6 after it.
    bool heard_since(const std::string& device, std::uint64_t mark) {
        std::lock_guard lock(mutex_);
        auto it = heard_.find(device);
        return it != heard_.end() && it->second > mark;
    }
    void heard(const std::string& device) {
        std::lock_guard lock(mutex_);
        // Numbers start at 1, so a mark of 0 takes in each device heard since the central started.
        heard_[device] = ++adverts_;
    }

    // Ends the device's notification streams and forgets its subscriptions.
    void device_gone(const std::string& device) {
        std::vector<Stream> ended;
        {
            std::lock_guard lock(mutex_);
            for (auto it = streams_.begin(); it != streams_.end();) {
                if (it->device == device) {
                    ended.push_back(std::move(*it));
                    it = streams_.erase(it);
                } else {
                    ++it;
                }
            }
            std::erase_if(watched_, [&](const auto& entry) { return entry.second.first == device; });
        }
        // Senders reset outside the lock: closing wakes the readers.
        ended.clear();
    }

private:
    static void on_properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                      GVariant* params, gpointer self);
    static void on_interfaces_removed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                      GVariant* params, gpointer self);
    static void on_interfaces_added(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* params, gpointer self);
    void notify(const std::string& path, Bytes value);

    GDBusConnection* conn_;
    GMainContext* context_;
    // Null until start() has run, which is how the destructor knows whether there is a thread to
    // stop.
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    guint properties_watch_ = 0;
    guint removed_watch_ = 0;
    guint added_watch_ = 0;

    // Guards the tables and the counter below. Signal handlers take it on the central's thread,
    // the other methods on whichever thread calls them.
    std::mutex mutex_;
    // Subscribed characteristic path -> (device path, UUID).
    std::map<std::string, std::pair<std::string, std::string>> watched_;
    std::vector<Stream> streams_;
    std::uint64_t adverts_ = 0;
    // Device path -> the number of its last advertisement.
    std::map<std::string, std::uint64_t> heard_;
};

// Kept apart from the constructor so that the handlers, which get a bare `this`, can only meet a
// complete object.
void Central::start() {
    // Signals are delivered on the context that is the thread's default when subscribing.
    g_main_context_push_thread_default(context_);
    // Null for the object path and first argument means signals of every BlueZ object; the
    // handlers sort them by interface and path.
    properties_watch_ = g_dbus_connection_signal_subscribe(conn_, bluez, properties, "PropertiesChanged", nullptr,
                                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           &Central::on_properties_changed, this, nullptr);
    removed_watch_ = g_dbus_connection_signal_subscribe(conn_, bluez, object_manager, "InterfacesRemoved", nullptr,
                                                        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &Central::on_interfaces_removed, this, nullptr);
    added_watch_ = g_dbus_connection_signal_subscribe(conn_, bluez, object_manager, "InterfacesAdded", nullptr,
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      &Central::on_interfaces_added, this, nullptr);
    g_main_context_pop_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // GLib delivers the result of an asynchronous call on the context that was the thread's
    // default when the call was made. Without the push here, answers to calls from start_call
    // would go to the global default context, which this thread doesn't run.
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

Central::~Central() {
    if (loop_) {
        // Through the context: a quit before the loop runs would be lost.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else if (thread_.joinable())
            thread_.join();
    }
    g_dbus_connection_signal_unsubscribe(conn_, properties_watch_);
    g_dbus_connection_signal_unsubscribe(conn_, removed_watch_);
    g_dbus_connection_signal_unsubscribe(conn_, added_watch_);
    // Closing outright is possible because the connection is the central's own and no other GLib
    // user in the process shares it.
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    if (loop_) g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Runs on the central's thread. Characteristic changes become notifications; device changes may
// end the streams or count as an advertisement.
void Central::on_properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                    GVariant* params, gpointer self_ptr) {
    auto* self = static_cast<Central*>(self_ptr);
    const gchar* iface = nullptr;
    GVariant* changed = nullptr;
    // "&s" borrows the string from `params`, "@a{sv}" gives a new reference that needs releasing,
    // and the null skips the list of invalidated names.
    g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed, nullptr);
    auto changed_ptr = adopt(changed);
    if (std::string_view(iface) == characteristic_iface) {
        // Other characteristic properties change too; the look-up gives null when "Value" is
        // absent or isn't a byte array.
        if (GVariant* value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING)) {
            gsize n = 0;
            auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
            self->notify(path, Bytes(data, data + n));
            g_variant_unref(value);
        }
    } else if (std::string_view(iface) == device_iface) {
        // Only an explicit false ends the streams: a change that doesn't mention "Connected" makes
        // the look-up fail and the condition false.
        gboolean connected = TRUE;
        if (g_variant_lookup(changed, "Connected", "b", &connected) && !connected) self->device_gone(path);
        // BlueZ sets these from an advertisement it has just received.
        for (const char* fresh : {"RSSI", "ManufacturerData", "ServiceData"})
            if (GVariant* value = g_variant_lookup_value(changed, fresh, nullptr)) {
                g_variant_unref(value);
                self->heard(path);
                // One signal counts as one advertisement even when it carries several of these
                // properties.
                break;
            }
    }
}

void Central::on_interfaces_added(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* params, gpointer self_ptr) {
    // A device object appears when a scan first hears it.
    const gchar* path = nullptr;
    GVariant* ifaces = nullptr;
    g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces);
    auto ifaces_ptr = adopt(ifaces);
    // Only the presence of the device interface matters, so the properties are released at once.
    if (GVariant* props = g_variant_lookup_value(ifaces, device_iface, nullptr)) {
        g_variant_unref(props);
        static_cast<Central*>(self_ptr)->heard(path);
    }
}

// Reacts to the loss of the device interface alone: when just a service or characteristic goes,
// the device's streams stay open.
void Central::on_interfaces_removed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* params, gpointer self_ptr) {
    const gchar* path = nullptr;
    GVariant* ifaces = nullptr;
    g_variant_get(params, "(&o@as)", &path, &ifaces);
    auto ifaces_ptr = adopt(ifaces);
    gsize n = 0;
    const gchar** names = g_variant_get_strv(ifaces, &n);
    bool device = false;
    for (gsize i = 0; i < n; ++i) device = device || std::string_view(names[i]) == device_iface;
    // Frees the array only; the strings in it belong to `ifaces`.
    g_free(names);
    if (device) static_cast<Central*>(self_ptr)->device_gone(path);
}

// Turns a characteristic path into its UUID and copies the value to each stream of that device. A
// path nobody has subscribed to here is dropped, although the signal subscription covers all of
// BlueZ's objects.
void Central::notify(const std::string& path, Bytes value) {
    std::lock_guard lock(mutex_);
    auto it = watched_.find(path);
    if (it == watched_.end()) return;
    for (auto& stream : streams_)
        if (stream.device == it->second.first) stream.sender.send(Notification{it->second.second, value});
}

namespace {

// What travels to the central's thread for one call, and back.
struct PendingCall {
    GDBusConnection* conn;
    std::string path;
    const char* iface;
    const char* method;
    // One owned reference, given up by start_call; null when the method takes no arguments.
    GVariant* params;  // sunk
    const char* reply_type;
    int limit_ms;
    // Shared with the cancellation slot's handler, so that either side may outlive the other.
    std::shared_ptr<GCancellable> cancel;
    std::function<void(Result<VariantPtr>)> done;
};

// GLib calls this once for each started call, also after a timeout or a cancellation, so the
// record is freed on every outcome. A cancelled call arrives as an ordinary failed result.
void call_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        std::string text = error_text(error, pending->limit_ms);
        g_error_free(error);
        pending->done(fail(std::move(text)));
        return;
    }
    pending->done(adopt(reply));
}

// Runs on the central's thread. The reference to `params` is taken out of the record first,
// because the record belongs to call_finished once the call is made; GLib holds its own reference,
// so this one can be dropped afterwards.
gboolean start_call(gpointer data) {
    auto* pending = static_cast<PendingCall*>(data);
    GVariant* params = pending->params;
    pending->params = nullptr;
    g_dbus_connection_call(pending->conn, bluez, pending->path.c_str(), pending->iface, pending->method, params,
                           pending->reply_type ? G_VARIANT_TYPE(pending->reply_type) : nullptr,
                           G_DBUS_CALL_FLAGS_NONE, pending->limit_ms, pending->cancel.get(), call_finished, pending);
    if (params) g_variant_unref(params);
    // Tells GLib to run this once; keeping the source would start the call again with a record
    // already handed over.
    return G_SOURCE_REMOVE;
}

}  // namespace

// Hands a PendingCall to the central's thread and resumes the coroutine on its own executor when
// the answer comes. `params` may be floating or null; `iface`, `method` and `reply_type` are kept
// as bare pointers and must outlive the call, as string literals do.
asio::awaitable<Result<VariantPtr>> Central::call(const std::string& path_ref, const char* iface, const char* method,
                                                  GVariant* params, const char* reply_type, int limit_ms) {
    std::string path = path_ref;
    // Freshly built variants are floating. Sinking gives a real reference that can travel to the
    // other thread.
    if (params) g_variant_ref_sink(params);
    auto* conn = conn_;
    auto* context = context_;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<VariantPtr>)>(
        [=, path = std::move(path)](auto handler) mutable {
            // The executor and the cancellation slot are read before the handler is moved away
            // below.
            auto ex = asio::get_associated_executor(handler);
            // While the answer is pending on GLib's side the executor sees no work; the guard
            // keeps its context from running dry and stopping.
            auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
            auto slot = asio::get_associated_cancellation_slot(handler);
            // The handler can only be moved, but std::function needs a callable it can copy, so
            // the handler is shared.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            std::shared_ptr<GCancellable> cancel(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); });
            // Cancelling doesn't resume the coroutine directly: it makes GLib finish the call with
            // an error, which takes the usual way back through call_finished.
            if (slot.is_connected())
                slot.assign([cancel](asio::cancellation_type) { g_cancellable_cancel(cancel.get()); });
            auto* pending = new PendingCall{conn, std::move(path), iface, method, params, reply_type, limit_ms, cancel,
                                            [ex, work, shared](Result<VariantPtr> r) {
                                                // `done` runs on the central's thread; the post
                                                // moves the resumption to the coroutine's executor.
                                                // The guard is released only after the handler has
                                                // run.
                                                asio::post(ex, [shared, work, r = std::move(r)]() mutable {
                                                    std::move (*shared)(std::move(r));
                                                    work->reset();
                                                });
                                            }};
            // Queued for the loop when called from another thread, and run directly when already
            // on the central's thread.
            g_main_context_invoke(context, start_call, pending);
        },
        asio::use_awaitable);
}

namespace {

// Each object of GetManagedObjects' answer that has `iface`, in the order of the answer, with
// that interface's properties.
std::vector<std::pair<std::string, VariantPtr>> objects_with(GVariant* reply, const char* iface) {
    std::vector<std::pair<std::string, VariantPtr>> out;
    GVariant* objects = g_variant_get_child_value(reply, 0);
    GVariantIter it;
    g_variant_iter_init(&it, objects);
    const gchar* path = nullptr;
    GVariant* ifaces = nullptr;
    while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
        if (GVariant* props = g_variant_lookup_value(ifaces, iface, G_VARIANT_TYPE("a{sv}")))
            out.emplace_back(path, adopt(props));
        // g_variant_iter_next gives a new reference in each round and doesn't release the previous
        // one.
        g_variant_unref(ifaces);
    }
    g_variant_unref(objects);
    return out;
}

// Tries both a string and an object path, since "UUID" is the first and "Adapter" and "Service"
// are the second. A missing property gives an empty string.
std::string string_property(GVariant* props, const char* name) {
    const gchar* s = nullptr;
    if (g_variant_lookup(props, name, "&s", &s) || g_variant_lookup(props, name, "&o", &s)) return s;
    return {};
}

// Expects a reply of type "(ay)". An empty array gives empty bytes and not an error, which the
// link's reader takes as nothing left to read.
Bytes bytes_of(GVariant* reply) {
    GVariant* value = g_variant_get_child_value(reply, 0);
    gsize n = 0;
    auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
    Bytes out(data, data + n);
    g_variant_unref(value);
    return out;
}

// With no children to infer from, the element type has to be named for the array to become
// "a{sv}".
GVariant* empty_options() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

}  // namespace

// Blocks while it finds the bus, connects and authenticates. Each failure returns GLib's message
// and leaves nothing open; on success the central takes over the connection and the new context.
Result<std::shared_ptr<Central>> open_central() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        std::string text = error->message;
        g_error_free(error);
        return fail(std::move(text));
    }
    // A connection of the central's own, not GLib's shared one, so that a bus that comes up later
    // is found by the next attempt.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!conn) {
        std::string text = error->message;
        g_error_free(error);
        return fail(std::move(text));
    }
    // GLib can end the process when a connection closes; losing the bus should only make calls
    // fail.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    auto central = std::make_shared<Central>(conn, g_main_context_new());
    central->start();
    return central;
}

// Blocks like call_sync. Having no adapter is an empty list, not an error, and the order is that
// of BlueZ's answer.
Result<std::vector<std::string>> list_adapters(Central& central) {
    auto reply = central.call_sync("/", object_manager, "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
    if (!reply) return fail(reply.error());
    std::vector<std::string> out;
    for (auto& [path, props] : objects_with(reply->get(), adapter_iface)) out.push_back(path);
    return out;
}

Adapter::Adapter(std::shared_ptr<Central> central, std::string path)
    : central_(std::move(central)), path_(std::move(path)) {}

// BlueZ lists the devices of all adapters together, so each one's "Adapter" property is compared
// with this adapter's path. Devices it remembers but can't hear at present are included.
asio::awaitable<Result<std::vector<Peripheral>>> Adapter::peripherals() const {
    auto reply = co_await central_->managed_objects();
    if (!reply) co_return fail(reply.error());
    std::vector<Peripheral> out;
    for (auto& [path, props] : objects_with(reply->get(), device_iface))
        if (string_property(props.get(), "Adapter") == path_) out.emplace_back(central_, path);
    co_return out;
}

std::uint64_t Adapter::advert_mark() const { return central_->advert_mark(); }

// Take the mark before scanning and ask here afterwards: what remains are listed devices with an
// advertisement numbered above the mark.
asio::awaitable<Result<std::vector<Peripheral>>> Adapter::advertising_since(std::uint64_t mark) const {
    auto listed = co_await peripherals();
    if (!listed) co_return fail(listed.error());
    std::vector<Peripheral> out;
    for (auto& p : *listed)
        if (central_->heard_since(p.path(), mark)) out.push_back(std::move(p));
    co_return out;
}

asio::awaitable<Status> Adapter::start_scan() const {
    auto reply = co_await central_->call(path_, adapter_iface, "StartDiscovery", nullptr, nullptr);
    if (!reply) co_return fail(reply.error());
    co_return Status{};
}

// BlueZ keeps discovery sessions per bus client, so this ends the one of this connection and
// leaves other programs' scans running.
asio::awaitable<Status> Adapter::stop_scan() const {
    auto reply = co_await central_->call(path_, adapter_iface, "StopDiscovery", nullptr, nullptr);
    if (!reply) co_return fail(reply.error());
    co_return Status{};
}

Peripheral::Peripheral(std::shared_ptr<Central> central, std::string path)
    : central_(std::move(central)), path_(std::move(path)) {}

// The path without BlueZ's prefix of 11 characters: "/org/bluez/hci0/dev_X" becomes "hci0/dev_X".
// A path without the prefix is returned whole.
std::string Peripheral::id() const {
    if (path_.starts_with(path_prefix)) return path_.substr(path_prefix.size());
    return path_;
}

// Fetches all properties in one call. Those BlueZ doesn't report keep the defaults of
// PeripheralProperties, so a missing name or signal strength is not an error.
asio::awaitable<Result<PeripheralProperties>> Peripheral::properties() const {
    auto reply = co_await central_->call(path_, "org.freedesktop.DBus.Properties", "GetAll",
                                         g_variant_new("(s)", device_iface), "(a{sv})");
    if (!reply) co_return fail(reply.error());
    GVariant* props = g_variant_get_child_value(reply->get(), 0);
    auto props_ptr = adopt(props);
    PeripheralProperties out;
    out.id = id();
    const gchar* name = nullptr;
    if (g_variant_lookup(props, "Name", "&s", &name)) out.name = name;
    if (GVariant* uuids = g_variant_lookup_value(props, "UUIDs", G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        const gchar** items = g_variant_get_strv(uuids, &n);
        for (gsize i = 0; i < n; ++i) out.service_uuids.push_back(lower(items[i]));
        g_free(items);
        g_variant_unref(uuids);
    }
    // "n" is a 16-bit integer, and GLib writes exactly that width through the pointer.
    gint16 rssi = 0;
    if (g_variant_lookup(props, "RSSI", "n", &rssi)) out.rssi = rssi;
    co_return out;
}

// An error means BlueZ couldn't be asked, for example because the device object is unknown; a
// value that isn't a boolean counts as not connected.
asio::awaitable<Result<bool>> Peripheral::is_connected() const {
    auto reply = co_await central_->property(path_, device_iface, "Connected");
    if (!reply) co_return fail(reply.error());
    GVariant* boxed = g_variant_get_child_value(reply->get(), 0);
    GVariant* value = g_variant_get_variant(boxed);
    const bool connected = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(boxed);
    co_return connected;
}

asio::awaitable<Status> Peripheral::connect() const {
    // G_MAXINT is GLib's way of asking for no timeout. The wait ends early only when the caller
    // cancels it, as open_ble_link does when its timer wins.
    auto reply = co_await central_->call(path_, device_iface, "Connect", nullptr, nullptr, G_MAXINT);
    if (!reply) co_return fail(reply.error());
    co_return Status{};
}

asio::awaitable<Status> Peripheral::disconnect() const {
    auto reply = co_await central_->call(path_, device_iface, "Disconnect", nullptr, nullptr);
    // The streams end whether or not BlueZ confirms: nothing more is wanted from this device.
    central_->device_gone(path_);
    if (!reply) co_return fail(reply.error());
    co_return Status{};
}

asio::awaitable<Result<std::vector<Characteristic>>> Peripheral::discover_services() const {
    using namespace std::chrono_literals;
    // BlueZ resolves the services by itself after connecting; this waits for it to say so.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Asks every 50 ms, so at most about 200 times. The deadline is checked after the answer,
    // which means that at least one answer counts, however late it comes.
    for (;;) {
        auto reply = co_await central_->property(path_, device_iface, "ServicesResolved");
        if (!reply) co_return fail(reply.error());
        GVariant* boxed = g_variant_get_child_value(reply->get(), 0);
        GVariant* value = g_variant_get_variant(boxed);
        const bool resolved = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(boxed);
        if (resolved) break;
        if (std::chrono::steady_clock::now() > deadline) co_return fail("Timed out after 10s");
        co_await runtime::sleep_for(50ms);
    }
    auto reply = co_await central_->managed_objects();
    if (!reply) co_return fail(reply.error());
    // Service path to UUID, collected first because a characteristic names its service only by
    // path.
    std::map<std::string, std::string> service_uuids;
    for (auto& [path, props] : objects_with(reply->get(), service_iface))
        service_uuids[path] = lower(string_property(props.get(), "UUID"));
    // The slash keeps another device out whose path merely starts the same: "dev_1" would also
    // match "dev_10/...".
    const std::string under = path_ + "/";
    std::vector<Characteristic> out;
    for (auto& [path, props] : objects_with(reply->get(), characteristic_iface)) {
        if (!path.starts_with(under)) continue;
        Characteristic c;
        c.path = path;
        c.uuid = lower(string_property(props.get(), "UUID"));
        c.service_uuid = service_uuids[string_property(props.get(), "Service")];
        if (GVariant* flags = g_variant_lookup_value(props.get(), "Flags", G_VARIANT_TYPE_STRING_ARRAY)) {
            gsize n = 0;
            const gchar** names = g_variant_get_strv(flags, &n);
            // Only the "notify" flag counts; a characteristic that offers nothing but "indicate"
            // isn't marked.
            for (gsize i = 0; i < n; ++i) c.notify = c.notify || std::string_view(names[i]) == "notify";
            g_free(names);
            g_variant_unref(flags);
        }
        out.push_back(std::move(c));
    }
    co_return out;
}

asio::awaitable<Status> Peripheral::subscribe(const Characteristic& characteristic) const {
    // Watched before asking, so that a value notified at once is not missed.
    central_->watch_characteristic(characteristic.path, path_, characteristic.uuid);
    auto reply = co_await central_->call(characteristic.path, characteristic_iface, "StartNotify", nullptr, nullptr);
    if (!reply) {
        // Takes the early watch back, so that a refused subscription leaves no entry behind.
        central_->unwatch_characteristic(characteristic.path);
        co_return fail(reply.error());
    }
    co_return Status{};
}

Result<link::Receiver<Notification>> Peripheral::notifications() const { return central_->open_stream(path_); }

asio::awaitable<Result<Bytes>> Peripheral::read(const Characteristic& characteristic) const {
    // The options are required by the method's signature even when there are none.
    auto reply = co_await central_->call(characteristic.path, characteristic_iface, "ReadValue",
                                         g_variant_new("(@a{sv})", empty_options()), "(ay)");
    if (!reply) co_return fail(reply.error());
    co_return bytes_of(reply->get());
}

namespace {

// Builds the "(aya{sv})" that WriteValue expects. The tuple absorbs its floating parts and is
// floating itself until Central::call sinks it.
GVariant* write_arguments(const Bytes& value, const char* type) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string(type));
    // Copies the bytes, so `value` need not outlive the call.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
    return g_variant_new("(@ay@a{sv})", bytes, g_variant_builder_end(&options));
}

}  // namespace

// "request" is a write with response: BlueZ answers once the device has acknowledged it, so a
// refusal by the device reaches the caller.
asio::awaitable<Status> Peripheral::write(const Characteristic& characteristic, Bytes value) const {
    auto reply = co_await central_->call(characteristic.path, characteristic_iface, "WriteValue",
                                         write_arguments(value, "request"), nullptr);
    if (!reply) co_return fail(reply.error());
    co_return Status{};
}

// "command" is a write without response: success means that BlueZ took the value, not that the
// device received it.
asio::awaitable<Status> Peripheral::write_command(const Characteristic& characteristic, Bytes value) const {
    auto reply = co_await central_->call(characteristic.path, characteristic_iface, "WriteValue",
                                         write_arguments(value, "command"), nullptr);
    if (!reply) co_return fail(reply.error());
    co_return Status{};
}

}  // namespace zorvi::ble
