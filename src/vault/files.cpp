/*
 * Lists, reads and flushes stored files through POSIX calls. files_with_extension seeds a set of
 * visited directories and hands it to the recursive walk, which skips whatever it can't open or
 * examine. read_file and flush_file each open their own descriptor and close it on every path out,
 * and they report failures as errors naming the step and the path.
 */
#include "vault/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

namespace zorvi::vault {
namespace fs = std::filesystem;
namespace {

Error io_error(std::string_view what, const fs::path& path, int err) {
    return Error(errno_text(err), std::string(what) + " " + path.string());
}

// Only the text after the last dot counts: "a.b.json" has the extension "json", while ".json" and
// "json" have none. A name ending in a dot has an empty one.
bool has_extension(const std::string& name, std::string_view extension) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return std::string_view(name).substr(dot + 1) == extension;
}

void walk(const fs::path& dir, std::string_view extension, std::set<std::pair<dev_t, ino_t>>& seen,
          std::vector<fs::path>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        fs::path path = dir / name;
        struct stat st {};
        // Links are not followed: what re-keying rewrites or deletes must lie inside the root.
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            // A bind mount back up the tree would otherwise recurse until the stack runs out.
            if (seen.insert({st.st_dev, st.st_ino}).second) walk(path, extension, seen, out);
        } else if (has_extension(name, extension)) {
            out.push_back(std::move(path));
        }
    }
    ::closedir(d);
}

}  // namespace

std::vector<fs::path> files_with_extension(const fs::path& dir, std::string_view extension) {
    std::vector<fs::path> out;
    std::set<std::pair<dev_t, ino_t>> seen;
    struct stat st {};
    // stat follows a link here, as opendir does, so a root that is itself a link is listed. Noting
    // the root's device and inode first keeps a mount that leads back to it from being walked
    // again.
    if (::stat(dir.c_str(), &st) == 0) seen.insert({st.st_dev, st.st_ino});
    walk(dir, extension, seen, out);
    return out;
}

Result<std::optional<std::vector<std::byte>>> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::vector<std::byte>>{};
        return fail(io_error("opening", path, errno));
    }
    // Read straight into the result, sized from the file, so no stray copy of the bytes is left.
    struct stat st {};
    std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    // The spare byte lets the end be seen without growing the buffer: for 100 bytes it holds 101,
    // the first read takes 100 and the next returns 0. A file that grew meanwhile fills it, and it
    // doubles to 202.
    std::vector<std::byte> out(expected + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(io_error("reading", path, err));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    ::close(fd);
    return std::optional<std::vector<std::byte>>(std::move(out));
}

Status flush_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(io_error("opening", path, errno));
    int rc;
    do {
        // fsync covers the file's data whichever descriptor wrote it, so a read-only one is
        // enough.
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(io_error("flushing", path, err));
    return {};
}

}  // namespace zorvi::vault
