#pragma once

// The most heap that a piece of code held at once, from the sanitizer allocator's own hooks:
// a limit on the address space does not work under AddressSanitizer, which reserves terabytes
// of shadow memory at start.

#include <atomic>
#include <cstddef>
#include <optional>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVI_HEAP_HOOKS 1
#endif
#endif
#if !defined(ZORVI_HEAP_HOOKS) && defined(__SANITIZE_ADDRESS__)
#define ZORVI_HEAP_HOOKS 1
#endif

#ifdef ZORVI_HEAP_HOOKS
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace zorvi::test_support {

namespace heap_detail {
inline std::atomic<std::ptrdiff_t> current{0};
inline std::atomic<std::ptrdiff_t> peak{0};
inline std::atomic<bool> installed{false};

#ifdef ZORVI_HEAP_HOOKS
inline void on_malloc(const volatile void*, std::size_t size) {
    auto now = current.fetch_add(static_cast<std::ptrdiff_t>(size)) + static_cast<std::ptrdiff_t>(size);
    auto seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}
inline void on_free(const volatile void* p) {
    if (p) current.fetch_sub(static_cast<std::ptrdiff_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
}
#endif
}  // namespace heap_detail

// The peak of heap held above the level at the call's start while `work` runs, in bytes; none
// when the build has no allocator hooks (a build without AddressSanitizer). Other threads'
// allocations count too, so the figure is an upper bound.
template <class Work>
std::optional<std::size_t> heap_peak_of(Work&& work) {
#ifdef ZORVI_HEAP_HOOKS
    if (!heap_detail::installed.exchange(true))
        __sanitizer_install_malloc_and_free_hooks(heap_detail::on_malloc, heap_detail::on_free);
    const auto start = heap_detail::current.load();
    heap_detail::peak.store(start);
    work();
    const auto top = heap_detail::peak.load() - start;
    return static_cast<std::size_t>(top < 0 ? 0 : top);
#else
    work();
    return std::nullopt;
#endif
}

// The heap held right now, in bytes: the sanitizer allocator's count, or glibc's without it.
inline std::size_t heap_in_use() {
#ifdef ZORVI_HEAP_HOOKS
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace zorvi::test_support
