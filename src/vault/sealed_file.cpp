#include "vault/sealed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "util/atomic_file.hpp"
#include "vault/container.hpp"

namespace zorvi::vault {
namespace fs = std::filesystem;
namespace {

Error io_error(std::string_view what, const fs::path& path, int err) {
    return Error(errno_text(err), std::string(what) + " " + path.string());
}

// How far the buffer is sealed, shared by the sealing thread and the writer.
class Progress {
public:
    void publish(std::size_t ready) {
        {
            std::lock_guard lock(mu_);
            ready_ = ready;
        }
        cv_.notify_one();
    }
    // Blocks until more than `written` bytes are ready; nothing once the writer has failed.
    std::size_t wait_beyond(std::size_t written) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ready_ > written; });
        return ready_;
    }
    void fail(Error error) {
        std::lock_guard lock(mu_);
        error_ = std::move(error);
        failed_ = true;
    }
    bool failed() {
        std::lock_guard lock(mu_);
        return failed_;
    }
    std::optional<Error> error() {
        std::lock_guard lock(mu_);
        return error_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t ready_ = 0;
    bool failed_ = false;
    std::optional<Error> error_;
};

// Writes the buffer out as it becomes ready, up to `total` bytes or the first failure.
void write_out(int fd, const std::byte* buffer, std::size_t total, Progress& progress, const fs::path& path) {
    std::size_t written = 0;
    while (written < total) {
        const std::size_t ready = progress.wait_beyond(written);
        while (written < ready) {
            ssize_t n = ::write(fd, buffer + written, ready - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                progress.fail(io_error("writing", path, errno));
                return;
            }
            written += static_cast<std::size_t>(n);
        }
    }
}

}  // namespace

Status write_sealed_file(const fs::path& target, const SecretKey& key, std::span<const std::byte> plaintext,
                         std::size_t chunk) {
    if (plaintext.size() >= max_plaintext) return fail("encryption failed");
    chunk = std::max<std::size_t>(chunk / SealStream::block, 1) * SealStream::block;

    const fs::path temp = with_extension(target, "tmp");
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(io_error("creating", temp, errno));
    auto cleanup = [&](Error e) -> Status {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(std::move(e));
    };
    // The mode given to open is masked by umask; the file must be 0600 whatever the umask.
    if (::fchmod(fd, 0600) != 0) return cleanup(io_error("setting the mode of", temp, errno));

    const std::size_t n = plaintext.size();
    const std::size_t header = container_magic.size() + nonce_size;
    const std::size_t total = n + container_overhead;
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(total);
    std::memcpy(buffer.get(), container_magic.data(), container_magic.size());
    auto nonce = std::span<std::byte, nonce_size>(buffer.get() + container_magic.size(), nonce_size);
    random_bytes(nonce);

    Progress progress;
    std::optional<std::jthread> writer;
    if (n > chunk) {
        try {
            writer.emplace([&] { write_out(fd, buffer.get(), total, progress, temp); });
        } catch (const std::system_error&) {
            // No thread to spare: seal everything first and write it on this one.
        }
    }

    SealStream stream(key, nonce);
    std::byte* ciphertext = buffer.get() + header;
    for (std::size_t done = 0; done < n && !progress.failed(); done += chunk) {
        const std::size_t len = std::min(chunk, n - done);
        auto out = std::span(ciphertext + done, len);
        stream.encrypt(plaintext.subspan(done, len), out);
        stream.authenticate(out);
        if (writer) progress.publish(header + done + len);
    }
    if (!progress.failed()) {
        stream.finish(std::span<std::byte, tag_size>(ciphertext + n, tag_size));
        progress.publish(total);
    }
    if (writer) {
        writer.reset();  // joins
    } else {
        write_out(fd, buffer.get(), total, progress, temp);
    }
    if (auto e = progress.error()) return cleanup(std::move(*e));

    if (::fsync(fd) != 0) return cleanup(io_error("flushing", temp, errno));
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
    // The new content is in place; a failed folder flush only weakens durability.
    (void)sync_directory(target.parent_path());
    return {};
}

}  // namespace zorvi::vault
