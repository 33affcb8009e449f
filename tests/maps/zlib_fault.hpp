#pragma once

#include <atomic>

namespace zorvi::maps::testing {

// While above zero, each gzip set-up in this process fails as when zlib finds no memory, and the
// count goes down by one.
extern std::atomic<int> failing_deflate_inits;

}  // namespace zorvi::maps::testing
