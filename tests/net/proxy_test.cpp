#include <gtest/gtest.h>

#include "net/proxy.hpp"

namespace zorvi::net {
namespace {

TEST(ProxyFromValue, ReadsTheVariableAsTheRulesSay) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt},
        {"host and port are an http proxy", "127.0.0.1:3128", "http://127.0.0.1:3128/"},
        {"a named host and port too", "proxy.example:8080", "http://proxy.example:8080/"},
        {"an http URL keeps its port", "http://proxy.example:3128", "http://proxy.example:3128/"},
        {"http without a port is port 80", "http://proxy.example", "http://proxy.example:80/"},
        {"https without a port is port 443", "https://proxy.example", "https://proxy.example:443/"},
        {"socks5 without a port uses 1080", "socks5://127.0.0.1", "socks5://127.0.0.1:1080/"},
        {"socks5 with a port keeps it", "socks5://127.0.0.1:9050", "socks5://127.0.0.1:9050/"},
        {"socks5h and socks4a as well", "socks5h://proxy.example", "socks5h://proxy.example:1080/"},
        {"socks4a", "socks4a://proxy.example:1081", "socks4a://proxy.example:1081/"},
        {"the scheme's case does not matter", "SOCKS5://proxy.example", "socks5://proxy.example:1080/"},
        {"a user and password are kept", "http://me:secret@proxy.example:3128", "http://me:secret@proxy.example:3128/"},
        {"text that is no URL is ignored", "not a proxy at all", std::nullopt},
        {"empty text is ignored", "", std::nullopt},
        {"a scheme no proxy speaks is ignored", "ftp://proxy.example:21", std::nullopt},
        {"text that is not UTF-8 is ignored", std::string("proxy\xff:3128"), std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> value;
        if (c.value) value = *c.value;
        EXPECT_EQ(proxy_from_value(value), c.proxy) << c.name;
    }
}

}  // namespace
}  // namespace zorvi::net
