/*
 * Fetches URLs with libcurl, handing the response head and the body pieces to the caller's
 * handlers as they arrive. Each get() makes its own curl handle and a Transfer that carries state
 * between the callbacks and the code after the transfer. The head handler runs before any body
 * piece, and either handler can end the transfer by returning an error, which then becomes the
 * result. Reading a whole text with a size limit is built on top of that, and failures to reach a
 * host are marked in the error's detail so callers can recognise them.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "net/proxy.hpp"

namespace zorvi::net {
namespace {

// The global set-up must run once before any handle is made, and call_once makes threads that
// arrive together wait for it.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A variable set to an empty text counts as not set.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool is_plain_http(std::string_view url) {
    if (url.size() < 7) return false;
    std::string head(url.substr(0, 7));
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head == "http://";
}

// What one transfer keeps between libcurl's callbacks.
struct Transfer {
    CURL* curl = nullptr;
    // Both handlers belong to the caller of get() and are only borrowed for the transfer; either
    // may be an empty function, which is skipped.
    const HeadHandler* head = nullptr;
    const ChunkHandler* chunk = nullptr;
    bool head_seen = false;
    bool every_status = false;
    long status = 0;
    // Stays empty when the server states no length, so that an unknown length can't be mistaken
    // for 0.
    std::optional<std::uint64_t> length;
    std::optional<Error> stopped;  // why a callback ended the transfer

    // Called before the first body byte, or after the transfer for an empty body.
    bool see_head() {
        // Later body pieces end here, so the head handler runs at most once.
        if (head_seen) return !stopped;
        head_seen = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t stated = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated) == CURLE_OK && stated >= 0)
            length = static_cast<std::uint64_t>(stated);
        // Returns false without setting `stopped`: the body of an error answer is not wanted, and
        // get() makes the error from the status.
        if (!every_status && status >= 400 && status <= 599) return false;
        if (*head) {
            if (auto ok = (*head)(ResponseHead{status, length}); !ok) stopped = ok.error();
        }
        return !stopped;
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Any return value other than the byte count makes libcurl give up the transfer; the real
    // reason is kept in `stopped` or `status`.
    if (!t->see_head()) return CURL_WRITEFUNC_ERROR;
    if (*t->chunk) {
        if (auto ok = (*t->chunk)(std::span(reinterpret_cast<const std::byte*>(data), n)); !ok) {
            t->stopped = ok.error();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    return n;
}

// Kept as the failure's detail, so that callers further up can still tell it apart.
constexpr std::string_view unreachable_mark = "host unreachable";

// Tells a host that could not be reached from one that failed later. A timeout can be either, so
// it counts as unreachable only when no head had been seen.
bool never_reached(CURLcode rc, bool answered) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return true;
        case CURLE_OPERATION_TIMEDOUT:
            return !answered;
        default:
            return false;
    }
}

std::string status_text(std::string_view url, long status) {
    return fmt::format("{} answered with HTTP status {}", url, status);
}

}  // namespace

// Compares only the start, because the curl code follows the mark: a failed name lookup has the
// detail "host unreachable (curl error 6)".
bool is_unreachable(const Error& error) { return error.detail().starts_with(unreachable_mark); }

Error body_too_large(std::string_view url, std::uint64_t limit) {
    return Error(fmt::format("{} is larger than the {} bytes Zorvi accepts", url, limit));
}

Result<ResponseHead> HttpClient::get(std::string_view url, const std::vector<std::string>& headers,
                                     const HeadHandler& head, const ChunkHandler& chunk, bool every_status) const {
    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return fail("Zorvi couldn't set up its http client", "http client");
    CURL* c = curl.get();
    const std::string target(url);
    char detail[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.curl = c;
    transfer.head = &head;
    transfer.chunk = &chunk;
    transfer.every_status = every_status;

    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The temporary string is fine here because libcurl copies text options.
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(user_agent).c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // Limits the whole transfer, body included, while the option above limits only connecting.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.deadline.count()));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    std::string http_proxy;
    if (proxy_) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxy_->c_str());
        // An empty list also keeps libcurl from reading NO_PROXY.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    } else if (is_plain_http(url) && !env("http_proxy")) {
        // libcurl reads only the lower-case http_proxy; the upper-case one counts as well here.
        if (auto upper = env("HTTP_PROXY")) {
            http_proxy = *upper;
            curl_easy_setopt(c, CURLOPT_PROXY, http_proxy.c_str());
        }
    }

    curl_slist* raw = nullptr;
    for (const auto& h : headers) {
        // A failed append returns null and leaves the old list allocated, so `raw` is replaced
        // only after the check and can still be freed.
        curl_slist* more = curl_slist_append(raw, h.c_str());
        if (!more) {
            curl_slist_free_all(raw);
            return fail("Zorvi couldn't set up its http client", "http client headers");
        }
        raw = more;
    }
    // libcurl keeps a pointer to the list instead of a copy, so it has to live until the transfer
    // is over.
    std::unique_ptr<curl_slist, ListDeleter> list(raw);
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    const CURLcode rc = curl_easy_perform(c);
    // The order of these checks matters. A callback that stops the transfer also makes libcurl
    // report a write error, so the handler's error and then the HTTP status are looked at before
    // the curl code. Otherwise a 404 with a body would be reported as a failed write.
    if (transfer.stopped) return fail(*transfer.stopped);
    // An empty body never calls on_body, so the head is read and handed over here.
    if (rc == CURLE_OK) transfer.see_head();
    if (transfer.stopped) return fail(*transfer.stopped);
    if (!every_status && transfer.status >= 400 && transfer.status <= 599)
        return fail(status_text(url, transfer.status));
    if (rc != CURLE_OK) {
        const std::string why = detail[0] ? detail : curl_easy_strerror(rc);
        const int code = static_cast<int>(rc);
        return fail(fmt::format("Couldn't fetch {}: {}", url, why),
                    never_reached(rc, transfer.head_seen) ? fmt::format("{} (curl error {})", unreachable_mark, code)
                                                          : fmt::format("curl error {}", code));
    }
    return ResponseHead{transfer.status, transfer.length};
}

Result<std::string> HttpClient::get_text(std::string_view url, std::size_t limit) const {
    std::string body;
    HeadHandler head = [&](const ResponseHead& h) -> Status {
        // A stated length over the limit fails before any body is kept, and the reserve below
        // never asks for more than the limit.
        if (h.length && *h.length > limit) return fail(body_too_large(url, limit));
        if (h.length) body.reserve(static_cast<std::size_t>(*h.length));
        return {};
    };
    ChunkHandler chunk = [&](std::span<const std::byte> piece) -> Status {
        // Needed as well because the length may not be stated. The body never exceeds the limit,
        // so the subtraction can't wrap: with a limit of 100 and 90 bytes held, a piece of 10 fits
        // and one of 11 fails.
        if (piece.size() > limit - body.size()) return fail(body_too_large(url, limit));
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    };
    auto done = get(url, {}, head, chunk);
    if (!done) return fail(done.error());
    return body;
}

HttpClient build_http_client(HttpOptions options) {
    const char* value = std::getenv(proxy_variable);
    // An unset variable is passed as no value and an empty one as empty text, so proxy_from_value
    // can tell them apart.
    return HttpClient(options, proxy_from_value(value ? std::optional<std::string_view>(value) : std::nullopt));
}

}  // namespace zorvi::net
