#include <libsecret/secret.h>

#include <cstring>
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

Error from_gerror(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return Error(text);
}

class SecretServiceKeyring final : public Keyring {
public:
    SecretServiceKeyring(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

    Status set_secret(std::span<const std::byte> secret) override {
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                              static_cast<gssize>(secret.size()), "application/octet-stream");
        GError* error = nullptr;
        const std::string label = "Zorvi storage key (" + user_ + ")";
        gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        nullptr, &error, "service", service_.c_str(), "username",
                                                        user_.c_str(), nullptr);
        secret_value_unref(value);
        if (!ok) return fail(from_gerror(error, "The keyring refused the secret"));
        return {};
    }

    Result<SecretBytes> get_secret() override {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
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
        GError* error = nullptr;
        gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                      "username", user_.c_str(), nullptr);
        if (error) return fail(from_gerror(error, ""));
        if (!removed) return fail("No matching entry found in the keyring");
        return {};
    }

private:
    std::string service_;
    std::string user_;
};

}  // namespace

std::shared_ptr<Keyring> system_keyring(std::string service, std::string user) {
    return std::make_shared<SecretServiceKeyring>(std::move(service), std::move(user));
}

}  // namespace zorvi::vault
