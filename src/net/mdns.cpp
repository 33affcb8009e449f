/*
 * Collects the radios that Avahi finds on the local network within a bounded time. browse_mdns
 * starts Avahi's threaded poll and sleeps on a condition variable, while callbacks turn an
 * announced service into a lookup and a resolved IPv4 address into a queue entry. The caller
 * drains that queue into its result, dropping repeated hosts. One mutex guards the queue and the
 * closed flag, and the poll must stop before the state its callbacks point to goes away.
 */
#include "net/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace zorvi::net {
namespace {

constexpr const char* service_type = "_meshtastic._tcp";
constexpr const char* domain = "local";

// Shared between the poll's thread, which runs every callback, and the caller.
struct Browse {
    // Set before the poll's thread starts and left alone afterwards, so on_browsed reads it
    // without the lock.
    AvahiClient* client = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<NetworkRadio> resolved;
    bool closed = false;

    // Changing the flag under the lock keeps the wake-up from falling between the waiter's check
    // and its sleep.
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
};

// Avahi can call this from inside avahi_client_new, before browse.client is assigned, so it must
// not use that field.
void on_client(AvahiClient*, AvahiClientState state, void* data) {
    // The daemon went away or failed: nothing more will arrive.
    if (state == AVAHI_CLIENT_FAILURE) static_cast<Browse*>(data)->close();
}

void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char* name, const char* type, const char* dom, const char*, const AvahiAddress* address,
                 uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* data) {
    auto* browse = static_cast<Browse*>(data);
    if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
        char host[AVAHI_ADDRESS_STR_MAX];
        if (avahi_address_snprint(host, sizeof host, address)) {
            // The full name as people read it: joining through Avahi would escape the spaces.
            const std::string full = fmt::format("{}.{}.{}", name, type, dom);
            std::lock_guard lock(browse->mutex);
            browse->resolved.push_back({instance_name(full), host, port});
            browse->changed.notify_all();
        }
    }
    // One answer is enough: freeing the resolver on success and failure alike ends the lookup,
    // which would otherwise keep watching the service for changes.
    avahi_service_resolver_free(resolver);
}

void on_browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* name, const char* type, const char* dom, AvahiLookupResultFlags, void* data) {
    auto* browse = static_cast<Browse*>(data);
    if (event == AVAHI_BROWSER_FAILURE) return browse->close();
    // Removals are ignored too, so a radio that leaves during the scan stays in the result. A
    // service seen on two interfaces starts two lookups, and add_radio later folds equal hosts.
    if (event != AVAHI_BROWSER_NEW) return;
    // Asking for an IPv4 address only: a service without one never resolves and is left out.
    avahi_service_resolver_new(browse->client, interface, protocol, name, type, dom, AVAHI_PROTO_INET,
                               AvahiLookupFlags(0), on_resolved, browse);
}

std::string start_error_text(int error) {
    if (error == AVAHI_ERR_NO_DAEMON)
        return "avahi-daemon isn't running, so the network can't be searched for radios. Start it with "
               "\"sudo systemctl start avahi-daemon\", or type the radio's address instead.";
    return fmt::format("The network search for radios couldn't start ({}). Type the radio's address instead.",
                       avahi_strerror(error));
}

}  // namespace

std::string too_long_scan_text() { return fmt::format("A scan can last at most {} seconds.", max_browse_seconds); }

std::string instance_name(std::string_view full_name) {
    const auto at = full_name.find("._meshtastic");
    return std::string(full_name.substr(0, at));
}

void add_radio(std::vector<NetworkRadio>& radios, NetworkRadio radio) {
    // The port isn't compared: two services on one host at different ports leave just the first.
    for (const auto& known : radios)
        if (known.host == radio.host) return;
    radios.push_back(std::move(radio));
}

Result<std::vector<NetworkRadio>> browse_mdns(std::uint64_t seconds) {
    if (seconds > max_browse_seconds) return fail(too_long_scan_text());
    // Taken before the setup, so time spent starting Avahi counts against the scan. With 0 seconds
    // the loop below runs once and ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    AvahiThreadedPoll* poll = avahi_threaded_poll_new();
    if (!poll) return fail(start_error_text(AVAHI_ERR_NO_MEMORY));
    Browse browse;
    int error = 0;
    browse.client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), on_client, &browse, &error);
    if (!browse.client) {
        avahi_threaded_poll_free(poll);
        return fail(start_error_text(error));
    }
    AvahiServiceBrowser* browser = avahi_service_browser_new(browse.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                             service_type, domain, AvahiLookupFlags(0), on_browsed,
                                                             &browse);
    if (!browser || avahi_threaded_poll_start(poll) < 0) {
        // Read first, because the error is kept in the client that the next line frees.
        const int cause = avahi_client_errno(browse.client);
        avahi_client_free(browse.client);
        avahi_threaded_poll_free(poll);
        return fail(fmt::format("The network search for radios couldn't browse ({}). Type the radio's address "
                                "instead.",
                                avahi_strerror(cause)));
    }

    std::vector<NetworkRadio> radios;
    {
        std::unique_lock lock(browse.mutex);
        for (;;) {
            browse.changed.wait_until(lock, deadline, [&] { return browse.closed || !browse.resolved.empty(); });
            while (!browse.resolved.empty()) {
                add_radio(radios, std::move(browse.resolved.front()));
                browse.resolved.pop_front();
            }
            // A closed browse isn't an error here: what was queued before it closed has been
            // drained and is returned.
            if (browse.closed || std::chrono::steady_clock::now() >= deadline) break;
        }
    }
    // Stopping the poll's thread first: no callback runs while the client and its lookups are freed.
    avahi_threaded_poll_stop(poll);
    // This also frees the browser and the lookups still pending. The poll goes last because the
    // client's watches and timers are registered with it.
    avahi_client_free(browse.client);
    avahi_threaded_poll_free(poll);
    return radios;
}

}  // namespace zorvi::net
