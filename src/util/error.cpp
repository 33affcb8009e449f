#include "util/error.hpp"

#include <cstring>

namespace zorvi {

std::string Error::describe() const {
    if (detail_.empty()) return message_;
    return message_ + " (" + detail_ + ")";
}

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return s ? std::string(s) : std::string("error ") + std::to_string(err);
}

}  // namespace zorvi
