/*
 * Reads connection test plans and runs one test at a time on the current session. A plan passes
 * through a strict reader, then through range checks, before the running flag is claimed. Two
 * process-wide atomics coordinate the commands: one keeps a second test out, and the other carries
 * a stop request into the running test. A guard releases the first when the test's coroutine ends.
 */
#include "mesh_commands/conn_test_commands.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "meshtastic/addresses.hpp"
#include "meshtastic/json/rules.hpp"

namespace zorvi::mesh_commands {
namespace {

namespace mj = meshtastic::json;
using nlohmann::json;

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

// Out-of-range integers and wrong types get different errors: -1 and 4294967296 are invalid
// values, while 1.5 and "3" are invalid types.
Result<std::uint32_t> u32_value(const json& v) {
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return fail(mj::invalid_value(v, "u32"));
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
        return fail(mj::invalid_value(v, "u32"));
    }
    return fail(mj::invalid_type(v, "u32"));
}

Result<std::uint32_t> required_u32(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return fail(missing_field(name));
    return u32_value(*it);
}

// Clears the running flag on every way out of a test, a thrown one included.
struct RunningGuard {
    ~RunningGuard() { conn_test_running().exchange(false); }
};

}  // namespace

// A function-local static gives all callers the same flag, initialised once even when first calls
// race.
std::atomic<bool>& conn_test_running() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& conn_test_cancel() {
    static std::atomic<bool> flag{false};
    return flag;
}

Result<conntest::Plan> read_plan(const json& value) {
    if (!value.is_object()) return fail(mj::invalid_type(value, "struct Plan"));
    conntest::Plan plan;
    auto node = required_u32(value, "node");
    if (!node) return fail(node.error());
    plan.node = *node;
    auto packets = required_u32(value, "packets");
    if (!packets) return fail(packets.error());
    plan.packets = *packets;
    // Absence keeps the plan's default, but an explicit null is refused here, unlike for the
    // channel.
    if (auto it = value.find("traceroute"); it != value.end()) {
        if (!it->is_boolean()) return fail(mj::invalid_type(*it, "a boolean"));
        plan.traceroute = it->get<bool>();
    }
    if (auto it = value.find("channel"); it != value.end() && !it->is_null()) {
        auto channel = u32_value(*it);
        if (!channel) return fail(channel.error());
        plan.channel = *channel;
    }
    return plan;
}

Result<conntest::Plan> read_plan_text(std::string_view text) {
    // One set of keys per nesting level. The parser itself would accept a repeated key, so the
    // callback has to spot it.
    std::vector<std::set<std::string>> seen;
    std::optional<std::string> duplicate;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        // The outermost object starts at depth 0 and gets set 0.
        if (event == json::parse_event_t::object_start) seen.resize(static_cast<std::size_t>(depth) + 1);
        if (event == json::parse_event_t::key && depth >= 1) {
            // A key is reported one level deeper than its object, hence the minus one. In
            // {"node":1,"node":2} both keys arrive at depth 1 and share set 0, where the second
            // insert fails. The first duplicate found is the one reported.
            auto& keys = seen.at(static_cast<std::size_t>(depth) - 1);
            if (!keys.insert(parsed.get<std::string>()).second && !duplicate) duplicate = parsed.get<std::string>();
        }
        // Drops the closed object's keys, so a sibling object at the same level may use the same
        // names.
        if (event == json::parse_event_t::object_end && static_cast<std::size_t>(depth) < seen.size())
            seen.resize(static_cast<std::size_t>(depth));
        // Returning false would make the parser discard the element.
        return true;
    };
    json value;
    try {
        value = json::parse(text, watch);
    } catch (const json::parse_error&) {
        return fail("The test plan isn't valid JSON");
    }
    // Checked after parsing, so malformed text is reported as such even if it also repeats a key.
    if (duplicate) return fail(mj::duplicate_field(*duplicate));
    return read_plan(value);
}

// `mesh`, `radio` and `clock` are held by reference across the wait and must outlive the test; the
// plan's JSON is owned by the coroutine.
asio::awaitable<Result<std::string>> connection_test(mesh::Mesh& mesh, const radio::Radio& radio, json value,
                                                     conntest::TestClock& clock) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    auto plan = read_plan(value);
    if (!plan) co_return fail(plan.error());
    if (plan->packets == 0 || plan->packets > max_test_packets)
        co_return fail(fmt::format("Between 1 and {} test packets", max_test_packets));
    if (plan->node == meshtastic::broadcast_address) co_return fail("Pick a node");
    // Testing and setting in one atomic step lets just one of two simultaneous starts through. The
    // guard comes after this line because a refused start must not clear the flag of the test that
    // is running.
    if (conn_test_running().exchange(true)) co_return fail("A connection test is already running");
    RunningGuard running;
    // Clears a stop left from earlier. Doing this before claiming the flag would let a refused
    // start erase a stop meant for the running test.
    conn_test_cancel().exchange(false);

    auto testing = conntest::run_connection_test(mesh, **session, mesh.sink(), *plan, conn_test_cancel(), clock);
    auto result = co_await std::move(testing);
    if (!result) co_return fail(result.error());
    co_return conntest::conn_test_result_json(*result);
}

void connection_test_cancel() { conn_test_cancel().exchange(true); }

}  // namespace zorvi::mesh_commands
