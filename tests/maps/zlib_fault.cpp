// A stand-in for zlib's deflate set-up in the test binary: calls reach the real one unless a test
// asks for a failure, which no real machine gives on demand.
#include "maps/zlib_fault.hpp"

#include <dlfcn.h>
#include <zlib.h>

namespace zorvi::maps::testing {
std::atomic<int> failing_deflate_inits{0};
}

extern "C" int deflateInit2_(z_streamp strm, int level, int method, int window_bits, int mem_level, int strategy,
                             const char* version, int stream_size) {
    using Real = int (*)(z_streamp, int, int, int, int, int, const char*, int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "deflateInit2_"));
    auto& failing = zorvi::maps::testing::failing_deflate_inits;
    for (int left = failing.load(); left > 0;)
        if (failing.compare_exchange_weak(left, left - 1)) return Z_MEM_ERROR;
    if (!real) return Z_VERSION_ERROR;
    return real(strm, level, method, window_bits, mem_level, strategy, version, stream_size);
}
