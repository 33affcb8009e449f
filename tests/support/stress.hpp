#pragma once

#include <cstdlib>
#include <string_view>

namespace zorvi::test_support {

// ZORVI_STRESS set to anything but "" or "0" asks stress loops for their full strength; by default
// they run a bounded number of rounds, so the suite fits a loaded two-core machine.
inline bool full_stress() {
    const char* v = std::getenv("ZORVI_STRESS");
    return v && *v && std::string_view(v) != "0";
}

inline int stress_rounds(int bounded, int full) { return full_stress() ? full : bounded; }

}  // namespace zorvi::test_support
