/*
 * Keeps a secret in the desktop's Secret Service through libsecret, under a service and user name
 * and, when a folder is given, the folder too. Each public call of the keyring starts a Deadline,
 * asks the session bus whether the service can answer, and then looks up, stores or clears with
 * the same cancellable, so one time limit covers the whole call. A read that finds no folder entry
 * falls back to the shared one and copies it over. storage_keyring turns the data folder's path
 * into one settled spelling, because that string is part of what an entry is matched by.
 */
#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <sodium.h>

#include "logging/log.hpp"
#include "vault/keyring.hpp"

namespace zorvi::vault {
namespace {

// Entries as the first versions wrote them: one per user, whatever the data folder.
const SecretSchema* shared_schema() {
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

// One entry per data folder. Its own schema name, so that a look-up of the shared form never
// matches one of these (libsecret matches any item that has the attributes asked for).
const SecretSchema* folder_schema() {
    static const SecretSchema s = {
        "org.zorvi-mesh.app.FolderSecret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

constexpr const char* secret_service_name = "org.freedesktop.secrets";

// Takes over `error` and frees it, so the caller must not touch it afterwards; with no error or no
// message the fallback is the text.
Error from_gerror(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    // A cancelled call means the Deadline ran out, as nothing else here cancels it, so the user
    // reads about the wait rather than about a cancellation.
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
                // The predicate is always false, so a stray wake-up goes back to waiting: with a
                // limit of 5000 ms the wait ends after those 5000 ms or at a stop request,
                // whichever comes first.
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
    // A floating `args` is taken over by the call, so nobody frees it here. The -1 asks for the
    // bus's default timeout, and the cancellable can end the wait sooner.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, cancellable, error);
    // No reply means `error` is set; callers must look at it to tell a failure from a plain no.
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
    // A service that is already running needs no second question, and after a failed first one
    // `error` is set and must not be passed on as if it were empty.
    if (!found && !error) {
        found = ask_bus(bus, "ListActivatableNames", nullptr, "(as)", cancellable, &error, [](GVariant* reply) {
            GVariant* names = g_variant_get_child_value(reply, 0);
            gsize count = 0;
            // The array is newly allocated but its strings still belong to `names`, so just the
            // array is freed, and `names` is let go after the comparison.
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

// The secret of one look-up: null with no error when there is no such entry.
struct Lookup {
    SecretValue* value = nullptr;
    GError* error = nullptr;
    Lookup() = default;
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() { reset(); }
    void reset() {
        // The pointers are nulled as they are released, so a second reset, such as the
        // destructor's, does nothing.
        if (value) secret_value_unref(std::exchange(value, nullptr));
        if (error) g_error_free(std::exchange(error, nullptr));
    }
    std::span<const std::byte> bytes() const {
        // Needs a non-null value. The span points into the libsecret value and ends with it at the
        // next reset.
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        return std::as_bytes(std::span(data, length));
    }
    Error take_error() { return from_gerror(std::exchange(error, nullptr), ""); }
};

class SecretServiceKeyring final : public Keyring {
public:
    SecretServiceKeyring(std::string service, std::string user, SecretServiceOptions options)
        : service_(std::move(service)), user_(std::move(user)), options_(std::move(options)) {}

    Status set_secret(std::span<const std::byte> secret) override {
        Deadline deadline(options_.limit);
        if (auto reachable = secret_service_reachable(deadline.cancellable()); !reachable) return reachable;
        return store(secret, deadline.cancellable(), !options_.folder.empty());
    }

    Result<SecretBytes> get_secret() override {
        Deadline deadline(options_.limit);
        if (auto reachable = secret_service_reachable(deadline.cancellable()); !reachable)
            return fail(reachable.error());
        const bool named = !options_.folder.empty();
        Lookup found;
        lookup(found, deadline.cancellable(), named);
        // A failed look-up ends here, so the fallback below runs just when the entry is known to
        // be absent.
        if (found.error) return fail(found.take_error());
        if (!found.value && named) {
            // Written before entries named their folder. It is copied under this folder's name and
            // left in place: another data folder of the same user may still read its key there.
            lookup(found, deadline.cancellable(), false);
            if (found.error) return fail(found.take_error());
            if (found.value) {
                // A failed copy is logged and the read still succeeds, since the key itself is in
                // hand; the next read tries the copy again.
                if (auto copied = store(found.bytes(), deadline.cancellable(), true); !copied)
                    log::warn(log::store, "couldn't give the storage key an entry naming {}: {}", options_.folder,
                              copied.error().describe());
            }
        }
        if (!found.value) return fail("No matching entry found in the keyring");
        // Copied while `found` still holds the value, as its destructor releases the bytes.
        return SecretBytes::copy_of(found.bytes());
    }

    Status delete_secret() override {
        Deadline deadline(options_.limit);
        if (auto reachable = secret_service_reachable(deadline.cancellable()); !reachable) return reachable;
        const bool named = !options_.folder.empty();
        // The shared entry from before goes too when it holds this folder's key: asked to forget
        // the key, the keyring must not keep a second copy of it.
        bool shared_holds_it = false;
        // Compared before anything is cleared, as afterwards there would be nothing to compare. If
        // either look-up fails, both entries stay.
        if (named) {
            Lookup mine, shared;
            lookup(mine, deadline.cancellable(), true);
            if (mine.error) return fail(mine.take_error());
            lookup(shared, deadline.cancellable(), false);
            if (shared.error) return fail(shared.take_error());
            // The sizes must match first because sodium_memcmp reads the same length from both.
            // With no folder entry this is false, so a shared entry that this folder hasn't copied
            // stays.
            shared_holds_it = mine.value && shared.value && mine.bytes().size() == shared.bytes().size() &&
                              sodium_memcmp(mine.bytes().data(), shared.bytes().data(), mine.bytes().size()) == 0;
        }
        bool removed = false;
        if (auto r = clear(deadline.cancellable(), named, removed); !r) return r;
        if (shared_holds_it) {
            bool shared_removed = false;
            if (auto r = clear(deadline.cancellable(), false, shared_removed); !r) return r;
        }
        // `removed` speaks of the first clear alone; it can be false with no error when there was
        // nothing to clear.
        if (!removed) return fail("No matching entry found in the keyring");
        return {};
    }

private:
    void lookup(Lookup& out, GCancellable* cancellable, bool named) const {
        // get_secret uses one Lookup twice, so what the first look-up left is released before the
        // new result goes in.
        out.reset();
        out.value = named ? secret_password_lookup_binary_sync(folder_schema(), cancellable, &out.error, "service",
                                                               service_.c_str(), "username", user_.c_str(), "folder",
                                                               options_.folder.c_str(), nullptr)
                          : secret_password_lookup_binary_sync(shared_schema(), cancellable, &out.error, "service",
                                                               service_.c_str(), "username", user_.c_str(), nullptr);
    }

    Status store(std::span<const std::byte> secret, GCancellable* cancellable, bool named) const {
        // libsecret makes its own copy of the bytes, so `secret` need not outlive this line; the
        // reference from here is dropped after the store, on success or failure.
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                              static_cast<gssize>(secret.size()), "application/octet-stream");
        GError* error = nullptr;
        gboolean ok = FALSE;
        if (named) {
            const std::string label = "Zorvi storage key (" + user_ + ", " + options_.folder + ")";
            ok = secret_password_store_binary_sync(folder_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                   cancellable, &error, "service", service_.c_str(), "username",
                                                   user_.c_str(), "folder", options_.folder.c_str(), nullptr);
        } else {
            const std::string label = "Zorvi storage key (" + user_ + ")";
            ok = secret_password_store_binary_sync(shared_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                   cancellable, &error, "service", service_.c_str(), "username",
                                                   user_.c_str(), nullptr);
        }
        secret_value_unref(value);
        if (!ok) return fail(from_gerror(error, "The keyring refused the secret"));
        return {};
    }

    Status clear(GCancellable* cancellable, bool named, bool& removed) const {
        GError* error = nullptr;
        // The call returns false both when nothing matched and when it failed; the error alone
        // tells the two apart, and nothing matched is a success with `removed` false.
        removed = named ? secret_password_clear_sync(folder_schema(), cancellable, &error, "service", service_.c_str(),
                                                     "username", user_.c_str(), "folder", options_.folder.c_str(),
                                                     nullptr)
                        : secret_password_clear_sync(shared_schema(), cancellable, &error, "service", service_.c_str(),
                                                     "username", user_.c_str(), nullptr);
        if (error) return fail(from_gerror(error, ""));
        return {};
    }

    std::string service_;
    std::string user_;
    SecretServiceOptions options_;
};

}  // namespace

std::shared_ptr<Keyring> system_keyring(std::string service, std::string user, SecretServiceOptions options) {
    return std::make_shared<SecretServiceKeyring>(std::move(service), std::move(user), options);
}

std::shared_ptr<Keyring> storage_keyring(const std::filesystem::path& root, SecretServiceOptions options) {
    // One folder, one name: however the path was written, and through whichever link.
    std::error_code ec;
    // Made absolute first, so that the name doesn't change with the directory the program is
    // started from; if that fails, the path is used as given.
    std::filesystem::path folder = std::filesystem::absolute(root, ec);
    if (ec) folder = root;
    // Follows links in the part of the path that exists, so a folder not yet created gets a name
    // too.
    if (auto canonical = std::filesystem::weakly_canonical(folder, ec); !ec) folder = canonical;
    folder = folder.lexically_normal();
    // A trailing slash leaves an empty last part: "/home/u/data/" becomes "/home/u/data", so both
    // spellings find one entry. The root "/" has no relative part and stays.
    if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
    options.folder = folder.string();
    return system_keyring(keyring_service, keyring_user, std::move(options));
}

}  // namespace zorvi::vault
