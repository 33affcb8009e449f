#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>

namespace zorvi {
namespace {

Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
    return Error(errno_text(err), std::string(what) + " " + path.string());
}

Status write_all(int fd, std::span<const std::byte> bytes, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error("writing", path, errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Two saves of one file in flight would share its sibling: the second would unlink the first's
// half-written file and the first would rename the second's, cut short, over the target. Saves
// through one sibling name therefore take turns (names are hashed onto a fixed set of locks).
std::mutex& sibling_turn(const std::filesystem::path& temp) {
    static std::array<std::mutex, 64> turns;
    return turns[std::hash<std::string>{}(temp.lexically_normal().native()) % turns.size()];
}

}  // namespace

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
    std::filesystem::path out = path;
    out.replace_extension(std::string(".") + std::string(extension));
    return out;
}

Status write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(io_error("creating", path, errno));
    // The mode given to open is masked by umask; the file must be 0600 whatever the umask.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return fail(io_error("setting the mode of", path, err));
    }
    auto written = write_all(fd, bytes, path);
    if (::close(fd) != 0 && written) return fail(io_error("closing", path, errno));
    return written;
}

Status sync_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(io_error("opening", dir, errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(io_error("flushing", dir, err));
    return {};
}

Status write_file_atomic(const std::filesystem::path& target, const AtomicWriteBody& body,
                         const AtomicWriteOptions& options) {
    const std::filesystem::path temp = options.temp.empty() ? with_extension(target, "tmp") : options.temp;
    std::lock_guard turn(sibling_turn(temp));
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(io_error("creating", temp, errno));
    auto cleanup = [&](Error e) -> Status {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(std::move(e));
    };
    if (::fchmod(fd, 0600) != 0) return cleanup(io_error("setting the mode of", temp, errno));
    if (auto w = body(fd, temp); !w) return cleanup(w.error());
    if (options.flush && ::fsync(fd) != 0) return cleanup(io_error("flushing", temp, errno));
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(io_error("closing", temp, err));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(io_error("renaming", temp, err));
    }
    // The new content is in place; a failed directory flush only weakens durability.
    if (options.flush) (void)sync_directory(target.parent_path());
    return {};
}

Status write_file_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes,
                         const AtomicWriteOptions& options) {
    return write_file_atomic(
        target, [bytes](int fd, const std::filesystem::path& temp) { return write_all(fd, bytes, temp); }, options);
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view text,
                         const AtomicWriteOptions& options) {
    return write_file_atomic(target, std::as_bytes(std::span(text.data(), text.size())), options);
}

}  // namespace zorvi
