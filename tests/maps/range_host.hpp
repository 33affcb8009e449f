#pragma once

// A loopback map server for archives read by byte ranges: it answers "Range" with 206 and the
// slice (a range past the end gets what is there), or with a fixed status instead, and keeps
// every Range header it was sent.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvi::test_support {

class RangeHost {
public:
    RangeHost() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~RangeHost() {
        server_.stop();
        thread_.join();
    }
    RangeHost(const RangeHost&) = delete;
    RangeHost& operator=(const RangeHost&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    void put(const std::string& path, std::string archive) {
        std::lock_guard lock(mutex_);
        archives_[path] = std::move(archive);
    }
    // Every answer gets this status (and the whole archive) instead of its slice; 0 goes back to ranges.
    void answer_with(int status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }

    std::vector<std::string> ranges() const {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    std::size_t requests() const { return ranges().size(); }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ranges_.push_back(req.get_header_value("Range"));
        auto it = archives_.find(req.path);
        if (it == archives_.end()) {
            res.status = 404;
            return;
        }
        if (status_ != 0) res.status = status_;
        // The library cuts the slice out of the whole content and answers 206 itself.
        res.set_content(it->second, "application/octet-stream");
    }

    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> archives_;
    std::vector<std::string> ranges_;
    int status_ = 0;
};

}  // namespace zorvi::test_support
