#pragma once

#include "util/utf8.hpp"

// The control socket's address and its two line formats. One `Request` line goes from the client
// to the server, then `Reply` lines come back, "done" last. Every line is one compact JSON text and
// a line feed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace zorvi::ipc {

// What `socket_path` reads from the process's surroundings; a separate value so that the rules
// can be checked without changing the environment.
struct PathEnvironment {
    std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
    std::optional<std::string> home;           // HOME
    std::optional<std::string> passwd_home;    // the user's home in the password database
    std::optional<std::string> tmpdir;         // TMPDIR
    std::optional<std::string> xdg_runtime_dir;  // XDG_RUNTIME_DIR
    std::uint32_t uid = 0;                       // the effective user
};

PathEnvironment current_path_environment();

// The folder the socket belongs to: <data dir>/org.zorvi-mesh.app.
std::filesystem::path socket_folder_owner(const PathEnvironment& env);

// True when `path` fits into a Unix socket address.
bool fits_socket_address(const std::filesystem::path& path);

// <data dir>/org.zorvi-mesh.app/run/zorvi.sock. When that is too long for a socket address:
// "zorvi-" and a digest of the data folder's path, ".sock", in org.zorvi-mesh.app under
// XDG_RUNTIME_DIR, else in /tmp/org.zorvi-mesh.app-<uid>. Never fails, creates nothing.
std::filesystem::path socket_path(const PathEnvironment& env);
std::filesystem::path socket_path();

struct Request {
    std::vector<std::string> words{};  // the command line, already split into words
    bool dry_run = false;
    bool show = false;  // ask the instance to show its window; the words are then not run

    friend bool operator==(const Request&, const Request&) = default;
};

enum class LineLevel { did, warn, error };

struct ReplyLine {
    LineLevel level = LineLevel::did;
    std::string text{};
    friend bool operator==(const ReplyLine&, const ReplyLine&) = default;
};

struct ReplyDone {
    bool ok = false;
    friend bool operator==(const ReplyDone&, const ReplyDone&) = default;
};

using Reply = std::variant<ReplyLine, ReplyDone>;

inline Reply did_line(std::string text) { return ReplyLine{LineLevel::did, std::move(text)}; }
inline Reply warn_line(std::string text) { return ReplyLine{LineLevel::warn, std::move(text)}; }
inline Reply error_line(std::string text) { return ReplyLine{LineLevel::error, std::move(text)}; }

// Reads one request line (without its line feed; the caller has checked UTF-8). Accepts the
// object form and the array form [words, dryRun?, show?]. On failure the error's message is the
// text for the client: "{description} at line {line} column {column}".
Result<Request> read_request(std::string_view line);

// {"words":[...],"dryRun":...,"show":...}, without the line feed.
std::string write_request(const Request& request);

// Reads one reply line (without its line feed).
Result<Reply> read_reply(std::string_view line);

// The compact JSON text of the reply, without the line feed: members in the order type, level,
// text or type, ok. Bytes that are not UTF-8 are written as U+FFFD so the line always reads.
std::string write_reply(const Reply& reply);

using zorvi::is_valid_utf8;

}  // namespace zorvi::ipc
