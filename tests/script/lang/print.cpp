/*
 * Turns parsed scripts into one-line text for the tests to compare. Printing goes down the tree: a
 * script prints its lists, statements() prints the entries, and an 'if' calls the condition
 * printer and then statements() again for its branches. Variants go through std::visit with one
 * lambda per alternative and no catch-all, so an added alternative stops compiling until it has a
 * text form. Names and texts are written raw, without escapes.
 */
#include "script/lang/print.hpp"

#include <fmt/format.h>

namespace zorvi::script::testing {

namespace {

// Brings the call operators of several lambdas into one object. Without the using declaration the
// inherited operators would be ambiguous, and std::visit could not pick one by the type of the
// alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The value counts minutes from midnight: 485 gives 485 / 60 = 8 and 485 % 60 = 5, so 08:05.
std::string time(TimeOfDay t) { return fmt::format("{:02}:{:02}", t / 60, t % 60); }

// An empty list gives an empty string. Testing out for the separator works because a printed
// statement starts with '@' and so is never empty.
std::string statements(const std::vector<Statement>& list) {
    std::string out;
    for (const auto& s : list) {
        if (!out.empty()) out += ' ';
        out += print(s);
    }
    return out;
}

std::string quoted(const std::string& text) { return '"' + text + '"'; }

}  // namespace

// Ids are padded to eight hex digits, so 42 prints as !0000002a and can't be mistaken for a name,
// which has quotes.
std::string print(const NodeRef& node) {
    if (const auto* n = std::get_if<std::uint32_t>(&node.value)) return fmt::format("!{:08x}", *n);
    return quoted(std::get<std::string>(node.value));
}

// The '#' keeps channel index 2 apart from a channel named 2, which prints in quotes.
std::string print(const ChannelRef& channel) {
    if (const auto* i = std::get_if<std::uint32_t>(&channel.value)) return fmt::format("#{}", *i);
    return quoted(std::get<std::string>(channel.value));
}

std::string print(const Trigger& trigger) {
    // Weekday 0 is Monday. The remainder by 7 below keeps the index inside the table.
    static constexpr const char* days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    return std::visit(
        Overloaded{
            [](const Trigger::Every& e) { return fmt::format("every({})", e.interval); },
            [](const Trigger::Daily& d) { return fmt::format("daily({})", time(d.time)); },
            [](const Trigger::Weekly& w) { return fmt::format("weekly({} {})", days[w.weekday % 7], time(w.time)); },
            [](const Trigger::When& w) {
                return std::visit(
                    Overloaded{
                        [](const WhenEvent::Message& m) {
                            std::string out = "message(";
                            std::string parts;
                            // Puts a space before a part unless it is the first. An event with no
                            // filters prints as message().
                            auto add = [&](std::string part) { parts += (parts.empty() ? "" : " ") + part; };
                            // The order is fixed here, whatever order the script used, so two
                            // spellings of one event print alike.
                            if (m.direct) add("direct");
                            if (m.channel) add("on=" + print(*m.channel));
                            if (m.from) add("from=" + print(*m.from));
                            if (m.contains) add("contains=" + quoted(*m.contains));
                            return out + parts + ")";
                        },
                        [](const WhenEvent::NodeAppears& a) {
                            return "appears(" + (a.node ? print(*a.node) : std::string()) + ")";
                        },
                        [](const WhenEvent::NodeSilent& s) {
                            return fmt::format("silent({} {})", print(s.node), s.duration);
                        },
                        [](const WhenEvent::BatteryBelow& b) {
                            return fmt::format("battery({}<{})", print(b.node), b.percent);
                        },
                        [](const WhenEvent::Connected&) { return std::string("connected"); },
                        [](const WhenEvent::Disconnected&) { return std::string("disconnected"); },
                    },
                    w.event.value);
            },
        },
        trigger.value);
}

// Operands of 'and' and 'or' go in parentheses, which shows the grouping: 'a and b or c' prints as
// or(and(a,b),c). They are dereferenced without a check, so they must be set.
std::string print(const Condition& condition) {
    return std::visit(
        Overloaded{
            [](const Condition::Battery& b) {
                return fmt::format("battery({}{}{})", print(b.node), b.above ? '>' : '<', b.percent);
            },
            [](const Condition::HeardWithin& h) { return fmt::format("heard({} {})", print(h.node), h.duration); },
            [](const Condition::SilentFor& s) { return fmt::format("silent({} {})", print(s.node), s.duration); },
            [](const Condition::MessageContains& m) { return "contains" + quoted(m.text); },
            [](const Condition::MessageFrom& m) { return "from(" + print(m.node) + ")"; },
            [](const Condition::MessageOn& m) { return "on(" + print(m.channel) + ")"; },
            [](const Condition::TimeBetween& t) { return fmt::format("time({}-{})", time(t.start), time(t.end)); },
            [](const Condition::Not& n) { return "not(" + print(*n.inner) + ")"; },
            [](const Condition::And& a) { return "and(" + print(*a.left) + "," + print(*a.right) + ")"; },
            [](const Condition::Or& o) { return "or(" + print(*o.left) + "," + print(*o.right) + ")"; },
        },
        condition.value);
}

std::string print(const Statement& statement) {
    return std::visit(
        Overloaded{
            [](const Statement::Command& c) {
                std::string words;
                for (const auto& w : c.words) words += (words.empty() ? "" : ",") + w;
                return fmt::format("@{} cmd({})", c.line, words);
            },
            [](const Statement::Wait& w) { return fmt::format("@{} wait({})", w.line, w.duration); },
            [](const Statement::Log& l) { return fmt::format("@{} log{}", l.line, quoted(l.text)); },
            [](const Statement::Stop& s) { return fmt::format("@{} stop", s.line); },
            [](const Statement::If& i) {
                // Doubled braces are literal braces in a format string, so {{{}}} prints one pair
                // around the statements.
                std::string out = fmt::format("@{} if({}){{{}}}", i.line, print(i.condition), statements(i.then));
                if (!i.otherwise.empty()) out += "else{" + statements(i.otherwise) + "}";
                return out;
            },
        },
        statement.value);
}

std::string print(const ParsedScript& script) {
    std::string out;
    if (!script.startup.empty()) out += "startup[" + statements(script.startup) + "]";
    if (!script.handlers.empty()) {
        // With no startup part the handlers begin the text, so the space depends on something
        // having been written.
        if (!out.empty()) out += ' ';
        out += "handlers[";
        for (std::size_t i = 0; i < script.handlers.size(); ++i) {
            const Handler& h = script.handlers[i];
            if (i) out += ' ';
            out += fmt::format("@{} {}{{{}}}", h.line, print(h.trigger), statements(h.body));
        }
        out += "]";
    }
    return out;
}

std::string print(const std::expected<ParsedScript, ParseError>& result) {
    return result ? print(*result) : result.error().text();
}

}  // namespace zorvi::script::testing
