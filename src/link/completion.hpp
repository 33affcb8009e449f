#pragma once

#include <asio.hpp>

#include <functional>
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

}  // namespace zorvi::link::detail
