#pragma once

// Mounts that only this test process sees: a mount namespace of its own, and small file systems
// mounted into it and gone when the test ends.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvi::test_support {

// Moves the process into a mount namespace of its own with private mounts; what is missing when
// that fails. Call it before any thread starts, so every thread sees the private mounts.
inline std::optional<std::string> enter_private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("a mount namespace of its own (unshare -m: ") + std::strerror(errno) + ")";
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts in the new namespace: ") + std::strerror(errno);
    return std::nullopt;
}

// Detaches whatever was mounted on `path` when it goes.
struct Unmount {
    const std::filesystem::path& path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
};

}  // namespace zorvi::test_support
