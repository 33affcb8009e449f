#include "ble/adapter.hpp"

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace zorvi::ble {

asio::awaitable<Result<std::shared_ptr<const Adapter>>> AdapterSlot::get() {
    if (filled_.load(std::memory_order_acquire)) co_return adapter_;
    // The look-up blocks on D-Bus and on the other callers: the pool, not the scheduler.
    co_return co_await runtime::run_blocking([this] { return fill(); });
}

Result<std::shared_ptr<const Adapter>> AdapterSlot::fill() {
    std::lock_guard lock(mutex_);
    if (adapter_) return adapter_;
    auto central = open_central();
    if (!central)
        return fail(fmt::format("Couldn't reach the computer's Bluetooth service. Is Bluetooth switched on? ({})",
                                central.error().message()));
    ++opens_;
    auto adapters = list_adapters(**central);
    if (!adapters) return fail(adapters.error());
    if (adapters->empty()) return fail("No Bluetooth adapter found on this computer");
    adapter_ = std::make_shared<const Adapter>(std::move(*central), adapters->front());
    filled_.store(true, std::memory_order_release);
    return adapter_;
}

asio::awaitable<Result<std::shared_ptr<const Adapter>>> bluetooth_adapter() {
    // Never destroyed: a look-up may still be running on the pool while the process exits.
    static auto* slot = new AdapterSlot();
    co_return co_await slot->get();
}

}  // namespace zorvi::ble
