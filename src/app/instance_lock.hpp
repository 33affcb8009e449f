#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace zorvi::app {

inline constexpr const char* instance_lock_name = "zorvi.lock";

// The lock that makes one start the only program on a data folder: an exclusive `flock` on
// "zorvi.lock" in it, taken before anything else there is opened. Once taken it is never given
// back; it ends with the process, however the process ends.
class InstanceLock {
public:
    // Makes the folder and opens the lock file (0600, never through a symbolic link); the error
    // says why that was impossible.
    static Result<InstanceLock> open(const std::filesystem::path& folder);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

    // True once this process holds the lock; never waits. Asking again after false tries again.
    bool try_take();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    bool held_ = false;
    std::filesystem::path path_;
};

}  // namespace zorvi::app
