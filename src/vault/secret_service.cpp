#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "vault/keyring.hpp"

namespace zorvi::vault {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.zorvi-mesh.app.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

constexpr const char* secret_service_name = "org.freedesktop.secrets";

Error from_gerror(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        text = "The Secret Service didn't answer in time";
    if (error) g_error_free(error);
    return Error(text);
}

// A cancellable that is cancelled once `limit` has passed, unless the call it guards ended first.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
        try {
            watch_ = std::jthread([this, limit](std::stop_token done) {
                std::mutex mu;
                std::condition_variable_any cv;
                std::unique_lock lock(mu);
                cv.wait_for(lock, done, limit, [] { return false; });
                if (!done.stop_requested()) g_cancellable_cancel(cancellable_);
            });
        } catch (const std::system_error&) {
            // No thread for the watch: the call runs with the bus's own limits only.
        }
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        watch_ = {};  // stops and joins the watch before the cancellable goes
        g_object_unref(cancellable_);
    }

    GCancellable* cancellable() const noexcept { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::jthread watch_;
};

// One question to the bus itself; false on failure too, with `error` set.
bool ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type,
             GCancellable* cancellable, GError** error, const auto& read) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, cancellable, error);
    if (!reply) return false;
    const bool yes = read(reply);
    g_variant_unref(reply);
    return yes;
}

// The bus answers these itself, so they don't wait on the Secret Service: is one running, or can
// the bus start one? Without either, libsecret would wait for nothing.
Status secret_service_reachable(GCancellable* cancellable) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!bus) return fail(from_gerror(error, "There is no session bus"));
    bool found = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", secret_service_name), "(b)", cancellable, &error,
                         [](GVariant* reply) {
                             gboolean owned = FALSE;
                             g_variant_get(reply, "(b)", &owned);
                             return owned != FALSE;
                         });
    if (!found && !error) {
        found = ask_bus(bus, "ListActivatableNames", nullptr, "(as)", cancellable, &error, [](GVariant* reply) {
            GVariant* names = g_variant_get_child_value(reply, 0);
            gsize count = 0;
            const gchar** list = g_variant_get_strv(names, &count);
            const bool listed = std::any_of(list, list + count, [](const gchar* name) {
                return std::strcmp(name, secret_service_name) == 0;
            });
            g_free(list);
            g_variant_unref(names);
            return listed;
        });
    }
    g_object_unref(bus);
    if (error) return fail(from_gerror(error, ""));
    if (!found) return fail("No Secret Service is running on the session bus, and none can be started");
    return {};
}

class SecretServiceKeyring final : public Keyring {
public:
    SecretServiceKeyring(std::string service, std::string user, SecretServiceOptions options)
        : service_(std::move(service)), user_(std::move(user)), options_(options) {}

    Status set_secret(std::span<const std::byte> secret) override {
        Deadline deadline(options_.limit);
        if (auto reachable = secret_service_reachable(deadline.cancellable()); !reachable) return reachable;
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                              static_cast<gssize>(secret.size()), "application/octet-stream");
        GError* error = nullptr;
        const std::string label = "Zorvi storage key (" + user_ + ")";
        gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        deadline.cancellable(), &error, "service", service_.c_str(), "username",
                                                        user_.c_str(), nullptr);
        secret_value_unref(value);
        if (!ok) return fail(from_gerror(error, "The keyring refused the secret"));
        return {};
    }

    Result<SecretBytes> get_secret() override {
        Deadline deadline(options_.limit);
        if (auto reachable = secret_service_reachable(deadline.cancellable()); !reachable)
            return fail(reachable.error());
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), deadline.cancellable(), &error, "service",
                                                                service_.c_str(), "username", user_.c_str(), nullptr);
        if (!value) {
            if (error) return fail(from_gerror(error, ""));
            return fail("No matching entry found in the keyring");
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        auto out = SecretBytes::copy_of(std::as_bytes(std::span(bytes, length)));
        secret_value_unref(value);
        return out;
    }

    Status delete_secret() override {
        Deadline deadline(options_.limit);
        if (auto reachable = secret_service_reachable(deadline.cancellable()); !reachable) return reachable;
        GError* error = nullptr;
        gboolean removed = secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service", service_.c_str(),
                                                      "username", user_.c_str(), nullptr);
        if (error) return fail(from_gerror(error, ""));
        if (!removed) return fail("No matching entry found in the keyring");
        return {};
    }

private:
    std::string service_;
    std::string user_;
    SecretServiceOptions options_;
};

}  // namespace

std::shared_ptr<Keyring> system_keyring(std::string service, std::string user, SecretServiceOptions options) {
    return std::make_shared<SecretServiceKeyring>(std::move(service), std::move(user), options);
}

}  // namespace zorvi::vault
