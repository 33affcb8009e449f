/*
 * Builds short English phrases from parsed triggers, conditions and durations by visiting their
 * variants. Small shared helpers format nodes, channels, times and percentages, so a node reads
 * the same in a trigger as in a condition. A when trigger passes its event on to a second visit,
 * while a condition calls itself for the operands of not, and, or. No state is kept between calls,
 * and each result is a new string.
 */
#include "script/lang/describe.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <type_traits>

namespace zorvi::script {

namespace {

// Merges several lambdas into one callable, so std::visit picks the one whose parameter matches
// the stored alternative. An alternative added to a variant without a lambda for it here stops the
// build rather than being passed over at run time.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the lambda types be deduced from the braces, since they have no names that could be written
// as template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A number becomes "!" and eight lower-case hex digits, padded with zeros: 0x1a2b gives !00001a2b.
// A name is put in quotes as it stands, which keeps the two forms apart for the reader.
std::string node_text(const NodeRef& node) {
    if (const auto* number = std::get_if<std::uint32_t>(&node.value)) return fmt::format("!{:08x}", *number);
    return fmt::format("\"{}\"", std::get<std::string>(node.value));
}

// Index 2 gives "channel 2"; a name gives just the quoted name, without the word channel.
std::string channel_text(const ChannelRef& channel) {
    if (const auto* index = std::get_if<std::uint32_t>(&channel.value)) return fmt::format("channel {}", *index);
    return fmt::format("\"{}\"", std::get<std::string>(channel.value));
}

// Minutes since midnight split into hour and minute, two digits each: 65 gives 01:05 and 1439
// gives 23:59.
std::string time_text(TimeOfDay time) { return fmt::format("{:02}:{:02}", time / 60, time % 60); }

// fmt writes the shortest form that reads back the same number: 30, 12.5.
std::string percent_text(double percent) { return fmt::format("{}", percent); }

// The order must match the numbering of Trigger::Weekly, where 0 is Monday, because the weekday is
// used directly as the index.
constexpr std::array<std::string_view, 7> weekday_names = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                           "Friday", "Saturday", "Sunday"};

// std::visit needs one return type from all the lambdas, so the fixed phrases are wrapped in
// std::string to match the formatted ones.
std::string describe_event(const WhenEvent& event) {
    return std::visit(
        Overloaded{
            [](const WhenEvent::Message& m) {
                // The filters that are set are appended in a fixed order, for example: when a
                // direct message arrives on channel 2 from "Base" containing "hi".
                std::string text = m.direct ? "when a direct message arrives" : "when a message arrives";
                if (m.channel) text += " on " + channel_text(*m.channel);
                if (m.from) text += " from " + node_text(*m.from);
                if (m.contains) text += fmt::format(" containing \"{}\"", *m.contains);
                return text;
            },
            [](const WhenEvent::NodeAppears& a) {
                return a.node ? fmt::format("when {} appears", node_text(*a.node)) : std::string("when a new node appears");
            },
            [](const WhenEvent::NodeSilent& s) {
                return fmt::format("when {} has been silent for {}", node_text(s.node), describe_duration(s.duration));
            },
            [](const WhenEvent::BatteryBelow& b) {
                return fmt::format("when {}'s battery drops below {}%", node_text(b.node), percent_text(b.percent));
            },
            [](const WhenEvent::Connected&) { return std::string("when a radio connects"); },
            [](const WhenEvent::Disconnected&) { return std::string("when the radio disconnects"); },
        },
        event.value);
}

}  // namespace

// Uses the largest unit that divides the duration exactly, so nothing is rounded: 172800 gives "2
// days", 5400 gives "90 min" and 90 gives "90 s". The tests must run from the largest unit down,
// or a whole day would come out as 1440 min.
std::string describe_duration(Duration seconds) {
    if (seconds % 86400 == 0) return fmt::format("{} day{}", seconds / 86400, seconds == 86400 ? "" : "s");
    if (seconds % 3600 == 0) return fmt::format("{} h", seconds / 3600);
    if (seconds % 60 == 0) return fmt::format("{} min", seconds / 60);
    return fmt::format("{} s", seconds);
}

std::string describe_trigger(const Trigger& trigger) {
    return std::visit(Overloaded{
                          [](const Trigger::When& w) { return describe_event(w.event); },
                          [](const Trigger::Every& e) { return "every " + describe_duration(e.interval); },
                          [](const Trigger::Daily& d) { return "every day at " + time_text(d.time); },
                          [](const Trigger::Weekly& w) {
                              // at() throws std::out_of_range for a weekday above 6 instead of
                              // reading past the array.
                              return fmt::format("every {} at {}", weekday_names.at(w.weekday), time_text(w.time));
                          },
                      },
                      trigger.value);
}

// Recurses once per level of the tree, so the depth of the calls follows the nesting of the
// condition. The operand of a not is put in brackets to show how far the negation reaches.
std::string describe_condition(const Condition& condition) {
    return std::visit(
        Overloaded{
            [](const Condition::Battery& b) {
                return fmt::format("battery of {} {} {}%", node_text(b.node), b.above ? "above" : "below",
                                   percent_text(b.percent));
            },
            [](const Condition::HeardWithin& h) {
                return fmt::format("{} heard within {}", node_text(h.node), describe_duration(h.duration));
            },
            [](const Condition::SilentFor& s) {
                return fmt::format("{} silent for {}", node_text(s.node), describe_duration(s.duration));
            },
            [](const Condition::MessageContains& m) { return fmt::format("the message contains \"{}\"", m.text); },
            [](const Condition::MessageFrom& m) { return "the message is from " + node_text(m.node); },
            [](const Condition::MessageOn& m) { return "the message is on " + channel_text(m.channel); },
            [](const Condition::TimeBetween& t) {
                // The times are printed in stored order, so a window past midnight reads "between
                // 22:00 and 06:00".
                return fmt::format("the time is between {} and {}", time_text(t.start), time_text(t.end));
            },
            [](const Condition::Not& n) { return fmt::format("not ({})", describe_condition(*n.inner)); },
            [](const Condition::And& a) {
                return fmt::format("{} and {}", describe_condition(*a.left), describe_condition(*a.right));
            },
            [](const Condition::Or& o) {
                return fmt::format("{} or {}", describe_condition(*o.left), describe_condition(*o.right));
            },
        },
        condition.value);
}

}  // namespace zorvi::script
