#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace zorvi::test_support {

// CI sets CI=true; there a test whose service, display or privilege is missing must not pass.
inline bool under_ci() {
    const char* v = std::getenv("CI");
    return v && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

// scripts/test-session.sh starts gnome-keyring-daemon on a private bus and says so here.
inline bool test_keyring_started() {
    const char* v = std::getenv("ZORVI_TEST_KEYRING");
    return v && std::string_view(v) == "1";
}

inline constexpr const char* no_test_keyring =
    "the test keyring (gnome-keyring-daemon) did not start; scripts/test-session.sh starts it";

}  // namespace zorvi::test_support

// Ends the test because something it needs is missing: a skip with the reason outside CI, a
// failure naming it under CI=true. `why` may be a stream expression ("a" << b).
#define ZORVI_MISSING(why)                                                   \
    do {                                                                     \
        if (::zorvi::test_support::under_ci()) GTEST_FAIL() << "missing under CI: " << why; \
        GTEST_SKIP() << why;                                                 \
    } while (false)
