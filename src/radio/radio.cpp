/*
 * Keeps the current connection, the session announced to followers and the settings read from
 * remote nodes in one State that copies of a Radio share, which is why const methods can change
 * it. The plain mutex covers only the connection and is held for short, non-suspending steps; the
 * remote settings have an AsyncMutex of their own because coroutines wait for it. Storing a
 * connection does not announce its session: set_connection and set_current_session are separate
 * steps for the caller. Calls that talk to the radio first take a shared pointer through session()
 * and then work without the lock.
 */
#include "radio/radio.hpp"

#include "meshtastic/codec.hpp"

namespace zorvi::radio {

link::Bytes disconnect_message() {
    meshtastic::ToRadio message;
    message.payload_variant.set_disconnect(true);
    return meshtastic::to_radio_encode(message);
}

namespace {
class ClosedFeed final : public FromRadioFeed {
public:
    asio::awaitable<FeedItem> receive() override { co_return FeedClosed{}; }
};
}  // namespace

std::unique_ptr<FromRadioFeed> Session::subscribe_from_radio() { return std::make_unique<ClosedFeed>(); }

Radio::Radio(RadioOptions options) : state_(std::make_shared<State>()) { state_->options = options; }

Result<Radio::SessionPtr> Radio::session() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->connection) return fail("No radio connected");
    return state_->connection->session;
}

std::optional<Target> Radio::target() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->connection) return std::nullopt;
    return state_->connection->target;
}

std::optional<std::string> Radio::serial_port() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->connection) return std::nullopt;
    if (auto* serial = std::get_if<SerialTarget>(&state_->connection->target)) return serial->port;
    return std::nullopt;
}

asio::awaitable<void> Radio::close() const {
    {
        // This scope ends before the wait below, so the mutex is never held across a suspension,
        // where it would block other threads and might be unlocked from a different one.
        std::lock_guard lock(state_->mutex);
        if (auto& c = state_->connection) {
            // The flag goes up before the shutdown fires, so whoever sees the session end already
            // finds it set and does not restore the link.
            if (c->closing) c->closing->store(true);
            if (c->session) {
                // A link that has already ended loses the disconnect; nothing to report.
                (void)c->session->frames().send_goodbye(disconnect_message());
                // Comes after the goodbye, because the shutdown ends the session task and the
                // disconnect has to be queued by then.
                c->session->shut_down();
            }
        }
    }
    asio::steady_timer settle(co_await asio::this_coro::executor, state_->options.close_settle);
    co_await settle.async_wait(asio::use_awaitable);
}

void Radio::set_no_nodes(bool on) const { state_->no_nodes.store(on); }

bool Radio::no_nodes() const { return state_->no_nodes.load(); }

void Radio::set_connection(Connection connection) const {
    std::optional<Connection> previous;
    {
        std::lock_guard lock(state_->mutex);
        previous = std::exchange(state_->connection, std::move(connection));
    }
    // The earlier session is released outside the lock.
}

bool Radio::clear_connection(const Target& target) const {
    // Declared before the lock, so it is destroyed after the unlock. A session whose destructor
    // called back into this Radio would otherwise lock the same mutex twice.
    std::optional<Connection> previous;
    std::lock_guard lock(state_->mutex);
    if (!state_->connection || state_->connection->target != target) return false;
    previous = std::exchange(state_->connection, std::nullopt);
    return true;
}

bool Radio::clear_connection(const std::shared_ptr<std::atomic<bool>>& closing) const {
    std::optional<Connection> previous;
    std::lock_guard lock(state_->mutex);
    // Compares the pointers, not the flags' values. The null test matters: without it a null
    // argument would match a connection that carries no flag.
    if (!state_->connection || !closing || state_->connection->closing != closing) return false;
    previous = std::exchange(state_->connection, std::nullopt);
    return true;
}

bool Radio::holds_connection(const std::shared_ptr<std::atomic<bool>>& closing) const {
    std::lock_guard lock(state_->mutex);
    return state_->connection && closing && state_->connection->closing == closing;
}

asio::awaitable<AsyncMutex::Guard> Radio::connect_turn() const { co_return co_await state_->connect_mutex.lock(); }

asio::awaitable<std::optional<RadioState>> Radio::snapshot() const {
    // The shared pointer in this frame keeps the session alive through the await, even if the
    // connection is cleared meanwhile.
    auto current = session();
    if (!current) co_return std::nullopt;
    co_return co_await (*current)->snapshot();
}

asio::awaitable<Status> Radio::admin(meshtastic::AdminMessage::PayloadVariant payload) const {
    auto current = session();
    if (!current) co_return fail(current.error());
    auto answer = co_await (*current)->admin_request(std::nullopt, std::move(payload), false);
    if (!answer) co_return fail(answer.error());
    co_return Status{};
}

Radio::SessionWatch::Receiver Radio::follow_session() const { return state_->current_session.subscribe(); }

void Radio::set_current_session(SessionPtr session) const { state_->current_session.store(std::move(session)); }

asio::awaitable<void> Radio::keep_remote_settings(std::uint32_t node, NodeSettings settings) const {
    auto guard = co_await state_->remote_mutex.lock();
    state_->remote_settings.insert_or_assign(node, std::move(settings));
}

asio::awaitable<std::optional<NodeSettings>> Radio::remote_settings(std::uint32_t node) const {
    auto guard = co_await state_->remote_mutex.lock();
    auto it = state_->remote_settings.find(node);
    if (it == state_->remote_settings.end()) co_return std::nullopt;
    co_return it->second;
}

asio::awaitable<void> Radio::forget_remote_settings() const {
    // Declared before the guard, so the old entries are destroyed only after the mutex is free
    // again.
    std::map<std::uint32_t, NodeSettings> dropped;
    auto guard = co_await state_->remote_mutex.lock();
    dropped.swap(state_->remote_settings);
}

}  // namespace zorvi::radio
