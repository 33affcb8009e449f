#pragma once

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <mutex>

#include "runtime/runtime.hpp"

namespace zorvi::test_support {

// Holds every job that passes it until the test opens it; it opens itself when it goes, and waits
// for the jobs inside to leave, so that a failed test leaves no job stuck behind it.
class Gate {
public:
    ~Gate() {
        std::unique_lock lock(mutex_);
        open_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return waiting_ == 0; });
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
        changed_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// A long job (as a browse that never ends) that waits at `gate`; a plain function, so that the
// coroutine's frame holds the reference rather than a lambda's captures.
inline asio::awaitable<void> long_job_at(Gate& gate) {
    auto job = [&gate] { gate.pass(); };
    co_await runtime::run_long(std::move(job));
}

}  // namespace zorvi::test_support
