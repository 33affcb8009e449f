#include "position/radio_position.hpp"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <cmath>
#include <string>

#include "logging/log.hpp"
#include "mesh/received.hpp"
#include "meshtastic/portnums.codec.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::position {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::int64_t fresh_fix_ms = 360'000;
constexpr const char* unknown_text = "The radio doesn't know where it is yet (no GPS fix, and no fixed position set)";
constexpr const char* silent_text = "The radio hasn't answered yet. It answers every few minutes; Zorvi keeps asking.";

// Asks the connected radio for its position; the problem to show, if any.
asio::awaitable<std::optional<std::string>> ask_radio(Positions& service, radio::Session& session) {
    const auto state = co_await session.snapshot();
    if (!state.my_info) co_return "The radio is still connecting";
    const auto channel = position_channel(state.channels);
    if (!channel) co_return "Every channel has position sharing off, so the radio won't say where it is";

    auto question = mesh::encode_position(meshtastic::Position{});
    auto asked = session.request(std::move(question), meshtastic::PortNum::POSITION_APP, state.my_info->my_node_num,
                                 static_cast<std::uint32_t>(*channel), service.options().radio_answer_limit);
    auto answer = co_await std::move(asked);
    if (!answer) {
        // The radio answers only every few minutes: a recent fix is no reason to complain.
        auto last = service.fix_of(PositionSource::radio);
        if (last && service.now_ms() - last->time < fresh_fix_ms) co_return std::nullopt;
        co_return silent_text;
    }
    const auto* data = answer->payload_variant.decoded();
    if (!data) co_return unknown_text;
    auto position = mesh::decode_position(data->payload);
    if (!position) co_return position.error().message();
    if (!position->latitude_i || *position->latitude_i == 0) co_return unknown_text;
    accept_radio_position(service, *position);
    co_return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> position_channel(const std::vector<meshtastic::Channel>& channels) {
    std::optional<std::int32_t> chosen;
    std::uint32_t best = 0;
    for (const auto& c : channels) {
        if (c.role == meshtastic::Channel_Role::DISABLED || !c.settings || !c.settings->module_settings) continue;
        const std::uint32_t precision = c.settings->module_settings->position_precision;
        if (precision == 0 || precision < best) continue;
        best = precision;
        chosen = c.index;
    }
    return chosen;
}

std::optional<double> precision_accuracy_m(std::uint32_t bits) {
    if (bits < 1 || bits > 31) return std::nullopt;
    return 23300.0 * std::ldexp(1.0, 10 - static_cast<int>(bits));
}

void accept_radio_position(Positions& service, const meshtastic::Position& p) {
    if (!p.latitude_i || !p.longitude_i || (*p.latitude_i == 0 && *p.longitude_i == 0)) return;
    Fix fix;
    fix.time = service.now_ms();
    fix.lat = *p.latitude_i * 1e-7;
    fix.lon = *p.longitude_i * 1e-7;
    if (p.altitude) fix.alt = static_cast<double>(*p.altitude);
    if (p.sats_in_view != 0) fix.sats = p.sats_in_view;
    fix.kind = p.location_source == meshtastic::Position::LocSource::LOC_MANUAL ? "fixed" : "gps";
    fix.accuracy = precision_accuracy_m(p.precision_bits);
    fix.source = PositionSource::radio;
    service.accept_fix(fix);
}

asio::awaitable<void> run_radio_position(SessionReceiver sessions, std::weak_ptr<Positions> weak) {
    for (;;) {
        std::chrono::milliseconds ask_every{};
        {
            auto session = sessions.current();
            auto service = weak.lock();
            if (!service) co_return;
            ask_every = service->options().radio_ask_every;
            std::optional<std::string> problem;
            if (!session) {
                problem = "No radio connected";
            } else {
                auto asking = ask_radio(*service, *session);
                problem = co_await std::move(asking);
            }
            if (problem) service->set_position_error(PositionSource::radio, *problem);
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, ask_every);
        auto change = sessions.next();
        auto minute = timer.async_wait(asio::use_awaitable);
        auto woke = co_await (std::move(change) || std::move(minute));
        (void)woke;
    }
}

std::function<void()> spawn_radio_position(const std::shared_ptr<Positions>& service) {
    auto sessions = service->session_subscription();
    if (!sessions) return nullptr;
    auto strand = asio::make_strand(runtime::scheduler());
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, run_radio_position(std::move(*sessions), service),
                   asio::bind_cancellation_slot(signal->slot(), [](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const asio::system_error& error) {
                           if (error.code() == asio::error::operation_aborted) return;
                           log::warn(log::position, "radio position task failed: {}", error.what());
                       } catch (const std::exception& error) {
                           log::warn(log::position, "radio position task failed: {}", error.what());
                       }
                   }));
    return [strand, signal] {
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
}

}  // namespace zorvi::position
