#include "vault/sealed_file.hpp"

#include <fcntl.h>
#include <sodium.h>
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

// Reads exactly `out.size()` bytes from `offset` unless the file ends first; the count read, or
// -errno.
ssize_t pread_exact(int fd, std::span<std::byte> out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Threads reading pieces of the file at once, where cores allow: reading into new memory costs
// about as much as authenticating it, so one reader would hold the authenticator back.
constexpr unsigned max_readers = 2;

// One opening read: readers fill the plaintext's buffer with the ciphertext piece by piece, the
// caller's thread feeds the front of pieces read without a gap to the authenticator, and helpers
// decrypt in place the pieces already authenticated (their ciphertext is then no longer needed).
class OpenPipeline {
public:
    OpenPipeline(int fd, const fs::path& path, const SecretKey& key, std::span<const std::byte, nonce_size> nonce,
                 std::span<std::byte> out, std::size_t chunk)
        : fd_(fd),
          path_(path),
          out_(out),
          chunk_(chunk),
          chunks_((out.size() + chunk - 1) / chunk),
          stream_(key, nonce),
          loaded_(chunks_, 0) {}

    // The read error, or whether the tag over the ciphertext equals `tag`.
    Result<bool> run(std::span<const std::byte, tag_size> tag) {
        std::vector<std::jthread> threads;
        if (chunks_ > 1) {
            const unsigned cores = std::thread::hardware_concurrency();
            const unsigned readers = std::clamp(cores / 2, 1u, max_readers);
            const unsigned helpers = std::clamp(cores / 2, 1u, max_encryptors - 1);
            threads.reserve(readers + helpers);
            try {
                for (unsigned i = 0; i < readers; ++i) threads.emplace_back([this] { read_in(); });
                for (unsigned i = 0; i < helpers; ++i) threads.emplace_back([this] { decrypt_chunks(); });
            } catch (const std::system_error&) {
                // Fewer threads to spare: this one takes up what is left, one stage after the other.
            }
        }
        if (threads.empty()) read_in();
        authenticate_all();
        decrypt_chunks();
        threads.clear();  // joins
        if (error_) return fail(std::move(*error_));
        if (failed_) return false;
        std::byte computed[tag_size];
        stream_.finish(std::span<std::byte, tag_size>(computed, tag_size));
        const bool ok = crypto_verify_16(reinterpret_cast<const unsigned char*>(computed),
                                         reinterpret_cast<const unsigned char*>(tag.data())) == 0;
        sodium_memzero(computed, sizeof computed);
        return ok;
    }

private:
    std::span<std::byte> piece(std::size_t first, std::size_t end) const {
        const std::size_t from = first * chunk_;
        const std::size_t to = std::min(end * chunk_, out_.size());
        return out_.subspan(from, to - from);
    }

    void stop(std::optional<Error> error) {
        {
            std::lock_guard lock(mu_);
            failed_ = true;
            if (error && !error_) error_ = std::move(error);
        }
        cv_.notify_all();
    }

    void read_in() {
        for (;;) {
            std::size_t k;
            {
                std::lock_guard lock(mu_);
                if (failed_ || next_read_ == chunks_) return;
                k = next_read_++;
            }
            auto into = piece(k, k + 1);
            const ssize_t n = pread_exact(fd_, into, header_size + k * chunk_);
            if (n < 0) return stop(io_error("reading", path_, static_cast<int>(-n)));
            if (static_cast<std::size_t>(n) != into.size()) return stop(std::nullopt);  // shorter than it was
            {
                std::lock_guard lock(mu_);
                loaded_[k] = 1;
                while (read_ < chunks_ && loaded_[read_]) ++read_;
            }
            cv_.notify_all();
        }
    }

    void authenticate_all() {
        std::size_t done = 0;
        while (done < chunks_) {
            std::size_t front;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return read_ > done || failed_; });
                if (failed_) return;
                front = read_;
            }
            stream_.authenticate(piece(done, front));
            done = front;
            {
                std::lock_guard lock(mu_);
                authenticated_ = done;
            }
            cv_.notify_all();
        }
    }

    void decrypt_chunks() {
        for (;;) {
            std::size_t k;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return failed_ || claimed_ == chunks_ || claimed_ < authenticated_; });
                if (failed_ || claimed_ == chunks_) return;
                k = claimed_++;
            }
            auto p = piece(k, k + 1);
            stream_.encrypt(k * chunk_, p, p);
        }
    }

    const int fd_;
    const fs::path& path_;
    const std::span<std::byte> out_;
    const std::size_t chunk_;
    const std::size_t chunks_;
    SealStream stream_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<char> loaded_;       // per piece
    std::size_t next_read_ = 0;      // pieces a reader took
    std::size_t read_ = 0;           // pieces read without a gap from the start
    std::size_t authenticated_ = 0;  // pieces the tag has taken
    std::size_t claimed_ = 0;        // pieces a decrypting thread took
    bool failed_ = false;
    std::optional<Error> error_;
};

}  // namespace

Result<std::optional<PlainBuffer>> read_sealed_file(int fd, const fs::path& path, const SecretKey& key,
                                                    const PlainAllocate& allocate, const PlainRelease& release,
                                                    std::size_t chunk) {
    const auto none = std::optional<PlainBuffer>();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(io_error("reading", path, errno));
    if (S_ISDIR(st.st_mode)) return fail(io_error("reading", path, EISDIR));
    const auto length = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (length < container_overhead || length - container_overhead >= max_plaintext) return none;
    std::byte header[header_size];
    const ssize_t got = pread_exact(fd, std::span(header, header_size), 0);
    if (got < 0) return fail(io_error("reading", path, static_cast<int>(-got)));
    if (got != static_cast<ssize_t>(header_size) ||
        std::memcmp(header, container_magic.data(), container_magic.size()) != 0)
        return none;
    // The tag, and the end of the file right after it: a file that changed length while it is read
    // is no container of the length measured.
    std::byte tag[tag_size + 1];
    const ssize_t tail = pread_exact(fd, std::span(tag, tag_size + 1), length - tag_size);
    if (tail < 0) return fail(io_error("reading", path, static_cast<int>(-tail)));
    if (tail != static_cast<ssize_t>(tag_size)) return none;

    const auto size = static_cast<std::size_t>(length - container_overhead);
    PlainBuffer plain{nullptr, size};
    if (size > 0) {
        auto allocated = allocate(size);
        if (!allocated) return fail(allocated.error());
        plain.data = *allocated;
        if (size >= huge_page) {
            // Fewer page faults while the file streams in; only a hint.
            const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
            const auto start = (reinterpret_cast<std::uintptr_t>(plain.data) + page - 1) / page * page;
            const auto end = reinterpret_cast<std::uintptr_t>(plain.data) + size;
            if (end > start + page) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
        }
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    chunk = std::max<std::size_t>(chunk / SealStream::block, 1) * SealStream::block;
    auto nonce = std::span<const std::byte, nonce_size>(header + container_magic.size(), nonce_size);
    auto opened = OpenPipeline(fd, path, key, nonce, std::span(plain.data, size), chunk)
                      .run(std::span<const std::byte, tag_size>(tag, tag_size));
    if (opened && *opened) return std::optional<PlainBuffer>(plain);
    if (plain.data) {
        sodium_memzero(plain.data, size);
        release(plain.data);
    }
    if (!opened) return fail(opened.error());
    return none;
}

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
