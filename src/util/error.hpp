#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zorvi {

// One user-facing sentence, and optionally the technical detail behind it for the log.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::string detail = {})
        : message_(std::move(message)), detail_(std::move(detail)) {}

    // Wraps a lower-level error: `message` is the outer sentence (which usually quotes the inner
    // one); the inner error's technical detail is kept for the log.
    Error(std::string message, const Error& cause) : message_(std::move(message)), detail_(cause.detail_) {}

    const std::string& message() const noexcept { return message_; }
    const std::string& detail() const noexcept { return detail_; }

    // The message followed by the detail in parentheses, for log records.
    std::string describe() const;

    friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

private:
    std::string message_;
    std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, std::string detail = {}) {
    return std::unexpected<Error>(Error(std::move(message), std::move(detail)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The text of an errno value, as the system gives it.
std::string errno_text(int err);

}  // namespace zorvi
