#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zorvi::net {

inline constexpr std::string_view user_agent = "Zorvi/0.1.0";

struct HttpOptions {
    // Establishing one connection, proxy and TLS hand-shakes included.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    // From the start of connecting until the last byte of the body.
    std::chrono::milliseconds deadline{std::chrono::seconds(300)};
};

struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> length;  // the body's length when the response states it
};

// Sees the final response's head before any of its body; an error ends the request with it.
using HeadHandler = std::function<Status(const ResponseHead&)>;
// Takes each piece of the body as it arrives; an error ends the request with it.
using ChunkHandler = std::function<Status(std::span<const std::byte>)>;

// A GET-only client built for the work at hand (one command, one download) and not shared. Its
// calls block: callers run them with runtime::run_long. Redirects are followed over http and https
// only; TLS is verified against the system's web PKI roots; a status of 400 to 599 is a failure.
class HttpClient {
public:
    HttpClient(HttpOptions options, std::optional<std::string> proxy) : options_(options), proxy_(std::move(proxy)) {}

    // `headers` are extra request header lines ("Range: bytes=0-99"). With `every_status` a status
    // of 400 to 599 is no failure of its own: `head` sees it like any other and decides.
    Result<ResponseHead> get(std::string_view url, const std::vector<std::string>& headers, const HeadHandler& head,
                             const ChunkHandler& chunk, bool every_status = false) const;

    // The whole body; more than `limit` bytes, stated or sent, is refused.
    Result<std::string> get_text(std::string_view url, std::size_t limit) const;

    // The proxy that ZORVI_PROXY named; none means the usual proxy variables apply.
    const std::optional<std::string>& proxy() const { return proxy_; }

private:
    HttpOptions options_;
    std::optional<std::string> proxy_;
};

// A fresh client with the program's user agent and time limits; ZORVI_PROXY is read now.
HttpClient build_http_client(HttpOptions options = {});

// Whether a request failed before any host answered: its name not found, no connection made. The
// computer may be offline then, which a host that answered with an error does not say.
bool is_unreachable(const Error& error);

// "{} is larger than the {} bytes Zorvi accepts", for bodies over a limit.
Error body_too_large(std::string_view url, std::uint64_t limit);

}  // namespace zorvi::net
