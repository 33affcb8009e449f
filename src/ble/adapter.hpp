#pragma once

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "ble/central.hpp"
#include "util/error.hpp"

namespace zorvi::ble {

// Holds the first adapter once a look-up has found one, and never changes after that. A failed
// look-up leaves it empty, so the next call tries again.
class AdapterSlot {
public:
    // Callers that arrive while a look-up runs wait for it: they all share its adapter, or the
    // next of them tries again after a failure. Once filled, no lock is taken.
    asio::awaitable<Result<std::shared_ptr<const Adapter>>> get();

    // How many times the central was opened successfully.
    unsigned opens() const { return opens_.load(); }

private:
    Result<std::shared_ptr<const Adapter>> fill();

    std::mutex mutex_;
    std::shared_ptr<const Adapter> adapter_;
    std::atomic<bool> filled_{false};
    std::atomic<unsigned> opens_{0};
};

// The process's adapter: "Couldn't reach the computer's Bluetooth service. Is Bluetooth switched
// on? ({error})" without a system bus, the central's text when BlueZ does not answer, "No
// Bluetooth adapter found on this computer" without an adapter.
asio::awaitable<Result<std::shared_ptr<const Adapter>>> bluetooth_adapter();

}  // namespace zorvi::ble
