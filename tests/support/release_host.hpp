/*
 * Answers GET requests on a loopback port from a table of canned replies, and keeps a log of them.
 * A test fills the table with put(), points its client at base() and then reads seen() or
 * requests_for(). The server runs on its own thread from the constructor to the destructor, so the
 * table and the log are shared under one mutex; the handler copies a reply out and sends it with
 * the lock released.
 */
#pragma once

// A loopback stand-in for the web services: fixtures by path, with the faults tests need (a
// status, no stated length, a lying length, a body that trickles), and a log of what was asked.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorvi::test_support {

class ReleaseHost {
public:
    // When several faults are set, answer() takes the first of trickle, no_length and
    // stated_length; a trickled body is chunked too.
    struct Reply {
        int status = 200;
        std::string body;
        bool no_length = false;  // chunked, so no length is stated
        // States this length, sends the body and closes.
        std::optional<std::uint64_t> stated_length;
        // Sends one byte per interval.
        std::chrono::milliseconds trickle{0};
        std::string location;  // a Location header, for redirects
    };

    struct Seen {
        std::string path;
        std::string user_agent;
    };

    ReleaseHost() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        // Bound before the thread starts, so port_ is final when the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop runs would leave the loop running for ever.
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~ReleaseHost() {
        // Set before stop(), so a body still trickling ends at the provider's next call instead of
        // running to its last byte.
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    ReleaseHost(const ReleaseHost&) = delete;
    ReleaseHost& operator=(const ReleaseHost&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Replaces an earlier reply for the path; a request already being answered keeps its own copy.
    void put(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    void put(const std::string& path, std::string body) { put(path, Reply{.body = std::move(body)}); }

    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t requests_for(const std::string& path) const {
        std::size_t n = 0;
        // seen() takes the mutex itself and returns a copy; holding the mutex here too would
        // deadlock.
        for (const auto& s : seen())
            if (s.path == path) ++n;
        return n;
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        {
            std::lock_guard lock(mutex_);
            // Logged before the lookup, so requests that end in 404 count too.
            seen_.push_back({req.path, req.get_header_value("User-Agent")});
            auto it = replies_.find(req.path);
            if (it == replies_.end()) {
                res.status = 404;
                res.set_content("not here", "text/plain");
                return;
            }
            reply = it->second;
        }
        res.status = reply.status;
        if (!reply.location.empty()) res.set_header("Location", reply.location);
        // The content providers run after this function has returned, so they share ownership of
        // the body rather than refer to the local reply.
        auto body = std::make_shared<std::string>(reply.body);
        if (reply.trickle.count() > 0) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [this, body, every = reply.trickle](std::size_t offset, httplib::DataSink& sink) {
                                                 if (stopping_ || offset >= body->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 std::this_thread::sleep_for(every);
                                                 return sink.write(body->data() + offset, 1);
                                             });
        } else if (reply.no_length) {
            res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                if (offset < body->size()) return sink.write(body->data() + offset, body->size() - offset);
                sink.done();
                return true;
            });
        } else if (reply.stated_length) {
            res.set_content_provider(static_cast<std::size_t>(*reply.stated_length), "application/octet-stream",
                                     [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // With a stated length of 10 and a 4-byte body, the first
                                         // call sends 4 bytes; the second finds offset 4 and
                                         // returns false, which breaks the transfer off 6 bytes
                                         // short.
                                         if (offset < body->size())
                                             return sink.write(body->data() + offset, body->size() - offset);
                                         return false;
                                     });
        } else {
            res.set_content(*body, "application/octet-stream");
        }
    }

    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<Seen> seen_;
};

}  // namespace zorvi::test_support
