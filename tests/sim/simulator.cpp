/*
 * Simulates a radio for tests, serving loopback TCP clients, a pseudo-terminal and in-process
 * packet links from one background thread. That thread owns the connections and runs a poll loop
 * that writes queued output, reads input, cuts frames out of it, records them and queues whatever
 * the frame handler answers. Most public methods package their work as a command, wake the loop
 * through an eventfd and block until the command has run. Records, counters, commands and timers
 * are shared under one mutex, and a condition variable lets tests wait for frames or clients to
 * arrive.
 */
#include "simulator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>

namespace zorvi::sim {
namespace fs = std::filesystem;

// Each byte has its high bit set, which in protobuf's varint coding means that more bytes follow,
// so the input ends inside the first field tag and parsing fails.
Bytes undecodable_payload() { return {0xFF, 0xFF, 0xFF}; }

std::optional<::meshtastic::ToRadio> parse_to_radio(const Bytes& payload) {
    ::meshtastic::ToRadio message;
    if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
    return message;
}

namespace {

// Reads errno, so call it straight after the system call that failed.
[[noreturn]] void die(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// The radio's side of the framing: frames are taken out, anything else (the wake-up bytes,
// noise) is skipped.
struct Deframer {
    // Bytes not yet consumed; between calls this is empty or begins at a possible frame start
    // whose remainder has not arrived.
    Bytes buf;

    // Accepts input cut at arbitrary points: one call may complete several frames or none, and an
    // unfinished frame waits in buf for the next call.
    std::vector<Bytes> feed(const std::uint8_t* data, std::size_t n) {
        buf.insert(buf.end(), data, data + n);
        std::vector<Bytes> frames;
        std::size_t i = 0;
        for (;;) {
            while (i < buf.size() && buf[i] != 0x94) ++i;
            // The two marker bytes and the two length bytes must all be present before the header
            // can be judged.
            if (buf.size() - i < 4) break;
            if (buf[i + 1] != 0xC3) {
                // Step over one byte only, because the next one may be the real start: in 94 94 C3
                // the frame begins at the second 94.
                ++i;
                continue;
            }
            // The length is big-endian and counts the payload without the header: bytes 01 2C give
            // 1 * 256 + 44 = 300.
            std::size_t len = std::size_t{buf[i + 2]} << 8 | buf[i + 3];
            if (buf.size() - i < 4 + len) break;
            frames.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(i + 4),
                                buf.begin() + static_cast<std::ptrdiff_t>(i + 4 + len));
            i += 4 + len;
        }
        // Consumed bytes are dropped once, after the scan, so that i stays a valid index
        // throughout the loop.
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(i));
        return frames;
    }
};

// Inverse of Deframer for frames: a 300-byte payload gets the header 94 C3 01 2C. Other kinds go
// out exactly as given, which lets a test send noise or broken framing. The length field has 16
// bits, so a payload must not exceed 65535 bytes.
Bytes wire_form(const Output& o) {
    if (o.kind != Output::Kind::frame) return o.bytes;
    Bytes b{0x94, 0xC3, static_cast<std::uint8_t>(o.bytes.size() >> 8), static_cast<std::uint8_t>(o.bytes.size())};
    b.insert(b.end(), o.bytes.begin(), o.bytes.end());
    return b;
}

struct Conn {
    int fd = -1;
    Transport transport = Transport::tcp;
    Deframer deframer;
    Bytes out;
    // Byte counts since the connection opened, so marks know when their bytes have gone out.
    std::uint64_t queued = 0;
    // Never exceeds queued; the difference between the two is the size of out.
    std::uint64_t written = 0;
    // Pairs of a queued position and a callback. Positions never decrease from front to back, so
    // checking the front is enough.
    std::deque<std::pair<std::uint64_t, std::function<void(Clock::time_point)>>> marks;
    // Once set, later output is ignored and the connection closes when written reaches this
    // position, so output queued earlier is still sent first.
    std::optional<std::uint64_t> hang_up_at;
    // A packet transport's receiver and id.
    std::function<void(const Bytes&)> sink;
    int packet_id = 0;

    bool hang_up_due() const { return hang_up_at && written >= *hang_up_at; }

    void append(const Output& o) {
        // A packet link has no byte stream: the sink gets the bare payload at once, a mark
        // therefore fires immediately, and raw bytes and hang-ups have no effect.
        if (transport == Transport::gatt) {
            if (o.kind == Output::Kind::frame) sink(o.bytes);
            if (o.kind == Output::Kind::mark && o.on_written) o.on_written(Clock::now());
            return;
        }
        if (hang_up_at) return;
        if (o.kind == Output::Kind::hang_up) {
            // Only TCP can hang up this way; on the pty the request is ignored.
            if (transport == Transport::tcp) hang_up_at = queued;
        } else if (o.kind == Output::Kind::mark) {
            // The mark takes the current end of the queue: with 10 bytes queued it fires once
            // written reaches 10, even if those leave in two writes of 6 and 4.
            if (o.on_written) marks.emplace_back(queued, o.on_written);
        } else {
            Bytes wire = wire_form(o);
            out.insert(out.end(), wire.begin(), wire.end());
            queued += wire.size();
        }
        // A mark added while nothing is pending is already due and would otherwise wait for some
        // later write.
        fire_marks();
    }

    void wrote(std::size_t n) {
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        written += n;
        fire_marks();
    }

    void fire_marks() {
        while (!marks.empty() && marks.front().first <= written) {
            // The entry is taken off the queue before its callback runs, so it cannot fire twice.
            auto f = std::move(marks.front().second);
            marks.pop_front();
            f(Clock::now());
        }
    }
};

Conn make_conn(int fd, Transport transport) {
    Conn c;
    c.fd = fd;
    c.transport = transport;
    return c;
}

}  // namespace

struct Simulator::Impl {
    FrameHandler handler;
    int wake = -1;
    int listener = -1;
    std::thread thread;

    // Touched only on the simulator's thread.
    std::vector<Conn> conns;
    int pty_slave = -1;
    bool silent = false;
    bool stalled = false;
    bool running = true;

    // Shared with callers.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<std::function<void()>> commands;
    std::multimap<Clock::time_point, std::function<std::vector<Output>()>> timers;
    std::atomic<bool> refusing{false};
    std::vector<Received> received;
    // Indexed by the numeric value of Transport, so those values must stay below 3. Holds every
    // byte received, including noise that the deframer skips.
    Bytes raw[3];
    int next_packet_id = 0;
    std::string pty_device;
    std::string pty_dir;
    std::size_t tcp_count = 0;

    Impl() {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) die("eventfd");
        // Started in the constructor body, after all members are initialised and the eventfd
        // exists, because the loop uses them immediately.
        thread = std::thread([this] { loop(); });
    }

    ~Impl() {
        // The loop tests running right after the command batch, so the thread ends and can be
        // joined. Descriptors are closed only after the join, when nothing polls them any more.
        run([this] { running = false; });
        thread.join();
        for (auto& c : conns)
            if (c.fd >= 0) ::close(c.fd);
        if (pty_slave >= 0) ::close(pty_slave);
        if (listener >= 0) ::close(listener);
        ::close(wake);
        if (!pty_dir.empty()) {
            std::error_code ec;
            fs::remove_all(pty_dir, ec);
        }
    }

    // Runs `f` on the simulator's thread and waits for it.
    void run(std::function<void()> f) {
        std::promise<void> done;
        auto fut = done.get_future();
        {
            std::lock_guard lock(mutex);
            commands.push_back([&] {
                f();
                done.set_value();
            });
        }
        std::uint64_t one = 1;
        (void)::write(wake, &one, sizeof one);
        fut.wait();
    }

    std::string pty_path() const { return pty_dir + "/ttyRADIO0"; }

    void plug_thread() {
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master < 0) die("posix_openpt");
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0) die("unlockpt");
        char name[128];
        if (::ptsname_r(master, name, sizeof name) != 0) die("ptsname_r");
        // Holding the device open keeps the master from reporting a hang-up between clients.
        pty_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (pty_slave < 0) die("open pty");
        // Raw mode stops the terminal layer from echoing or translating bytes, which would corrupt
        // binary frames.
        termios tio{};
        ::tcgetattr(pty_slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(pty_slave, TCSANOW, &tio);
        conns.push_back(make_conn(master, Transport::pty));
        std::error_code ec;
        // Creating a symlink fails if the name exists, so a leftover link goes first. Clients keep
        // using the same path even when the device behind it changes.
        fs::remove(pty_path(), ec);
        fs::create_symlink(name, pty_path());
        std::lock_guard lock(mutex);
        pty_device = name;
        // Raw bytes start afresh with each plug-in, while the list of received frames is kept.
        raw[int(Transport::pty)].clear();
    }

    void unplug_thread() {
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->transport == Transport::pty) {
                ::close(it->fd);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
        if (pty_slave >= 0) ::close(pty_slave);
        pty_slave = -1;
        std::error_code ec;
        fs::remove(pty_path(), ec);
        std::lock_guard lock(mutex);
        pty_device.clear();
    }

    void send_thread(const Output& o) {
        for (auto& c : conns) c.append(o);
    }

    // Erasing shifts later connections down, so callers that loop walk from the highest index to
    // the lowest. Call it without holding the mutex, which it takes itself for TCP.
    void close_conn(std::size_t i) {
        if (conns[i].fd >= 0) ::close(conns[i].fd);
        bool tcp = conns[i].transport == Transport::tcp;
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
        if (tcp) {
            std::lock_guard lock(mutex);
            --tcp_count;
            changed.notify_all();
        }
    }

    // Records first and answers second, so a test waiting for a frame can wake before the reply is
    // queued. The lock is released before the handler runs, since handler and mark callbacks may
    // use methods that take it.
    void on_bytes(Conn& c, const std::uint8_t* data, std::size_t n) {
        auto frames = c.deframer.feed(data, n);
        auto now = Clock::now();
        {
            std::lock_guard lock(mutex);
            int t = int(c.transport);
            raw[t].insert(raw[t].end(), data, data + n);
            for (auto& f : frames) received.push_back(Received{c.transport, f, now});
            changed.notify_all();
        }
        // Silence suppresses only the answers; the bytes and frames above are still recorded.
        if (!handler || silent) return;
        for (auto& f : frames)
            for (auto& o : handler(f)) c.append(o);
    }

    // Sends what the timers that are due make; true when any was.
    bool fire_timers() {
        // Due makers are moved out under the lock and run without it, so a maker can call
        // schedule() to arrange its successor.
        std::vector<std::function<std::vector<Output>()>> due;
        {
            std::lock_guard lock(mutex);
            const auto now = Clock::now();
            while (!timers.empty() && timers.begin()->first <= now) {
                due.push_back(std::move(timers.begin()->second));
                timers.erase(timers.begin());
            }
        }
        for (auto& make : due)
            for (auto& o : make()) send_thread(o);
        return !due.empty();
    }

    void loop() {
        while (running) {
            // Hang-ups are carried out here, before the poll list is built, so the list never
            // holds a closed descriptor.
            for (std::size_t i = conns.size(); i-- > 0;)
                if (conns[i].hang_up_due()) close_conn(i);
            std::vector<pollfd> fds;
            fds.push_back({wake, POLLIN, 0});
            // poll skips negative descriptors, so a missing listener and packet links keep their
            // slots. Connection i is therefore always at index 2 + i.
            fds.push_back({listener, static_cast<short>(listener >= 0 ? POLLIN : 0), 0});
            for (auto& c : conns) {
                short ev = 0;
                if (!stalled) ev |= POLLIN;
                // Asking for POLLOUT with nothing to send would make poll return at once, over and
                // over.
                if (!c.out.empty()) ev |= POLLOUT;
                fds.push_back({c.fd, ev, 0});
            }
            int timeout = -1;
            {
                std::lock_guard lock(mutex);
                if (!timers.empty()) {
                    // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and
                    // spin until the timer is due. The 60-second cap keeps the value within int; a
                    // longer wait just wakes and computes again.
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
                    timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
                }
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                die("poll");
            }
            // Events left unhandled here are not lost, because poll reports them again on the next
            // pass.
            if (fire_timers()) continue;
            if (fds[0].revents & POLLIN) {
                // Reading resets the counter, so one read covers several wake-ups. It has to come
                // before the swap: the other way round, it could swallow the wake-up of a command
                // queued in between.
                std::uint64_t n;
                (void)::read(wake, &n, sizeof n);
                std::deque<std::function<void()>> todo;
                {
                    std::lock_guard lock(mutex);
                    // Commands run outside the lock because many of them take the mutex
                    // themselves.
                    todo.swap(commands);
                }
                for (auto& f : todo) f();
                // Commands may have changed the connections: poll again from scratch.
                continue;
            }
            // Going backwards keeps the lower indices matched to their poll entries when
            // close_conn erases one.
            for (std::size_t i = conns.size(); i-- > 0;) {
                short rev = fds[2 + i].revents;
                Conn& c = conns[i];
                if (rev & POLLOUT) {
                    ssize_t n = ::write(c.fd, c.out.data(), c.out.size());
                    // A short write is normal on a non-blocking descriptor; the rest stays in out
                    // and waits for the next POLLOUT.
                    if (n > 0) c.wrote(static_cast<std::size_t>(n));
                }
                if (rev & POLLIN) {
                    std::uint8_t buf[4096];
                    ssize_t n = ::read(c.fd, buf, sizeof buf);
                    if (n > 0) {
                        on_bytes(c, buf, static_cast<std::size_t>(n));
                    } else if (c.transport == Transport::tcp && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
                        close_conn(i);
                        continue;
                    }
                } else if ((rev & (POLLHUP | POLLERR)) && c.transport == Transport::tcp) {
                    close_conn(i);
                }
            }
            // Accepted last, so that the connections above still match their poll entries.
            if (listener >= 0 && (fds[1].revents & POLLIN)) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                // The kernel has already completed the handshake, so a refused client sees its
                // connection open and then close. It is never counted in tcp_count.
                if (fd >= 0 && refusing) {
                    ::close(fd);
                } else if (fd >= 0) {
                    conns.push_back(make_conn(fd, Transport::tcp));
                    std::lock_guard lock(mutex);
                    ++tcp_count;
                    changed.notify_all();
                }
            }
        }
    }
};

Simulator::Simulator(FrameHandler handler) : impl_(std::make_unique<Impl>()) {
    // Set through run() so that the handler is written on the thread that reads it.
    impl_->run([this, h = std::move(handler)] { impl_->handler = h; });
}

Simulator::~Simulator() = default;

// Port 0 lets the kernel choose a free port; getsockname then reads back the actual one, which is
// returned in host byte order.
std::uint16_t Simulator::listen_tcp(std::uint16_t port) {
    std::uint16_t bound = 0;
    impl_->run([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) die("socket");
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
        if (::listen(fd, 16) != 0) die("listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        bound = ntohs(addr.sin_port);
        impl_->listener = fd;
    });
    return bound;
}

std::string Simulator::open_pty() {
    impl_->run([&] {
        // The directory is created once and kept until destruction, so the returned path stays
        // valid across unplug and replug.
        if (impl_->pty_dir.empty()) {
            char dir[] = "/tmp/zorvi-sim-XXXXXX";
            if (!::mkdtemp(dir)) die("mkdtemp");
            impl_->pty_dir = dir;
        }
        impl_->plug_thread();
    });
    return impl_->pty_path();
}

int Simulator::attach_packets(std::function<void(const Bytes&)> sink) {
    int id = 0;
    impl_->run([&] {
        Conn c;
        c.transport = Transport::gatt;
        c.sink = std::move(sink);
        // Ids start at 1 and are not reused, so an old id cannot reach a newer link.
        c.packet_id = id = ++impl_->next_packet_id;
        impl_->conns.push_back(std::move(c));
    });
    return id;
}

void Simulator::detach_packets(int id) {
    impl_->run([&] {
        for (std::size_t i = impl_->conns.size(); i-- > 0;)
            if (impl_->conns[i].transport == Transport::gatt && impl_->conns[i].packet_id == id) impl_->close_conn(i);
    });
}

// Acts as one received frame, with no deframing. When it returns, the handler has run and its
// frames have reached the sink; an unknown id does nothing.
void Simulator::deliver_packet(int id, Bytes payload) {
    impl_->run([&] {
        for (auto& c : impl_->conns) {
            if (c.transport != Transport::gatt || c.packet_id != id) continue;
            {
                std::lock_guard lock(impl_->mutex);
                impl_->raw[int(Transport::gatt)].insert(impl_->raw[int(Transport::gatt)].end(), payload.begin(),
                                                        payload.end());
                impl_->received.push_back(Received{Transport::gatt, payload, Clock::now()});
                impl_->changed.notify_all();
            }
            if (impl_->handler && !impl_->silent)
                for (auto& o : impl_->handler(payload)) c.append(o);
            return;
        }
    });
}

std::string Simulator::pty_device() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pty_device;
}

// Returns once the output is queued on every current connection, not when it has been written; a
// mark output reports that moment.
void Simulator::send(const Output& output) {
    impl_->run([&] { impl_->send_thread(output); });
}

// make runs on the simulator's thread, so no handler reply can slip in between its outputs.
void Simulator::send_generated(const std::function<std::vector<Output>()>& make) {
    impl_->run([&] {
        for (auto& o : make()) impl_->send_thread(o);
    });
}

// Does not wait, so it may also be called from callbacks on the simulator's thread. The eventfd
// write makes the loop recompute its poll timeout, which may have been set for a later timer or
// for none.
void Simulator::schedule(std::chrono::milliseconds delay, std::function<std::vector<Output>()> make) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->timers.emplace(Clock::now() + delay, std::move(make));
    }
    std::uint64_t one = 1;
    (void)::write(impl_->wake, &one, sizeof one);
}

// Affects only connections accepted from now on; existing clients stay connected.
void Simulator::refuse_connections(bool refused) { impl_->refusing = refused; }

void Simulator::set_silent(bool silent) {
    impl_->run([&] { impl_->silent = silent; });
}

// While stalled, input stays in the kernel's buffers, so a client that keeps sending eventually
// meets back-pressure. Output still flows.
void Simulator::stall_reads(bool stalled) {
    impl_->run([&] { impl_->stalled = stalled; });
}

void Simulator::drop_connections() {
    impl_->run([&] {
        for (std::size_t i = impl_->conns.size(); i-- > 0;)
            if (impl_->conns[i].transport == Transport::tcp) impl_->close_conn(i);
    });
}

void Simulator::unplug() {
    impl_->run([&] { impl_->unplug_thread(); });
}

void Simulator::replug() {
    impl_->run([&] {
        impl_->unplug_thread();
        impl_->plug_thread();
    });
}

std::vector<Received> Simulator::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// Counts all frames since construction, not just new ones, and is satisfied by count or more.
// Returns false if the limit passes first.
bool Simulator::wait_for_received(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->received.size() >= count; });
}

Bytes Simulator::raw(Transport transport) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->raw[int(transport)];
}

std::size_t Simulator::tcp_clients() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tcp_count;
}

// Needs an exact match, so a count of 0 waits for every client to leave.
bool Simulator::wait_for_tcp_clients(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->tcp_count == count; });
}

}  // namespace zorvi::sim
