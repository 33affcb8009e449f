/*
 * Creates a data folder, opens the lock file inside it and takes an exclusive lock on that file
 * without waiting. Opening and locking are separate steps: a newly opened object holds nothing
 * until `try_take` succeeds. The held flag set there then decides whether the destructor closes
 * the descriptor.
 */
#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

namespace zorvi::app {

Result<InstanceLock> InstanceLock::open(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("The data folder {} can't be made: {}", folder.native(), ec.message()));
    auto path = folder / instance_lock_name;
    // Close-on-exec matters because `flock` belongs to the open file: a started program that
    // inherited the descriptor could keep the lock after this process ends.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("{} can't be opened: {}", path.native(), errno_text(errno)));
    return InstanceLock(fd, std::move(path));
}

// The source is left with -1 and not held, so its destructor closes nothing.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)), path_(std::move(other.path_)) {}

InstanceLock::~InstanceLock() {
    // A held lock stays with the process until its very end, past every destructor that may still
    // write to the folder.
    if (fd_ >= 0 && !held_) ::close(fd_);
}

bool InstanceLock::try_take() {
    if (held_) return true;
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Besides a lock held elsewhere, any other `flock` error also gives false; only an interrupted
    // call is repeated.
    held_ = rc == 0;
    return held_;
}

}  // namespace zorvi::app
