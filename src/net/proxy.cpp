#include "net/proxy.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <memory>

#include "util/utf8.hpp"

namespace zorvi::net {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string that curl_url_get allocated, which has to go back through curl_free; null is fine
// there.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// "scheme://" at the start, as an absolute URL with an authority begins.
bool has_scheme(std::string_view value) {
    if (value.empty() || !std::isalpha(static_cast<unsigned char>(value[0]))) return false;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == ':') return value.substr(i).starts_with("://");
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// Parsed only when it names a host.
Url parse_with_host(const std::string& text) {
    Url url(curl_url());
    if (!url) return nullptr;
    // Without this flag libcurl rejects schemes it has no transfer support for; proxy_from_value
    // applies its own list instead.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
    CurlText host;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !host.text || !*host.text)
        return nullptr;
    return url;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::optional<std::string> proxy_from_value(std::optional<std::string_view> value) {
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    const std::string text(*value);
    Url url = has_scheme(text) ? parse_with_host(text) : nullptr;
    // Reached without a scheme and also when a text with one didn't parse.
    if (!url) url = parse_with_host("http://" + text);
    if (!url) return std::nullopt;

    CurlText scheme_text;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_text.text, 0) != CURLUE_OK || !scheme_text.text)
        return std::nullopt;
    const std::string scheme = lower(scheme_text.text);
    static constexpr std::array<std::string_view, 6> spoken = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    bool known = false;
    for (auto s : spoken) known = known || s == scheme;
    if (!known) return std::nullopt;

    CurlText port;
    // With no flags, libcurl reports a port only if the URL spells one out, so an explicit port is
    // left untouched.
    const bool has_port = curl_url_get(url.get(), CURLUPART_PORT, &port.text, 0) == CURLUE_OK && port.text;
    // Written out, since libcurl would take 1080 for any proxy without one.
    if (!has_port) {
        const char* fallback = scheme == "http" ? "80" : scheme == "https" ? "443" : "1080";
        if (curl_url_set(url.get(), CURLUPART_PORT, fallback, 0) != CURLUE_OK) return std::nullopt;
    }
    CurlText out;
    if (curl_url_get(url.get(), CURLUPART_URL, &out.text, 0) != CURLUE_OK || !out.text) return std::nullopt;
    return std::string(out.text);
}

}  // namespace zorvi::net
