#include "app/dispatch/radio_commands.hpp"

#include "radio/open_link.hpp"
#include "radio/target.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;

void emit_status(shell::App& app, const char* phase, const std::optional<radio::Target>& target,
                 const std::optional<std::string>& detail) {
    app.emit("radio", json{{"type", "status"},
                           {"phase", phase},
                           {"target", json(radio::target_to_json(target))},
                           {"detail", detail ? json(*detail) : json(nullptr)}});
}

// Until the mesh session exists, a connection is the open link alone: what the radio sends is not
// read yet, and nothing is configured.
class LinkOnlySession final : public radio::Session {
public:
    LinkOnlySession(link::Outgoing out, std::shared_ptr<std::atomic<bool>> stop)
        : out_(std::move(out)), stop_(std::move(stop)) {}
    link::Outgoing frames() const override { return out_; }
    bool shut_down() override { return !stop_->exchange(true); }
    Status queue_to_radio(link::Bytes to_radio) override { return out_.send(std::move(to_radio)); }
    asio::awaitable<Result<meshtastic::MeshPacket>> request(link::Bytes, std::uint32_t, std::uint32_t, std::uint32_t,
                                                            std::chrono::milliseconds) override {
        co_return fail(not_in_this_build);
    }
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket, std::chrono::milliseconds, bool) override {
        co_return fail(not_in_this_build);
    }
    asio::awaitable<std::uint32_t> hop_limit() override { co_return 3; }
    asio::awaitable<std::optional<std::uint32_t>> my_node_num() override { co_return std::nullopt; }
    asio::awaitable<radio::RadioState> snapshot() override { co_return radio::RadioState{}; }
    std::optional<std::string> tcp_host() const override { return std::nullopt; }

private:
    link::Outgoing out_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

// Waits for the link to end; when its session is still the current one, clears the connection,
// gives the serial port back and reports "disconnected". A link replaced by a newer connection
// (also one to the same target) ends quietly, so it cannot clear or release what the newer one holds.
asio::awaitable<void> watch_link(std::shared_ptr<shell::App> app, std::shared_ptr<radio::Radio> radio,
                                 std::shared_ptr<Discovery> discovery, radio::Target target, link::Link link,
                                 std::weak_ptr<radio::Session> session) {
    std::optional<std::string> reason;
    for (;;) {
        auto event = co_await link.incoming.async_receive();
        if (!event) break;
        if (auto* closed = std::get_if<link::Closed>(&*event)) {
            reason = closed->reason;
            break;
        }
    }
    auto ours = session.lock();
    auto current = radio->session();
    if (!ours || !current || current->get() != ours.get()) co_return;
    ours.reset();
    radio->clear_connection(target);
    if (auto* serial = std::get_if<radio::SerialTarget>(&target)) discovery->release_port(serial->port);
    emit_status(*app, "disconnected", target, reason);
}

}  // namespace

asio::awaitable<Result<json>> connect(Invocation& call) {
    auto target = radio::target_from_json(call.value(0));
    if (!target) co_return fail(target.error());
    auto& radio = call.handles.radio;
    auto& discovery = call.handles.d;
    auto* serial = std::get_if<radio::SerialTarget>(&*target);
    if (serial) discovery->claim_port(serial->port);

    co_await radio->close();
    emit_status(*call.app, "connecting", *target, std::nullopt);
    auto link = co_await radio::open_link(*target);
    if (!link) {
        emit_status(*call.app, "disconnected", *target, link.error().message());
        if (serial) discovery->release_port(serial->port);
        co_return fail(link.error());
    }
    auto closing = std::make_shared<std::atomic<bool>>(false);
    auto session = std::make_shared<LinkOnlySession>(link->outgoing, link->stop);
    radio->set_connection({*target, session, closing});
    asio::co_spawn(runtime::scheduler(), watch_link(call.app, radio, discovery, *target, std::move(*link), session),
                   runtime::log_failure(log::app.data(), "radio link watch"));
    co_return json(nullptr);
}

asio::awaitable<Result<json>> disconnect(Invocation& call) {
    auto port = call.handles.radio->serial_port();
    co_await call.handles.radio->close();
    if (port) call.handles.d->release_port(*port);
    co_return json(nullptr);
}

// Reading a ToRadio from its JSON form needs the JSON mapping, which this build does not have.
asio::awaitable<Result<json>> send_to_radio(Invocation&) { co_return fail(not_in_this_build); }

// Without a mesh session the radio has reported nothing, so the state is always the empty one.
asio::awaitable<Result<json>> radio_snapshot(Invocation& call) {
    json snapshot = {{"myInfo", nullptr},
                     {"metadata", nullptr},
                     {"nodes", json::object()},
                     {"config", json::array()},
                     {"moduleConfig", json::array()},
                     {"channels", json::array()},
                     {"complete", false}};
    co_return json{{"target", json(radio::target_to_json(call.handles.radio->target()))},
                   {"snapshot", std::move(snapshot)}};
}

}  // namespace zorvi::app::dispatch
