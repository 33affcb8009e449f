/*
 * Picks the folder for the program's data and binds its control socket. A data directory found
 * from the environment is used as it comes; the fallback under the temporary folder must first
 * pass checks on its kind, owner and mode, and a failed check ends the lookup with an error. A
 * socket that can't be bound costs only a warning and a null pointer.
 */
#include "app/start_up.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "app/app_config.hpp"
#include "logging/log.hpp"

namespace zorvi::app {
namespace {

constexpr const char* fallback_name = "zorvi-mesh";

Status check_private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("The data folder {} can't be made: {}", dir.native(), errno_text(errno)));
    // lstat doesn't follow a symlink, so a link standing at this name fails the folder test below
    // instead of leading elsewhere.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return fail(fmt::format("The data folder {} can't be read: {}", dir.native(), errno_text(errno)));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("The data folder {} is not a folder", dir.native()));
    if (st.st_uid != ::geteuid())
        return fail(fmt::format("The data folder {} belongs to another user; remove it or set HOME", dir.native()));
    // 022 is the write bit of group and others: 0755 passes, 0775 is refused.
    if ((st.st_mode & 022) != 0)
        return fail(fmt::format("The data folder {} can be changed by other users (mode {:o}); make it 0700",
                                dir.native(), st.st_mode & 07777));
    return {};
}

}  // namespace

Result<std::filesystem::path> data_folder(const shell::EnvLookup& env) {
    if (auto dir = shell::data_dir_for(identifier, env)) return *dir;
    auto dir = shell::temp_dir_from(env) / fallback_name;
    if (auto checked = check_private_folder(dir); !checked) return fail(checked.error());
    return dir;
}

std::shared_ptr<ipc::BoundSocket> control_socket_or_none(const std::filesystem::path& path) {
    auto bound = ipc::bind_ipc_socket(path);
    if (bound) return std::make_shared<ipc::BoundSocket>(std::move(*bound));
    log::warn(log::app, "zorvi command access: {}", bound.error().message());
    return nullptr;
}

}  // namespace zorvi::app
