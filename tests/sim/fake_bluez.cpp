/*
 * Plays the BlueZ daemon on a D-Bus of the test's own, so a Bluetooth client can be run without
 * hardware. PrivateBus starts the bus; FakeBluez connects to its address, exports adapter, device
 * and GATT objects, and serves calls on a thread with its own GLib main loop. A client's write
 * goes to the simulated radio, whose packets are queued, announced by a notification and fetched
 * by reads. Bootloader devices hand their writes to a DfuBootloader instead. One mutex guards the
 * state shared between the threads, and it is dropped before signals go out.
 */
#include "fake_bluez.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

// POSIX leaves this declaration to the program. It is passed on so that the bus daemon runs with
// the test's environment.
extern char** environ;

namespace zorvi::sim {
namespace fs = std::filesystem;

// Returns once the daemon has printed its address. When a step fails there is no exception; the
// address is left without a value for the caller to find.
PrivateBus::PrivateBus() {
    char dir[] = "/tmp/zorvi-bus-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the path has to be a writable
    // array.
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    const std::string conf = dir_ + "/bus.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the daemon reads it. The socket gets a name of the daemon's choosing inside the
    // directory, so the address has to be read back. The policy lets a client own names, which the
    // fake needs for org.bluez.
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>system</type><listen>unix:dir="
                        << dir_
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end becomes the daemon's standard output, where --print-address puts the address.
    // The parent must close its own copy after the start, or the read below would never see the
    // end of the pipe if the daemon died.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string config_arg = "--config-file=" + conf;
    // The daemon ends with the test process even when that one dies without tidying up.
    char* argv[] = {const_cast<char*>("setpriv"), const_cast<char*>("--pdeathsig"), const_cast<char*>("TERM"),
                    const_cast<char*>("dbus-daemon"), config_arg.data(), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address"), nullptr};
    // setpriv replaces itself with dbus-daemon, and --nofork keeps that in the same process, so
    // pid_ is the daemon's own. After a failed start its value can't be relied on, hence the -1
    // that the read loop and the destructor check for.
    if (posix_spawnp(&pid_, "setpriv", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Collected byte by byte up to the line end. This blocks until the daemon prints its line or
    // closes the pipe, and the second case can leave the address empty.
    std::string address;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    address_ = address;
}

PrivateBus::~PrivateBus() {
    // Waiting after the signal reaps the child and makes sure the daemon has ended before its
    // socket directory is deleted.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        // The overload with an error code doesn't throw for file system errors, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

namespace {

// register_object looks interfaces up here by name. GLib checks incoming calls against this
// description and refuses a method that isn't listed, so a new method needs an entry here as well
// as a branch in on_call.
constexpr const char* introspection = R"(
<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg name="objects" type="a{oa{sa{sv}}}" direction="out"/></method>
    <signal name="InterfacesAdded"><arg type="o"/><arg type="a{sa{sv}}"/></signal>
    <signal name="InterfacesRemoved"><arg type="o"/><arg type="as"/></signal>
  </interface>
  <interface name="org.bluez.Adapter1">
    <method name="StartDiscovery"/>
    <method name="StopDiscovery"/>
    <property name="Address" type="s" access="read"/>
    <property name="Powered" type="b" access="read"/>
    <property name="Discovering" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.Device1">
    <method name="Connect"/>
    <method name="Disconnect"/>
    <property name="Address" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Adapter" type="o" access="read"/>
    <property name="Connected" type="b" access="read"/>
    <property name="ServicesResolved" type="b" access="read"/>
    <property name="UUIDs" type="as" access="read"/>
    <property name="RSSI" type="n" access="read"/>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Primary" type="b" access="read"/>
    <property name="Device" type="o" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="ReadValue"><arg type="a{sv}" direction="in"/><arg type="ay" direction="out"/></method>
    <method name="WriteValue"><arg type="ay" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="StartNotify"/>
    <method name="StopNotify"/>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Flags" type="as" access="read"/>
    <property name="Notifying" type="b" access="read"/>
  </interface>
</node>)";

constexpr const char* service_uuid = "6ba1b218-15a8-461f-9fa8-5dcae273eafd";
constexpr const char* dfu_service = "00001530-1212-efde-1523-785feabcd123";
constexpr const char* dfu_control_point = "00001531-1212-efde-1523-785feabcd123";
constexpr const char* dfu_packet = "00001532-1212-efde-1523-785feabcd123";
// Used both for the listed property and for the advertisement, so the two agree.
constexpr std::int16_t dfu_rssi = -58;

// One bootloader device: its objects, connection and state machine.
struct FakeDfu {
    FakeBluezSetup::Dfu setup;
    std::string device_path;
    std::string service_path;
    std::string control_path;
    std::string packet_path;
    // Also decides whether the GATT objects are listed, and whether writes are taken.
    bool connected = false;
    bool notifying = false;
    // Its callbacks keep a plain pointer to the FakeDfu that owns it, so that object must stay at
    // one address.
    std::unique_ptr<DfuBootloader> bootloader;
};

// Decides what on_characteristic allows: reads belong to from_radio and writes to to_radio, while
// notifications go by the flags instead.
enum class Role { to_radio, from_radio, from_num, log_radio };

struct FakeCharacteristic {
    Role role;
    std::string uuid;
    std::vector<std::string> flags;
    std::string path;
    bool notifying = false;
};

// The result is a floating reference, taken over by the builder or tuple it is put into. The type
// is given up front, so an empty list still makes a valid "as".
GVariant* strv(const std::vector<std::string>& items) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& s : items) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
}

// The bytes are copied into the variant, so the vector may go afterwards. An empty vector gives an
// empty array, which is what a read of an empty queue returns.
GVariant* bytes_variant(const Bytes& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

}  // namespace

// Holds the whole fake. D-Bus calls enter through on_call and on_property on the fake's thread,
// the radio's packets through from_radio_queued, and the test's requests through the FakeBluez
// methods. Helpers that build properties read shared state and expect the lock to be held; those
// that emit signals run without it.
struct FakeBluez::Impl {
    Simulator& radio;
    FakeBluezSetup setup;
    // Empty when the start went well. Written by start() and register_object() before the
    // constructor returns, so it can be read later without the lock.
    std::string problem;

    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* info = nullptr;
    std::vector<guint> registrations;
    std::thread thread;
    int packets = 0;

    std::string device_path;
    std::string service_path;
    std::vector<std::string> adapter_paths;

    // Everything below is shared between the fake's thread, the simulator's thread and the test.
    mutable std::mutex mutex;
    // Signalled after counters and connection state change, which is what wakes
    // FakeBluez::wait_for.
    mutable std::condition_variable changed;
    FakeBluezCalls calls;
    bool connected = false;
    bool discovering = false;
    // Whether the radio's device is listed yet. Nothing sets it back, so the device stays listed
    // after the scan has stopped.
    bool seen = false;
    unsigned listings_while_discovering = 0;
    std::vector<FakeCharacteristic> characteristics;
    // One entry per packet, and a read takes one entry from the front.
    std::deque<Bytes> from_radio;
    std::optional<BusError> read_error;
    std::optional<BusError> write_error;
    // Connect calls left without a reply. A later Disconnect or the destructor has to answer them,
    // which also frees them.
    std::vector<GDBusMethodInvocation*> hung_connects;
    // Filled by start() and left unchanged afterwards, so looking a device up needs no lock. The
    // pointers keep each FakeDfu in place while the vector grows.
    std::vector<std::unique_ptr<FakeDfu>> dfus;

    // Gives the device that owns the path as its device, service or characteristic, or null when
    // the path is no bootloader's.
    FakeDfu* dfu_with(const std::string& path) {
        for (auto& d : dfus)
            if (d->device_path == path || d->service_path == path || d->control_path == path ||
                d->packet_path == path)
                return d.get();
        return nullptr;
    }
    // Reads discovering and the connection flag, so the lock must be held. Both callers, the
    // listing and the property getter, hold it.
    GVariant* dfu_device_props(const FakeDfu& d) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "Address", g_variant_new_string(d.setup.address.c_str()));
        if (d.setup.name) g_variant_builder_add(&b, "{sv}", "Name", g_variant_new_string(d.setup.name->c_str()));
        g_variant_builder_add(&b, "{sv}", "Adapter", g_variant_new_object_path(adapter_paths.front().c_str()));
        g_variant_builder_add(&b, "{sv}", "Connected", g_variant_new_boolean(d.connected));
        g_variant_builder_add(&b, "{sv}", "ServicesResolved", g_variant_new_boolean(d.connected));
        std::vector<std::string> uuids;
        if (d.setup.service) uuids.push_back(dfu_service);
        g_variant_builder_add(&b, "{sv}", "UUIDs", strv(uuids));
        // BlueZ reports a signal strength only for what the running scan has heard.
        if (discovering && d.setup.in_range) g_variant_builder_add(&b, "{sv}", "RSSI", g_variant_new_int16(dfu_rssi));
        return g_variant_builder_end(&b);
    }
    // The bootloaders in range answer a new scan with an advertisement, as BlueZ reports it.
    void dfu_advertise() {
        // Sends only the RSSI property. It reads nothing but the fixed setup, so it runs without
        // the lock.
        for (const auto& d : dfus) {
            if (!d->setup.in_range) continue;
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&b, "{sv}", "RSSI", g_variant_new_int16(dfu_rssi));
            emit_properties(d->device_path, "org.bluez.Device1", g_variant_builder_end(&b));
        }
    }
    GVariant* dfu_service_props(const FakeDfu& d) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(dfu_service));
        g_variant_builder_add(&b, "{sv}", "Primary", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&b, "{sv}", "Device", g_variant_new_object_path(d.device_path.c_str()));
        return g_variant_builder_end(&b);
    }
    // The flag picks the UUID and the flags together: the control point takes acknowledged writes
    // and notifies, the packet characteristic takes writes without response.
    GVariant* dfu_characteristic_props(const FakeDfu& d, bool control) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(control ? dfu_control_point : dfu_packet));
        g_variant_builder_add(&b, "{sv}", "Service", g_variant_new_object_path(d.service_path.c_str()));
        g_variant_builder_add(&b, "{sv}", "Flags",
                              strv(control ? std::vector<std::string>{"write", "notify"}
                                           : std::vector<std::string>{"write-without-response"}));
        g_variant_builder_add(&b, "{sv}", "Notifying", g_variant_new_boolean(control && d.notifying));
        return g_variant_builder_end(&b);
    }
    void dfu_connection_changed(const FakeDfu& d, bool up) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "Connected", g_variant_new_boolean(up));
        g_variant_builder_add(&b, "{sv}", "ServicesResolved", g_variant_new_boolean(up));
        emit_properties(d.device_path, "org.bluez.Device1", g_variant_builder_end(&b));
    }
    // The bootloader's answer, as a control point notification. Called without the lock.
    void dfu_notify(FakeDfu* d, const Bytes& value) {
        {
            // Runs while the DfuBootloader holds its own mutex, so the order is bootloader first,
            // then this one. Code that holds this mutex must not call into a bootloader, or the
            // two could wait for each other.
            std::lock_guard lock(mutex);
            if (!d->connected || !d->notifying) return;
        }
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "Value", bytes_variant(value));
        emit_properties(d->control_path, "org.bluez.GattCharacteristic1", g_variant_builder_end(&b));
    }
    void dfu_hang_up(FakeDfu* d) {
        {
            std::lock_guard lock(mutex);
            // A second hang-up does nothing, so one lost connection sends one signal.
            if (!d->connected) return;
            d->connected = false;
            d->notifying = false;
            changed.notify_all();
        }
        dfu_connection_changed(*d, false);
    }
    void on_dfu_call(FakeDfu* d, const std::string& path, const std::string& method, GVariant* params,
                     GDBusMethodInvocation* call) {
        if (method == "Connect" || method == "Disconnect") {
            const bool up = method == "Connect";
            {
                std::lock_guard lock(mutex);
                // Picks the counter to raise; the choice gives the member itself, not a copy.
                ++(up ? calls.connect : calls.disconnect);
                d->connected = up;
                // A client that reconnects has to subscribe again. The bootloader's own state is
                // kept across connections, so it goes on from where it was.
                if (!up) d->notifying = false;
                changed.notify_all();
            }
            dfu_connection_changed(*d, up);
            return g_dbus_method_invocation_return_value(call, nullptr);
        }
        {
            std::lock_guard lock(mutex);
            // Replying with the lock held is fine here, because reply_error takes no lock and
            // calls nothing back in this class.
            if (!d->connected) return reply_error(call, {"org.bluez.Error.NotConnected", "Not Connected"});
            if (method == "StartNotify" || method == "StopNotify") {
                if (path != d->control_path)
                    return reply_error(call, {"org.bluez.Error.NotSupported", "Operation is not supported"});
                ++calls.start_notify;
                d->notifying = method == "StartNotify";
                changed.notify_all();
                return g_dbus_method_invocation_return_value(call, nullptr);
            }
        }
        if (method != "WriteValue" || (path != d->control_path && path != d->packet_path))
            return reply_error(call, {"org.bluez.Error.NotPermitted", "Operation is not permitted"});
        // The data pointer looks into the variant, so the bytes are copied before the reference is
        // given up.
        GVariant* value = g_variant_get_child_value(params, 0);
        gsize n = 0;
        auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
        Bytes bytes(data, data + n);
        g_variant_unref(value);
        // Must run without the lock: the bootloader answers from inside this call through
        // dfu_notify or dfu_hang_up, and both take it. The client is therefore sent the
        // notification, or the lost connection, before the reply to its write.
        auto refused = path == d->control_path ? d->bootloader->control(bytes) : d->bootloader->packet(bytes);
        if (refused) return reply_error(call, {"org.bluez.Error.Failed", *refused});
        g_dbus_method_invocation_return_value(call, nullptr);
    }

    Impl(Simulator& r, FakeBluezSetup s) : radio(r), setup(std::move(s)) {}

    // Null when the setup leaves the characteristic out, so callers have to check. The lock must
    // be held.
    const FakeCharacteristic* find(Role role) const {
        for (const auto& c : characteristics)
            if (c.role == role) return &c;
        return nullptr;
    }
    FakeCharacteristic* at_path(const std::string& path) {
        for (auto& c : characteristics)
            if (c.path == path) return &c;
        return nullptr;
    }

    // Takes a pointer to the counter's member, so one function can raise different counters under
    // the lock and wake the waiters.
    void count(unsigned FakeBluezCalls::*field) {
        std::lock_guard lock(mutex);
        ++(calls.*field);
        changed.notify_all();
    }

    // Takes over the floating dictionary it is given. The signal goes to no particular receiver,
    // its list of invalidated properties is empty, and a failure to send is ignored.
    void emit_properties(const std::string& path, const char* iface, GVariant* changed_props) {
        g_dbus_connection_emit_signal(conn, nullptr, path.c_str(), "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged",
                                      g_variant_new("(s@a{sv}@as)", iface, changed_props, strv({})), nullptr);
    }

    // Called with the lock not held.
    void notify(Role role, const Bytes& value) {
        std::string path;
        {
            // The value is dropped when the characteristic isn't offered, nobody has subscribed or
            // the device is disconnected. The path is copied so that the signal can go out after
            // the lock is released.
            std::lock_guard lock(mutex);
            const auto* c = find(role);
            if (!c || !c->notifying || !connected) return;
            path = c->path;
        }
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "Value", bytes_variant(value));
        emit_properties(path, "org.bluez.GattCharacteristic1", g_variant_builder_end(&b));
    }

    // Connected and ServicesResolved change together in one signal, so a client never sees a phase
    // where services are still being resolved.
    void connection_changed(bool up) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "Connected", g_variant_new_boolean(up));
        g_variant_builder_add(&b, "{sv}", "ServicesResolved", g_variant_new_boolean(up));
        emit_properties(device_path, "org.bluez.Device1", g_variant_builder_end(&b));
    }

    GVariant* adapter_props(const std::string& path) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        // The object path doubles as the address.
        g_variant_builder_add(&b, "{sv}", "Address", g_variant_new_string(path.c_str()));
        g_variant_builder_add(&b, "{sv}", "Powered", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&b, "{sv}", "Discovering", g_variant_new_boolean(discovering));
        return g_variant_builder_end(&b);
    }
    // Unlike a bootloader's, this signal strength depends on the setup alone and not on a running
    // scan.
    GVariant* device_props() {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "Address", g_variant_new_string(setup.address.c_str()));
        g_variant_builder_add(&b, "{sv}", "Name", g_variant_new_string(setup.name.c_str()));
        g_variant_builder_add(&b, "{sv}", "Adapter", g_variant_new_object_path(adapter_paths.front().c_str()));
        g_variant_builder_add(&b, "{sv}", "Connected", g_variant_new_boolean(connected));
        g_variant_builder_add(&b, "{sv}", "ServicesResolved", g_variant_new_boolean(connected));
        g_variant_builder_add(&b, "{sv}", "UUIDs", strv({service_uuid}));
        if (setup.rssi) g_variant_builder_add(&b, "{sv}", "RSSI", g_variant_new_int16(*setup.rssi));
        return g_variant_builder_end(&b);
    }
    GVariant* other_props(const FakeBluezSetup::Other& other) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "Address", g_variant_new_string(other.address.c_str()));
        if (other.name) g_variant_builder_add(&b, "{sv}", "Name", g_variant_new_string(other.name->c_str()));
        g_variant_builder_add(&b, "{sv}", "Adapter", g_variant_new_object_path(adapter_paths.front().c_str()));
        g_variant_builder_add(&b, "{sv}", "Connected", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&b, "{sv}", "ServicesResolved", g_variant_new_boolean(FALSE));
        // One unrelated service is listed for each of these devices. A client that filters on the
        // radio's service passes over those where it isn't added.
        std::vector<std::string> uuids = {"0000180f-0000-1000-8000-00805f9b34fb"};
        if (other.service) uuids.push_back(service_uuid);
        g_variant_builder_add(&b, "{sv}", "UUIDs", strv(uuids));
        if (other.rssi) g_variant_builder_add(&b, "{sv}", "RSSI", g_variant_new_int16(*other.rssi));
        return g_variant_builder_end(&b);
    }
    // Object paths allow no colons, so AA:BB:CC:DD:EE:FF on hci0 becomes
    // /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF. There must be at least one adapter, since the first
    // one is used.
    std::string path_of(const std::string& address) const {
        std::string dev = address;
        std::ranges::replace(dev, ':', '_');
        return adapter_paths.front() + "/dev_" + dev;
    }
    const FakeBluezSetup::Other* other_at(const std::string& path) const {
        for (const auto& other : setup.others)
            if (path_of(other.address) == path) return &other;
        return nullptr;
    }
    GVariant* service_props() {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(service_uuid));
        g_variant_builder_add(&b, "{sv}", "Primary", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&b, "{sv}", "Device", g_variant_new_object_path(device_path.c_str()));
        return g_variant_builder_end(&b);
    }
    GVariant* characteristic_props(const FakeCharacteristic& c) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(c.uuid.c_str()));
        g_variant_builder_add(&b, "{sv}", "Service", g_variant_new_object_path(service_path.c_str()));
        g_variant_builder_add(&b, "{sv}", "Flags", strv(c.flags));
        g_variant_builder_add(&b, "{sv}", "Notifying", g_variant_new_boolean(c.notifying));
        return g_variant_builder_end(&b);
    }

    // With the lock held.
    GVariant* managed_objects() {
        // With listings at 3, the device shows up in the third listing after StartDiscovery: the
        // count reaches 3, seen is set, and this same reply already includes it. Listings made
        // while no scan runs are not counted.
        if (discovering) ++listings_while_discovering;
        if (setup.appears == FakeBluezSetup::Appears::known) seen = true;
        if (setup.appears == FakeBluezSetup::Appears::after_listings && discovering &&
            listings_while_discovering >= setup.listings)
            seen = true;
        GVariantBuilder objects;
        g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
        // Wraps one interface's properties into the two outer dictionaries, so an object is listed
        // with a single interface. The properties passed in are taken over.
        auto add = [&](const std::string& path, const char* iface, GVariant* props) {
            GVariantBuilder ifaces;
            g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
            g_variant_builder_add(&ifaces, "{s@a{sv}}", iface, props);
            g_variant_builder_add(&objects, "{o@a{sa{sv}}}", path.c_str(), g_variant_builder_end(&ifaces));
        };
        for (const auto& a : adapter_paths) add(a, "org.bluez.Adapter1", adapter_props(a));
        if (!adapter_paths.empty())
            for (const auto& other : setup.others) add(path_of(other.address), "org.bluez.Device1", other_props(other));
        for (const auto& d : dfus) {
            add(d->device_path, "org.bluez.Device1", dfu_device_props(*d));
            // The GATT objects are registered on the bus from the start; leaving them out here is
            // what hides them from a client that isn't connected.
            if (d->connected) {
                add(d->service_path, "org.bluez.GattService1", dfu_service_props(*d));
                add(d->control_path, "org.bluez.GattCharacteristic1", dfu_characteristic_props(*d, true));
                add(d->packet_path, "org.bluez.GattCharacteristic1", dfu_characteristic_props(*d, false));
            }
        }
        if (seen && !adapter_paths.empty()) {
            add(device_path, "org.bluez.Device1", device_props());
            // BlueZ exports the GATT objects once the services are resolved.
            if (connected) {
                add(service_path, "org.bluez.GattService1", service_props());
                for (const auto& c : characteristics)
                    add(c.path, "org.bluez.GattCharacteristic1", characteristic_props(c));
            }
        }
        return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&objects));
    }

    // Replying hands the invocation over to GLib, so it must be answered exactly once and not
    // touched afterwards.
    static void reply_error(GDBusMethodInvocation* call, const BusError& e) {
        g_dbus_method_invocation_return_dbus_error(call, e.name.c_str(), e.message.c_str());
    }

    void on_call(const std::string& path, const std::string& iface, const std::string& method, GVariant* params,
                 GDBusMethodInvocation* call) {
        // Bootloader paths come first, because their devices also get Connect and Disconnect, and
        // the branches below would change the radio's connection instead.
        if (auto* d = dfu_with(path)) return on_dfu_call(d, path, method, params, call);
        if (method == "GetManagedObjects") {
            GVariant* reply;
            {
                std::lock_guard lock(mutex);
                ++calls.listings;
                // Built under the lock so that the listing shows one consistent state, then sent
                // after the lock is released.
                reply = managed_objects();
                changed.notify_all();
            }
            g_dbus_method_invocation_return_value(call, reply);
        } else if (method == "StartDiscovery" || method == "StopDiscovery") {
            const bool start = method == "StartDiscovery";
            const auto& error = start ? setup.start_discovery_error : setup.stop_discovery_error;
            {
                std::lock_guard lock(mutex);
                ++(start ? calls.start_discovery : calls.stop_discovery);
                // A start or stop set up to fail leaves the scan as it was. A successful start
                // also begins the listing count anew, even if a scan was already running.
                if (!error) discovering = start;
                if (start && !error) listings_while_discovering = 0;
                changed.notify_all();
            }
            if (error) return reply_error(call, *error);
            g_dbus_method_invocation_return_value(call, nullptr);
            // Sent after the reply, when discovering is already true, so a client that asks for
            // the properties then finds the signal strength too.
            if (start) dfu_advertise();
        } else if (method == "Connect") {
            count(&FakeBluezCalls::connect);
            // The attempt has been counted by now, but the device stays disconnected and no signal
            // is sent.
            if (setup.connect == FakeBluezSetup::Connect::fail) return reply_error(call, setup.connect_error);
            if (setup.connect == FakeBluezSetup::Connect::hang) {
                std::lock_guard lock(mutex);
                // The client gets no reply and keeps waiting until a Disconnect cancels the call,
                // the fake shuts down or its own time limit passes.
                hung_connects.push_back(call);
                return;
            }
            {
                std::lock_guard lock(mutex);
                connected = true;
                changed.notify_all();
            }
            // The state is changed first, then the signal goes out, then the reply. A client that
            // reacts to either one finds the GATT objects in the listing.
            connection_changed(true);
            g_dbus_method_invocation_return_value(call, nullptr);
        } else if (method == "Disconnect") {
            std::vector<GDBusMethodInvocation*> hung;
            {
                std::lock_guard lock(mutex);
                ++calls.disconnect;
                connected = false;
                // The end of the connection drops the subscriptions and the unread packets, so a
                // new connection starts with an empty queue and has to subscribe again.
                for (auto& c : characteristics) c.notifying = false;
                from_radio.clear();
                // Taken out under the lock and answered after it, so a held Connect gets a single
                // reply, sent before that of the Disconnect.
                hung.swap(hung_connects);
                changed.notify_all();
            }
            for (auto* h : hung) reply_error(h, {"org.bluez.Error.Failed", "Operation canceled"});
            connection_changed(false);
            g_dbus_method_invocation_return_value(call, nullptr);
        } else if (iface == "org.bluez.GattCharacteristic1") {
            on_characteristic(path, method, params, call);
        } else {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
        }
    }

    void on_characteristic(const std::string& path, const std::string& method, GVariant* params,
                           GDBusMethodInvocation* call) {
        // A lock that can be released early, since the successful branches reply or call the radio
        // without it.
        std::unique_lock lock(mutex);
        auto* c = at_path(path);
        if (!c) return reply_error(call, {"org.freedesktop.DBus.Error.UnknownObject", path});
        if (!connected) return reply_error(call, {"org.bluez.Error.NotConnected", "Not Connected"});
        if (method == "StartNotify" || method == "StopNotify") {
            if (method == "StartNotify") ++calls.start_notify;
            changed.notify_all();
            // The set-up error hits only the FromNum subscription and leaves notifying false. The
            // attempt has already been counted, so wait_for can still see it.
            if (c->role == Role::from_num && setup.start_notify_error && method == "StartNotify")
                return reply_error(call, *setup.start_notify_error);
            // The flags decide, not the role: a log characteristic offered with "read" alone is
            // refused here.
            if (std::ranges::find(c->flags, "notify") == c->flags.end())
                return reply_error(call, {"org.bluez.Error.NotSupported", "Operation is not supported"});
            c->notifying = method == "StartNotify";
            lock.unlock();
            return g_dbus_method_invocation_return_value(call, nullptr);
        }
        if (method == "ReadValue" && c->role == Role::from_radio) {
            ++calls.reads;
            changed.notify_all();
            // Returns before the queue is touched, so the packet is still there for a read after
            // the error is lifted.
            if (read_error) return reply_error(call, *read_error);
            Bytes value;
            // An empty queue is answered with zero bytes rather than an error, which tells the
            // client that it has read everything. Such a read counts in both reads and
            // empty_reads.
            if (from_radio.empty()) {
                ++calls.empty_reads;
            } else {
                value = std::move(from_radio.front());
                from_radio.pop_front();
            }
            lock.unlock();
            return g_dbus_method_invocation_return_value(call, g_variant_new("(@ay)", bytes_variant(value)));
        }
        if (method == "WriteValue" && c->role == Role::to_radio) {
            ++calls.writes;
            changed.notify_all();
            // The write is counted, but its payload never reaches the radio.
            if (write_error) return reply_error(call, *write_error);
            GVariant* value = g_variant_get_child_value(params, 0);
            gsize n = 0;
            auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
            Bytes payload(data, data + n);
            g_variant_unref(value);
            // The radio's answer comes back through from_radio_queued, which takes this mutex. If
            // it were still held while the packet is delivered, that answer could not be queued.
            lock.unlock();
            // The radio answers before the write is acknowledged, as one whose queue fills at once.
            radio.deliver_packet(packets, std::move(payload));
            return g_dbus_method_invocation_return_value(call, nullptr);
        }
        // Reached for a method the characteristic's role doesn't allow, such as a read of ToRadio.
        reply_error(call, {"org.bluez.Error.NotPermitted", "Operation is not permitted"});
    }

    GVariant* on_property(const std::string& path, const std::string& iface, const std::string& name) {
        std::lock_guard lock(mutex);
        GVariant* props = nullptr;
        if (auto* d = dfu_with(path)) {
            // A bootloader path with neither the device nor the service interface is one of its
            // two characteristics, and the path tells which.
            if (iface == "org.bluez.Device1") props = dfu_device_props(*d);
            else if (iface == "org.bluez.GattService1") props = dfu_service_props(*d);
            else props = dfu_characteristic_props(*d, path == d->control_path);
        } else if (iface == "org.bluez.Device1")
            props = other_at(path) ? other_props(*other_at(path)) : device_props();
        else if (iface == "org.bluez.Adapter1") props = adapter_props(path);
        else if (iface == "org.bluez.GattService1") props = service_props();
        else if (auto* c = at_path(path)) props = characteristic_props(*c);
        if (!props) return nullptr;
        // The dictionary arrives as a floating reference. Sinking it makes it owned here, so the
        // unref below frees it; the value looked up has a reference of its own and outlives it.
        g_variant_ref_sink(props);
        GVariant* value = g_variant_lookup_value(props, name.c_str(), nullptr);
        g_variant_unref(props);
        return value;
    }

    // The simulator's thread: one FromRadio payload queued, then FromNum says so.
    void from_radio_queued(const Bytes& payload) {
        {
            std::lock_guard lock(mutex);
            // A packet that comes while no client is connected is dropped, not kept for later.
            if (!connected) return;
            from_radio.push_back(payload);
        }
        // Queued before it is announced, so a client that reads on the notification finds the
        // packet. The value is the same each time and is not a running count.
        notify(Role::from_num, {0x01, 0x00, 0x00, 0x00});
    }

    static void method_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
                            const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer self) {
        static_cast<Impl*>(self)->on_call(path, iface, method, params, call);
    }
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
                                  const gchar* name, GError** error, gpointer self) {
        GVariant* v = static_cast<Impl*>(self)->on_property(path, iface, name);
        // GLib expects an error whenever no value is returned. This happens for optional
        // properties that are absent, such as Name or RSSI.
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return v;
    }

    void register_object(const std::string& path, const char* iface) {
        // The null entry is the property setter; the properties described above are all read-only.
        static const GDBusInterfaceVTable vtable{&Impl::method_call, &Impl::get_property, nullptr, {}};
        GError* error = nullptr;
        guint id = g_dbus_connection_register_object(conn, path.c_str(),
                                                     g_dbus_node_info_lookup_interface(info, iface), &vtable, this,
                                                     nullptr, &error);
        // An id of 0 means failure. The problem is noted and the start goes on with the remaining
        // objects.
        if (!id) {
            problem = std::string("registering ") + path + ": " + error->message;
            g_error_free(error);
            return;
        }
        registrations.push_back(id);
    }

    // On the fake's thread, before its loop runs.
    void start(const std::string& address) {
        GError* error = nullptr;
        // The message bus flag makes GLib say hello to the daemon and get a unique name, without
        // which a bus would not carry calls.
        conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!conn) {
            problem = std::string("the fake BlueZ couldn't reach the bus: ") + error->message;
            g_error_free(error);
            return;
        }
        // Keeps GLib from ending the whole test process when the bus goes away.
        g_dbus_connection_set_exit_on_close(conn, FALSE);
        // The bus then works but has no owner for org.bluez, as when BlueZ isn't running. That is
        // no problem to report.
        if (!setup.running) return;
        info = g_dbus_node_info_new_for_xml(introspection, nullptr);
        for (const auto& a : setup.adapters) adapter_paths.push_back("/org/bluez/" + a);
        // Without an adapter both paths stay empty, which is what keeps the device from being
        // registered and listed further down.
        if (!adapter_paths.empty()) {
            std::string dev = setup.address;
            std::ranges::replace(dev, ':', '_');
            device_path = adapter_paths.front() + "/dev_" + dev;
            service_path = device_path + "/service0028";
        }
        // Paths are built from service_path, so this must come after it has been set.
        auto add = [&](Role role, const char* uuid, std::vector<std::string> flags, const char* name) {
            characteristics.push_back({role, uuid, std::move(flags), service_path + "/" + name});
        };
        add(Role::to_radio, "f75c76d2-129e-4dad-a1dd-7866124401e7", {"read", "write"}, "char0029");
        add(Role::from_radio, "2c55e69e-4993-11ed-b878-0242ac120002", {"read"}, "char002b");
        if (setup.from_num) add(Role::from_num, "ed9da18c-a800-4f66-a670-aa7547e34453", {"read", "notify"}, "char002d");
        if (setup.log_radio == FakeBluezSetup::LogRadio::notify)
            add(Role::log_radio, "5a3d6e49-06e6-4423-9944-e9de8cdf9547", {"notify"}, "char0030");
        if (setup.log_radio == FakeBluezSetup::LogRadio::no_notify)
            add(Role::log_radio, "5a3d6e49-06e6-4423-9944-e9de8cdf9547", {"read"}, "char0030");
        // Can be true from the start, so that a client finds the radio already connected without
        // having called Connect.
        connected = setup.connected;
        if (!adapter_paths.empty())
            for (const auto& b : setup.bootloaders) {
                auto d = std::make_unique<FakeDfu>();
                d->setup = b;
                d->device_path = path_of(b.address);
                d->service_path = d->device_path + "/service000e";
                d->control_path = d->service_path + "/char000f";
                d->packet_path = d->service_path + "/char0011";
                // The callbacks need the address before the object moves into the vector. Moving
                // the unique_ptr leaves the object itself where it is.
                FakeDfu* raw = d.get();
                d->bootloader = std::make_unique<DfuBootloader>(
                    b.bootloader, [this, raw](Bytes v) { dfu_notify(raw, v); }, [this, raw] { dfu_hang_up(raw); });
                dfus.push_back(std::move(d));
            }

        // Objects are registered whether or not they are listed yet. Calls that arrive for them
        // wait until the loop runs, after start() has ended.
        register_object("/", "org.freedesktop.DBus.ObjectManager");
        for (const auto& d : dfus) {
            register_object(d->device_path, "org.bluez.Device1");
            register_object(d->service_path, "org.bluez.GattService1");
            register_object(d->control_path, "org.bluez.GattCharacteristic1");
            register_object(d->packet_path, "org.bluez.GattCharacteristic1");
        }
        for (const auto& a : adapter_paths) register_object(a, "org.bluez.Adapter1");
        if (!device_path.empty()) {
            register_object(device_path, "org.bluez.Device1");
            register_object(service_path, "org.bluez.GattService1");
            for (const auto& c : characteristics) register_object(c.path, "org.bluez.GattCharacteristic1");
            // An unreadable device still appears in the listing but has no object behind it, so
            // reading its properties directly fails.
            for (const auto& other : setup.others)
                if (!other.unreadable) register_object(path_of(other.address), "org.bluez.Device1");
        }
        // The name is claimed last, so a client that sees org.bluez appear finds the objects
        // registered. The flags are 1 + 2 + 4: allow replacement, replace an existing owner, and
        // don't queue.
        GVariant* owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.bluez", 7u), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
        if (!owned) {
            problem = std::string("the fake BlueZ couldn't own org.bluez: ") + error->message;
            g_error_free(error);
            return;
        }
        guint32 answer = 0;
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
        // 1 means that this connection is now the primary owner. With queueing ruled out, an owner
        // that refuses to be replaced gives another answer.
        if (answer != 1) problem = "another program owns org.bluez on the test bus";
    }
};

FakeBluez::FakeBluez(const std::string& bus_address, Simulator& radio, FakeBluezSetup setup)
    : impl_(std::make_unique<Impl>(radio, std::move(setup))) {
    Impl* impl = impl_.get();
    // Attached before the thread runs; packets that come while the state isn't connected are
    // dropped by from_radio_queued.
    impl->packets = radio.attach_packets([impl](const Bytes& payload) { impl->from_radio_queued(payload); });
    std::promise<void> started;
    auto ready = started.get_future();
    impl->thread = std::thread([impl, bus_address, &started] {
        // GLib delivers an object's calls to the context that was the thread's default when the
        // object was registered, so this has to come before start().
        g_main_context_push_thread_default(impl->context);
        impl->start(bus_address);
        started.set_value();
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
    // Waits for start() to end, whether it worked or not. After that the paths are fixed and
    // problem() has its final text.
    ready.wait();
}

FakeBluez::~FakeBluez() {
    Impl* impl = impl_.get();
    // Detached first, because the callback uses the state and the connection that are taken down
    // next.
    impl->radio.detach_packets(impl->packets);
    // Torn down on the fake's thread, where its objects live.
    g_main_context_invoke(
        impl->context,
        [](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            // Held Connect calls are answered while the connection is still open, so that no
            // invocation is left behind.
            for (auto* h : impl->hung_connects) Impl::reply_error(h, {"org.bluez.Error.Failed", "Shut down"});
            impl->hung_connects.clear();
            for (guint id : impl->registrations) g_dbus_connection_unregister_object(impl->conn, id);
            // Null when the bus was never reached; there are no registrations then either.
            if (impl->conn) {
                g_dbus_connection_close_sync(impl->conn, nullptr, nullptr);
                g_object_unref(impl->conn);
            }
            // Stopping the loop from inside it lets the thread's function return, which the join
            // below waits for.
            g_main_loop_quit(impl->loop);
            return G_SOURCE_REMOVE;
        },
        impl);
    impl->thread.join();
    // Null when the start ended early, because the bus could not be reached or the setup says
    // BlueZ isn't running. The join has to come first, since the thread uses the loop and the
    // context until it ends.
    if (impl->info) g_dbus_node_info_unref(impl->info);
    g_main_loop_unref(impl->loop);
    g_main_context_unref(impl->context);
}

const std::string& FakeBluez::problem() const { return impl_->problem; }

// Cuts off the leading /org/bluez/ and leaves, for example, hci0/dev_AA_BB_CC_DD_EE_FF. Needs at
// least one adapter: with an empty path substr throws std::out_of_range.
std::string FakeBluez::device_id() const { return impl_->device_path.substr(std::string("/org/bluez/").size()); }

FakeBluezCalls FakeBluez::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

bool FakeBluez::wait_for(const std::function<bool(const FakeBluezCalls&)>& done,
                         std::chrono::milliseconds limit) const {
    // The predicate runs with the lock held, so it must look only at the calls it is given;
    // calling calls() or connected() from it would lock the same mutex twice. The result is false
    // when the limit passes and the predicate still doesn't hold.
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->calls); });
}

bool FakeBluez::connected() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connected;
}

bool FakeBluez::notifying() const {
    std::lock_guard lock(impl_->mutex);
    // Gives false as well when the setup offers no FromNum characteristic.
    const auto* c = impl_->find(Role::from_num);
    return c && c->notifying;
}

void FakeBluez::fail_reads(std::optional<BusError> error) {
    std::lock_guard lock(impl_->mutex);
    // Holds for every read from now on, until it is called again with an empty optional.
    impl_->read_error = std::move(error);
}

void FakeBluez::fail_writes(std::optional<BusError> error) {
    std::lock_guard lock(impl_->mutex);
    // Works like the read error: it stays in force until an empty optional lifts it.
    impl_->write_error = std::move(error);
}

DfuBootloader::Seen FakeBluez::bootloader_seen(std::size_t index) const {
    // Doesn't take the fake's lock, because seen() takes the bootloader's and the order is
    // bootloader first. An index out of range throws.
    return impl_->dfus.at(index)->bootloader->seen();
}

bool FakeBluez::bootloader_connected(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->dfus.at(index)->connected;
}

// Announces without queueing anything, so a client that reads in answer may find the queue empty.
void FakeBluez::notify_from_num() { impl_->notify(Role::from_num, {0x00, 0x00, 0x00, 0x00}); }

// Dropped unless the log characteristic is offered, subscribed to and the radio connected.
void FakeBluez::notify_log(const Bytes& value) { impl_->notify(Role::log_radio, value); }

}  // namespace zorvi::sim
