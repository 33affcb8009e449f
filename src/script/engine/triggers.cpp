/*
 * Decides when script handlers run, from a timer that polls and from pushed notifications about
 * nodes and messages. Both routes end in the engine's fire_handler, given a script id, the
 * handler's position in that script and a set of event variables. The timer route guards against
 * repeats with one remembered number per handler, kept by the engine, while the node route
 * compares last-heard times. The message route takes one snapshot of the radio's state and judges
 * every handler against it. The timer holds the engine only during a tick, so the engine can go
 * away between ticks.
 */
#include "script/engine/triggers.hpp"

#include <asio.hpp>
#include <fmt/format.h>

#include <functional>
#include <limits>
#include <optional>

#include "mesh/mesh.hpp"
#include "meshtastic/json.hpp"
#include "radio/radio.hpp"
#include "runtime/runtime.hpp"
#include "script/engine/node_lookup.hpp"
#include "script/lang/text.hpp"

namespace zorvi::script {

namespace {

using nlohmann::json;

// A daily or weekly time matches for a whole minute, so about twelve ticks see it; the remembered
// day number keeps that to one firing.
constexpr auto tick_period = std::chrono::seconds(5);
// A node heard again after longer than this appears once more.
constexpr std::int64_t appears_again_after_ms = 3'600'000;
constexpr std::uint32_t broadcast = 0xFFFFFFFF;

// Points into data, so the result is valid only while data lives unchanged. A non-object gives
// null like a missing key does, which lets callers step into nested values without checking each
// level.
const json* member(const json& data, const char* key) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

// A non-negative JSON integer, kept as its low 32 bits.
std::optional<std::uint32_t> unsigned32(const json& data, const char* key) {
    const json* v = member(data, key);
    if (!v) return std::nullopt;
    // The JSON library keeps signed and unsigned integers as separate kinds, so both are tried.
    // The cast drops the high bits: 4294967297 becomes 1.
    if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// A JSON integer that fits 64 signed bits; anything else counts as 0.
std::int64_t integer_or_zero(const json& data, const char* key) {
    const json* v = member(data, key);
    if (!v) return 0;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        // A larger unsigned value would turn negative in the cast, so it counts as 0.
        return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0 : std::int64_t(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return 0;
}

// With b given it looks one level deeper. A missing key, a non-object on the way and a value that
// is not text all end as the empty string.
std::string text_at(const json& data, const char* a, const char* b = nullptr) {
    const json* v = member(data, a);
    if (v && b) v = member(*v, b);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Whole seconds as milliseconds, kept within range.
std::int64_t millis(Duration seconds) {
    // The limit is 9223372036854775 seconds, the most that can be multiplied by 1000 without
    // overflow. Longer durations saturate rather than wrap round to a short or negative wait.
    constexpr auto limit = std::uint64_t(std::numeric_limits<std::int64_t>::max() / 1000);
    return seconds > limit ? std::numeric_limits<std::int64_t>::max() : std::int64_t(seconds) * 1000;
}

// What the number means depends on the trigger: a time in milliseconds for intervals and
// connection changes, a local day number for daily and weekly times, a last-heard time for silent
// nodes, and 1 or 0 for batteries. An empty result means nothing is remembered yet.
std::optional<std::int64_t> memory_of(const LoopEntry& entry, std::size_t index) {
    auto it = entry.last_fired.find(index);
    if (it == entry.last_fired.end()) return std::nullopt;
    return it->second;
}

// Owning the engine here keeps it alive across the node lookups, where the coroutine can suspend.
asio::awaitable<void> tick(std::shared_ptr<Engine> engine) {
    auto session = engine->current_session();
    // Exchanged once, ahead of the loop, so that all connection handlers in this tick compare the
    // same two states.
    const bool earlier = engine->exchange_connected(session != nullptr);
    const auto entries = engine->loop_entries();
    const std::int64_t now = engine->now_ms();
    const LocalMoment local = engine->options().local_at(now);

    for (const auto& entry : entries) {
        const auto& handlers = entry.parsed->handlers;
        for (std::size_t i = 0; i < handlers.size(); ++i) {
            const auto last = memory_of(entry, i);
            // The memory is written before the handler is fired, so a firing is already on record
            // when the handler starts.
            auto fire = [&](std::int64_t value, EventVars vars) {
                engine->set_last_fired(entry.id, i, value);
                engine->fire_handler(entry.id, i, std::move(vars));
            };
            const auto& trigger = handlers[i].trigger.value;
            if (const auto* every = std::get_if<Trigger::Every>(&trigger)) {
                // Before the first firing the interval counts from the script's start. Afterwards
                // it counts from the tick that fired, not from the exact due time, so with ticks 5
                // s apart a 12 s interval fires about every 15 s.
                const std::int64_t base = last.value_or(entry.started);
                if (now - base >= millis(every->interval)) fire(now, {});
            } else if (const auto* daily = std::get_if<Trigger::Daily>(&trigger)) {
                // An empty memory differs from any day number, so the first match passes. Storing
                // the day stops the remaining ticks of that minute.
                if (TimeOfDay(local.minute_of_day) == daily->time && last != local.day_number) fire(local.day_number, {});
            } else if (const auto* weekly = std::get_if<Trigger::Weekly>(&trigger)) {
                if (unsigned(local.weekday) == weekly->weekday && TimeOfDay(local.minute_of_day) == weekly->time &&
                    last != local.day_number)
                    fire(local.day_number, {});
            } else if (const auto* when = std::get_if<Trigger::When>(&trigger)) {
                const auto& event = when->event.value;
                if (std::holds_alternative<WhenEvent::Connected>(event)) {
                    if (session && !earlier) fire(now, {});
                } else if (std::holds_alternative<WhenEvent::Disconnected>(event)) {
                    if (!session && earlier) fire(now, {});
                } else if (const auto* silent = std::get_if<WhenEvent::NodeSilent>(&event)) {
                    if (!session) continue;
                    auto looking = check_node_state(engine->mesh(), session, silent->node);
                    const auto state = co_await std::move(looking);
                    if (!state.known) continue;
                    // The last-heard time is itself the memory, so one silence fires once. With a
                    // limit of 600 s, a node last heard at 1000000 fires once now passes 1600000;
                    // later ticks find 1000000 remembered, until the node is heard again and a new
                    // silence can begin.
                    if (now - state.last_heard > millis(silent->duration) && last != state.last_heard)
                        fire(state.last_heard, node_event_vars(state.num, state.info));
                } else if (const auto* low = std::get_if<WhenEvent::BatteryBelow>(&event)) {
                    if (!session) continue;
                    auto looking = check_node_state(engine->mesh(), session, low->node);
                    const auto state = co_await std::move(looking);
                    if (!state.known || !state.battery) continue;
                    const double level = *state.battery;
                    // The five-point gap keeps a level hovering at the threshold from firing
                    // repeatedly. For a threshold of 20, a level of 19 fires and stores 1, 22
                    // changes nothing, 25 stores 0, and the next 19 fires again.
                    if (level < low->percent && (!last || *last == 0)) {
                        fire(1, node_event_vars(state.num, state.info));
                    } else if (level >= low->percent + 5 && last == 1) {
                        // Re-armed: the next drop below fires again.
                        engine->set_last_fired(entry.id, i, 0);
                    }
                }
            }
        }
    }
}

// The "when message" part of one handler against one message.
bool message_matches(const WhenEvent::Message& handler, bool direct, std::uint32_t channel, const std::string& channel_name,
                     const std::function<bool(const NodeRef&)>& from_sender, const std::string& text) {
    if (handler.direct && !direct) return false;
    // A handler that asks for neither direct messages nor a channel accepts both kinds; naming a
    // channel shuts direct messages out.
    if (!handler.direct && direct && handler.channel) return false;
    if (handler.channel) {
        if (direct) return false;
        // A number is compared with the index, a name with the displayed name regardless of ASCII
        // case. An unnamed primary channel can therefore be matched by its preset, such as
        // "longfast".
        if (const auto* index = std::get_if<std::uint32_t>(&handler.channel->value)) {
            if (*index != channel) return false;
        } else if (!equals_ascii_ci(channel_name, std::get<std::string>(handler.channel->value))) {
            return false;
        }
    }
    // This may search the history and the snapshot for a name, so it waits until the channel
    // checks have passed.
    if (handler.from && !from_sender(*handler.from)) return false;
    if (handler.contains && !contains_lowercased(text, *handler.contains)) return false;
    return true;
}

// Falls back to LONG_FAST when there is no LoRa section or its preset has no known name. Only the
// first LoRa section is looked at.
std::string preset_display_name(const radio::RadioState& state) {
    std::string_view name = "LONG_FAST";
    for (const auto& section : state.config) {
        const auto* lora = section.payload_variant.lora();
        if (!lora) continue;
        if (const auto* known = meshtastic::json_tables::kmeshtastic_Config_LoRaConfig_ModemPreset.name_of(lora->modem_preset))
            name = *known;
        break;
    }
    std::string out;
    bool first = true;
    // Each underscore is dropped and the letter after it keeps its case while the others are
    // lowered, so VERY_LONG_SLOW becomes VeryLongSlow.
    for (char c : name) {
        if (c == '_') {
            first = true;
            continue;
        }
        out += first ? c : (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
        first = false;
    }
    return out;
}

std::string channel_name_in(const radio::RadioState& state, std::uint32_t index) {
    for (const auto& channel : state.channels) {
        if (std::uint32_t(channel.index) != index) continue;
        if (channel.settings && !channel.settings->name.empty()) return channel.settings->name;
        // An unnamed match ends the search and is named like an index that was not found, so both
        // still get a usable name.
        break;
    }
    if (index != 0) return fmt::format("Channel {}", index);
    return preset_display_name(state);
}

}  // namespace

asio::awaitable<void> run_engine_loop(std::weak_ptr<Engine> weak) {
    SendClock clock;
    {
        auto engine = weak.lock();
        if (!engine) co_return;
        // Copied out so that the sleep between ticks needs no reference to the engine.
        clock = engine->options().clock;
    }
    // The first tick at once, the others on a fixed grid from it; late ones run back to back.
    const auto first = clock.now();
    for (std::int64_t k = 1;; ++k) {
        {
            auto engine = weak.lock();
            if (!engine) co_return;
            // The only strong reference moves into the tick and is gone before the sleep. Holding
            // it longer would keep the engine alive for as long as the loop runs.
            auto work = tick(std::move(engine));
            co_await std::move(work);
        }
        // Deadlines are multiples of the period from the first tick, so delays do not add up. If
        // the first tick takes 7 s, the 5 s deadline has passed and the second starts at once,
        // while the third still aims for 10 s.
        auto sleeping = clock.sleep_until(first + k * tick_period);
        co_await std::move(sleeping);
    }
}

void spawn_engine_loop(const std::shared_ptr<Engine>& engine) {
    asio::co_spawn(engine->options().executor, run_engine_loop(engine), runtime::log_failure("script", "script engine loop"));
}

void on_node_event(Engine& engine, const RunningScripts& scripts, const json& node) {
    const std::uint32_t num = unsigned32(node, "num").value_or(0);
    const std::int64_t last = integer_or_zero(node, "lastHeard");
    const std::int64_t first = integer_or_zero(node, "firstSeen");
    const json* info_member = member(node, "info");
    const json info = info_member ? *info_member : json(nullptr);

    // Recorded before any early return, so the time is kept even when no handler fires. The gap is
    // measured from the previous hearing, so a node heard every 50 minutes never appears again.
    const auto previous = engine.note_node_heard(num, last);
    if (previous && last - *previous <= appears_again_after_ms) return;
    // New to this engine but already on record before it was created, so it does not count as
    // appearing.
    if (!previous && first < engine.created()) return;

    const EventVars vars = node_event_vars(num, info);
    // A name resolves through the history when it is open; without one only the node's own
    // record is at hand.
    auto appears_as = [&](const NodeRef& ref) {
        if (std::holds_alternative<std::uint32_t>(ref.value)) return node_selector_matches(ref, num, info);
        // A name that the history gives to another node does not match, even if this node carries
        // the same name.
        if (auto named = node_state_in_history(engine.mesh(), ref)) return named->num == num;
        return !engine.mesh() || !engine.mesh()->history() ? node_selector_matches(ref, num, info) : false;
    };
    for (const auto& [id, parsed] : scripts) {
        for (std::size_t i = 0; i < parsed->handlers.size(); ++i) {
            const auto* when = std::get_if<Trigger::When>(&parsed->handlers[i].trigger.value);
            const auto* appears = when ? std::get_if<WhenEvent::NodeAppears>(&when->event.value) : nullptr;
            if (!appears) continue;
            // A handler that names no node fires only for a first hearing; one that names a node
            // also fires when it returns after the long gap.
            const bool fires = appears->node ? appears_as(*appears->node) : !previous;
            if (fires) engine.fire_handler(id, i, vars);
        }
    }
}

// Scripts and message are taken by value because the coroutine suspends below and the caller's
// objects may be gone by then.
asio::awaitable<void> dispatch_mesh_event(std::shared_ptr<Engine> engine, RunningScripts scripts, json message) {
    auto session = engine->current_session();
    if (!session) co_return;
    const std::uint32_t sender = unsigned32(message, "fromNode").value_or(0);
    const std::uint32_t channel = unsigned32(message, "channel").value_or(0);
    const std::string text = text_at(message, "text");
    const auto to = unsigned32(message, "toNode");
    // A message without a readable target also counts as direct.
    const bool direct = !(to && *to == broadcast);

    // One copy of the radio's state serves the channel's name and, for a sender the history
    // lacks, the sender's record; every handler reads the same answers.
    auto copying = session->snapshot();
    const radio::RadioState state = co_await std::move(copying);
    const NodeRef by_number = NodeRef::number(sender);
    NodeState found;
    if (auto stored = node_state_in_history(engine->mesh(), by_number)) found = std::move(*stored);
    else found = node_state_in(state, by_number);
    const json record = found.known ? found.info : json(nullptr);
    const std::string channel_name = channel_name_in(state, channel);

    EventVars vars = node_event_vars(sender, record);
    vars["sender"] = vars["node"];
    vars["sender_id"] = vars["node_id"];
    vars["sender_num"] = std::to_string(sender);
    vars["sender_short"] = text_at(record, "user", "shortName");
    vars["text"] = text;
    vars["channel_index"] = std::to_string(channel);
    vars["channel"] = channel_name;

    // A name is the node number it stands for among the known nodes, not whatever the sender
    // calls itself.
    const auto mesh = engine->mesh();
    const std::function<bool(const NodeRef&)> from_sender = [&](const NodeRef& ref) {
        if (const auto* n = std::get_if<std::uint32_t>(&ref.value)) return *n == sender;
        auto named = node_state_in_history(mesh, ref);
        const NodeState resolved = named ? std::move(*named) : node_state_in(state, ref);
        // A name that resolves to no known node matches no sender.
        return resolved.known && resolved.num == sender;
    };
    for (const auto& [id, parsed] : scripts) {
        for (std::size_t i = 0; i < parsed->handlers.size(); ++i) {
            const auto* when = std::get_if<Trigger::When>(&parsed->handlers[i].trigger.value);
            const auto* wanted = when ? std::get_if<WhenEvent::Message>(&when->event.value) : nullptr;
            if (wanted && message_matches(*wanted, direct, channel, channel_name, from_sender, text))
                engine->fire_handler(id, i, vars);
        }
    }
}

// The session must not be null; taking it by value keeps it alive while the snapshot is awaited.
asio::awaitable<std::string> channel_display_name(std::shared_ptr<radio::Session> session, std::uint32_t index) {
    auto copying = session->snapshot();
    const radio::RadioState state = co_await std::move(copying);
    co_return channel_name_in(state, index);
}

}  // namespace zorvi::script
