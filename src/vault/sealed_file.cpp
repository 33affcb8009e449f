#include "vault/sealed_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/atomic_file.hpp"
#include "vault/container.hpp"

namespace zorvi::vault {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t header_size = container_magic.size() + nonce_size;
// Threads sealing at once, the caller's included; the writing has one more.
constexpr unsigned max_encryptors = 4;
// Written bytes are handed to the disk at this pace, so the final flush has little left to do.
constexpr std::size_t writeback_step = std::size_t{8} << 20;
constexpr std::size_t huge_page = std::size_t{2} << 20;

Error io_error(std::string_view what, const fs::path& path, int err) {
    return Error(errno_text(err), std::string(what) + " " + path.string());
}

// One sealing write: chunks are encrypted in any order by several threads; the caller's thread
// feeds the front of chunks encrypted without a gap to the authenticator (encrypting the next chunk
// itself while that front stands still), and another thread writes that front out.
class Pipeline {
public:
    Pipeline(int fd, const fs::path& temp, const SecretKey& key, std::span<const std::byte> plaintext,
             std::size_t chunk)
        : fd_(fd),
          temp_(temp),
          plaintext_(plaintext),
          chunk_(chunk),
          chunks_((plaintext.size() + chunk - 1) / chunk),
          total_(plaintext.size() + container_overhead),
          buffer_(std::make_unique_for_overwrite<std::byte[]>(total_)),
          sealed_(chunks_, 0) {
        advise_huge_pages();
        std::memcpy(buffer_.get(), container_magic.data(), container_magic.size());
        auto nonce = std::span<std::byte, nonce_size>(buffer_.get() + container_magic.size(), nonce_size);
        random_bytes(nonce);
        stream_.emplace(key, nonce);
    }

    // Runs every stage, on threads of its own where it can; the error of the writing, if any.
    std::optional<Error> run() {
        std::vector<std::jthread> threads;
        bool writer = false;
        if (chunks_ > 1) {
            const unsigned wanted = std::clamp(std::thread::hardware_concurrency() / 2, 1u, max_encryptors);
            // Reserved first: once the writer runs, only a failure to start a thread may stop the rest.
            threads.reserve(wanted);
            try {
                threads.emplace_back([this] { write_out(); });
                writer = true;
                for (unsigned i = 1; i < wanted; ++i) threads.emplace_back([this] { seal_chunks(); });
            } catch (const std::system_error&) {
                // No thread to spare: this one does what is left, one stage after the other.
            }
        }
        tag();
        if (!writer) write_out();
        threads.clear();  // joins
        std::lock_guard lock(mu_);
        return error_;
    }

private:
    void advise_huge_pages() {
        // Fewer page faults on first touch of a buffer this big; only a hint.
        if (total_ < huge_page) return;
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto start = (reinterpret_cast<std::uintptr_t>(buffer_.get()) + page - 1) / page * page;
        const auto end = reinterpret_cast<std::uintptr_t>(buffer_.get()) + total_;
        if (end > start + page) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }

    std::span<std::byte> ciphertext(std::size_t first_chunk, std::size_t end_chunk) {
        const std::size_t from = first_chunk * chunk_;
        const std::size_t to = std::min(end_chunk * chunk_, plaintext_.size());
        return {buffer_.get() + header_size + from, to - from};
    }

    // Encrypts the next chunk nobody has taken; false when none is left.
    bool seal_next() {
        const std::size_t k = next_.fetch_add(1);
        if (k >= chunks_ || stopped_.load()) return false;
        auto out = ciphertext(k, k + 1);
        stream_->encrypt(k * chunk_, plaintext_.subspan(k * chunk_, out.size()), out);
        std::lock_guard lock(mu_);
        sealed_[k] = 1;
        const std::size_t before = front_;
        while (front_ < chunks_ && sealed_[front_]) ++front_;
        if (front_ != before) cv_.notify_all();
        return true;
    }

    void seal_chunks() {
        while (seal_next()) {
        }
    }

    // Authenticates the ciphertext in order as its front grows, then puts the tag in place.
    void tag() {
        std::size_t tagged = 0;
        while (tagged < chunks_) {
            std::size_t front;
            {
                std::lock_guard lock(mu_);
                if (error_) return;
                front = front_;
            }
            if (front > tagged) {
                stream_->authenticate(ciphertext(tagged, front));
                tagged = front;
            } else if (!seal_next()) {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return front_ > tagged || error_; });
            }
        }
        stream_->finish(std::span<std::byte, tag_size>(buffer_.get() + total_ - tag_size, tag_size));
        std::lock_guard lock(mu_);
        tagged_ = true;
        cv_.notify_all();
    }

    std::size_t ready_locked() const {
        if (tagged_) return total_;
        return header_size + std::min(front_ * chunk_, plaintext_.size());
    }

    void write_out() {
        std::size_t written = 0, handed = 0;
        while (written < total_) {
            std::size_t ready;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return ready_locked() > written; });
                ready = ready_locked();
            }
            while (written < ready) {
                ssize_t n = ::write(fd_, buffer_.get() + written, ready - written);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    std::lock_guard lock(mu_);
                    error_ = io_error("writing", temp_, errno);
                    stopped_.store(true);
                    cv_.notify_all();
                    return;
                }
                written += static_cast<std::size_t>(n);
            }
            if (written - handed >= writeback_step) {
                // Starts the disk on what is written; the fsync at the end still waits for all of it.
                (void)::sync_file_range(fd_, static_cast<off_t>(handed), static_cast<off_t>(written - handed),
                                        SYNC_FILE_RANGE_WRITE);
                handed = written;
            }
        }
    }

    const int fd_;
    const fs::path& temp_;
    const std::span<const std::byte> plaintext_;
    const std::size_t chunk_;
    const std::size_t chunks_;
    const std::size_t total_;
    const std::unique_ptr<std::byte[]> buffer_;  // ciphertext only: nothing here needs wiping
    std::optional<SealStream> stream_;

    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<char> sealed_;  // per chunk
    std::size_t front_ = 0;  // chunks sealed without a gap from the start
    bool tagged_ = false;
    std::optional<Error> error_;
};

}  // namespace

Status write_sealed_file(const fs::path& target, const SecretKey& key, std::span<const std::byte> plaintext,
                         std::size_t chunk) {
    if (plaintext.size() >= max_plaintext) return fail("encryption failed");
    chunk = std::max<std::size_t>(chunk / SealStream::block, 1) * SealStream::block;

    return write_file_atomic(target, [&](int fd, const fs::path& temp) -> Status {
        if (auto e = Pipeline(fd, temp, key, plaintext, chunk).run()) return fail(std::move(*e));
        return {};
    });
}

}  // namespace zorvi::vault
