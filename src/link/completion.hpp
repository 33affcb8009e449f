#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <system_error>

namespace zorvi::link::detail {

// Turns an Asio completion handler into a copyable callable that may be fired from any thread,
// once; the handler then runs on its own executor, which is kept busy until it has.
template <class Handler>
std::function<void(std::error_code)> posting_completion(Handler handler) {
    auto ex = asio::get_associated_executor(handler);
    auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
    auto shared = std::make_shared<Handler>(std::move(handler));
    return [ex, work, shared](std::error_code ec) {
        asio::post(ex, [shared, work, ec]() mutable {
            (*shared)(ec);
            work->reset();
        });
    };
}

// Waits on a shared state that holds `mutex`, `next_waiter` and `waiters` (an id -> callable map
// that whoever changes the state takes out and fires after unlocking). Completes at once when
// `ready()` holds under the lock; otherwise when fired, or with operation_aborted when cancelled.
template <class State, class Ready>
asio::awaitable<void> wait_on(std::shared_ptr<State> state, Ready ready) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
        [captured = std::move(state), ready](auto handler) {
            // A local copy: once the waiter is published the operation may complete and free this
            // lambda on another thread.
            auto state = captured;
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto fire = posting_completion(std::move(handler));
            std::uint64_t id;
            {
                std::lock_guard lock(state->mutex);
                if (ready(*state)) {
                    fire({});
                    return;
                }
                id = ++state->next_waiter;
                state->waiters.emplace(id, fire);
            }
            if (slot.is_connected()) {
                std::weak_ptr<State> weak = state;
                slot.assign([weak, id](asio::cancellation_type) {
                    auto s = weak.lock();
                    if (!s) return;
                    std::function<void(std::error_code)> w;
                    {
                        std::lock_guard lock(s->mutex);
                        auto it = s->waiters.find(id);
                        if (it == s->waiters.end()) return;
                        w = std::move(it->second);
                        s->waiters.erase(it);
                    }
                    w(asio::error::operation_aborted);
                });
            }
        },
        asio::use_awaitable);
}

}  // namespace zorvi::link::detail
