/*
 * The constructor points a FirmwareContext at the loopback host and at folders inside a temporary
 * directory, then redirects the log into a string. A test places replies on host, passes context
 * to an operation through run, and inspects the outcome with slurp, progress and log_count. The
 * log is shared by the whole process, so only one Harness should be alive at a time.
 */
#pragma once

// Runs the firmware operations against a loopback release host, a private cache folder and a
// recorder of progress reports and log records.

#include <asio/co_spawn.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/context.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "support/release_host.hpp"
#include "support/run_on_scheduler.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::firmware::testing {

// A file that cannot be opened reads as an empty string, so an expected empty result does not
// prove that the file exists.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent folders and replaces earlier content. The temporary stream closes at the
// end of the statement, so the bytes can be read back as soon as this returns.
inline void spit(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

template <class T>
T run(asio::awaitable<T> work) {
    return test_support::run_on_scheduler(std::move(work));
}

class Harness {
public:
    Harness() {
        // Comes before any request, so that a proxy set on the machine cannot divert traffic meant
        // for the loopback host.
        env.without_proxies();
        context.cache_dir = dir.path() / "cache";
        context.temp_dir = dir.path() / "tmp";
        context.hosts.release = host.base();
        context.hosts.api = host.base();
        // The callback holds this, so a Harness must stay at its address while context or a copy
        // of its callback is in use. Locking lets reports arrive on a thread other than the
        // test's.
        context.progress = [this](const FlashProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        };
        log::init(log::parse_filter("info"), log::Colour::never,
                  std::make_shared<spdlog::sinks::ostream_sink_mt>(records));
    }
    // The sink refers to records without owning it. Setting up the log again here, before the
    // members are destroyed, keeps later log lines from reaching a dead stream.
    ~Harness() { log::init(log::parse_filter("info"), log::Colour::never); }

    // The firmware level is the one firmware_cache_dir adds to cache_dir.
    std::filesystem::path cache() const { return dir.path() / "cache" / "firmware"; }

    // Returns a copy made under the lock, so later reports do not change what the caller holds.
    std::vector<FlashProgress> progress() {
        std::lock_guard lock(mutex);
        return reports;
    }

    int log_count(std::string_view text) const {
        const std::string all = records.str();
        int n = 0;
        // Advances by one character, so overlapping matches count separately.
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    test_support::ScopedEnv env;
    test_support::TempDir dir;
    test_support::ReleaseHost host;
    FirmwareContext context;
    std::ostringstream records;
    std::mutex mutex;
    std::vector<FlashProgress> reports;
};

}  // namespace zorvi::firmware::testing
