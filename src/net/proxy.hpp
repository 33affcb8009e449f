#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvi::net {

inline constexpr const char* proxy_variable = "ZORVI_PROXY";

// The proxy URL that a ZORVI_PROXY value names, or none: a value that is unset, not UTF-8, not a
// URL even with "http://" in front, or of a scheme no proxy speaks is ignored without a message. A
// host and port alone is an http proxy; a SOCKS proxy without a port listens on 1080.
std::optional<std::string> proxy_from_value(std::optional<std::string_view> value);

}  // namespace zorvi::net
