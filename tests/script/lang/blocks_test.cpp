/*
 * Feeds whole scripts to parse_script and compares the outcome with a one-line text. Tables of
 * rows go to check_rows, which uses the print overload for std::expected, so a row states a tree
 * and a refusal in the same way. Since '@n' in that text is a line number, the rows also pin down
 * which source line a statement belongs to. The test of bounds works differently: it runs the
 * parser on a thread of its own and reads back the error text and the peak heap use.
 */
#include "script/lang/parse_script.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <optional>
#include <string>

#include "script/lang/print.hpp"
#include "support/heap_peak.hpp"

using namespace zorvi::script;
using zorvi::script::testing::print;

namespace {

// An empty expected text means success with an empty tree, because an error prints as "Line n:
// message" and so can't be empty.
struct Row {
    const char* name;
    std::string source;
    std::string expected;
};

// Taking the array by reference lets the compiler deduce N, so a table needs no count beside it.
// EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
template <std::size_t N>
void check_rows(const Row (&rows)[N]) {
    for (const auto& row : rows) EXPECT_EQ(print(parse_script(row.source)), row.expected) << row.name;
}

const std::string dont_understand_tail =
    "'. Lines are meshtastic commands (meshtastic --sendtext …), or start with when, every, at, if, else, wait, log or "
    "stop.";

TEST(ParseScript, BuildsStartupStatementsAndHandlers) {
    // A TAB adds four columns wherever it stands. One TAB therefore matches four spaces, while a
    // space and a TAB make 1 + 4 = 5 and break the block; moving to the next multiple of four
    // would have given 4 and let it pass. Blank, comment and lone-colon lines have no effect on
    // blocks but still count as lines, so the second log in that row is @8. Quotes matter in
    // commands but not in say or log, whose text is taken as it stands.
    const Row rows[] = {
        {"empty", "", ""},
        {"only comments and blanks", "# a\n\n   \n  # b\n", ""},
        {"statements of each kind", "meshtastic --info\nzorvi --nodes\n--info\nwait 30 s\nsay hi\nstop now",
         "startup[@1 cmd(meshtastic,--info) @2 cmd(zorvi,--nodes) @3 cmd(--info) @4 wait(30) @5 log\"hi\" @6 stop]"},
        {"keywords in any case", "MESHTASTIC --info\nWait 1m\nLOG x\nStop",
         "startup[@1 cmd(MESHTASTIC,--info) @2 wait(60) @3 log\"x\" @4 stop]"},
        {"trailing colon on a command keeps its Command", "Meshtastic --set lora.region:",
         "startup[@1 cmd(Meshtastic,--set,lora.region)]"},
        {"a lone dash starts nothing", "-", "Line 1: I don't understand '-" + dont_understand_tail},
        {"unknown first word", "\nsend hello", "Line 2: I don't understand 'send hello" + dont_understand_tail},
        {"handler", "when connected\n  log up",
         "handlers[@1 connected{@2 log\"up\"}]"},
        {"header colon", "when connected:\n  log up", "handlers[@1 connected{@2 log\"up\"}]"},
        {"startup lines between and after handlers", "log a\nwhen connected\n    log b\nlog c\nat 8:00\n  stop\nlog d",
         "startup[@1 log\"a\" @4 log\"c\" @7 log\"d\"] handlers[@2 connected{@3 log\"b\"} @5 daily(08:00){@6 stop}]"},
        {"a TAB and four spaces are one block", "when connected\n\tlog a\n    log b",
         "handlers[@1 connected{@2 log\"a\" @3 log\"b\"}]"},
        {"a space and a TAB are five columns", "when connected\n\tlog a\n \tlog b",
         "Line 3: unexpected indentation"},
        {"blank, comment and colon lines at any indent", "when connected\n  log a\n\n# c\n        # d\n :\n      :\n  log b",
         "handlers[@1 connected{@2 log\"a\" @8 log\"b\"}]"},
        {"header followed by an unindented line", "when connected\nlog a",
         "Line 1: nothing to do under 'when': indent the lines that belong to it"},
        {"header at the end", "log a\nevery 2h",
         "Line 2: nothing to do under 'every': indent the lines that belong to it"},
        {"indented header", "  at 8:00\n    log a",
         "Line 1: 'at' blocks go at the start of a line, not inside another block"},
        {"header inside a body", "when connected\n  log a\n  Every 1h\n    log b",
         "Line 3: 'every' blocks go at the start of a line, not inside another block"},
        {"body at 4 then a line at 2", "when connected\n    log a\n  log b",
         "Line 3: this line is indented, but isn't inside a when, every, at or if block"},
        {"body at 4 then a header at 2", "when connected\n    log a\n  when disconnected\n    log b",
         "Line 3: 'when' blocks go at the start of a line, not inside another block"},
        {"indented first line", "  log a", "Line 1: this line is indented, but isn't inside a when, every, at or if block"},
        {"indented startup line after another", "log a\n  log b", "Line 2: unexpected indentation"},
        {"three spellings of one wait", "wait 1h30m\nwait 1 hour 30 minutes\nwait 1h 30m",
         "startup[@1 wait(5400) @2 wait(5400) @3 wait(5400)]"},
        {"ten years of waiting at most", "wait 3650d\nwait 3651d", "Line 2: a duration must be at most 10 years"},
        {"wait needs all its words", "wait 30s please", "Line 1: use 'wait 30s'"},
        {"wait without a unit", "wait 30", "Line 1: expected a duration like 30s, 10m, 2h or 1d"},
        {"wait alone", "wait", "Line 1: expected a duration like 30s, 10m, 2h or 1d"},
        {"wait error as it is", "wait 10sec", "Line 1: 10sec isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"else alone", "log a\nelse\n  log b", "Line 2: 'else' without an 'if' above it"},
        {"trigger error on the header line", "\nwhen message arrives\n  log a",
         "Line 2: didn't expect 'arrives' here (use on, from or contains)"},
        {"say and log lines are never split", "when connected\n  say 'a\n  log \"b", "handlers[@1 connected{@2 log\"'a\" @3 log\"\"b\"}]"},
        {"split error on its line", "when connected\n  say 'a\n  --sendtext \"b", "Line 3: unclosed \" quote"},
    };
    check_rows(rows);
}

// An 'else if' has no node of its own: it becomes an If inside the otherwise list of the one
// before. A chain of three therefore prints three levels deep, and the nested ifs carry the lines
// of their own 'else if', @3 and @5.
TEST(ParseScript, ReadsIfAndElse) {
    // An 'else' belongs to an 'if' at the same indentation whose then-block has just ended. A
    // statement in between, or an 'else' indented like the then-block, leaves it without an 'if'
    // and is refused.
    const Row rows[] = {
        {"if", "if message contains hi\n  log a\nlog b",
         "startup[@1 if(contains\"hi\"){@2 log\"a\"} @3 log\"b\"]"},
        {"if and else", "when connected\n  if not message from Base:\n    log a\n  else:\n    log b\n  stop",
         "handlers[@1 connected{@2 if(not(from(\"Base\"))){@3 log\"a\"}else{@5 log\"b\"} @6 stop}]"},
        {"else-if chain of three",
         "if message contains a\n  log 1\nelse if message contains b\n  log 2\nELSE IF message contains c\n  log 3\nelse\n  log 4",
         "startup[@1 if(contains\"a\"){@2 log\"1\"}else{@3 if(contains\"b\"){@4 log\"2\"}else{@5 "
         "if(contains\"c\"){@6 log\"3\"}else{@8 log\"4\"}}}]"},
        {"nested ifs", "if message on 1\n  if message from 42\n      stop\n  log x",
         "startup[@1 if(on(#1)){@2 if(from(!0000002a)){@3 stop} @4 log\"x\"}]"},
        {"else after another statement", "if message on 1\n  log a\nlog b\nelse\n  log c",
         "Line 4: 'else' without an 'if' above it"},
        {"else deeper than its if belongs to the then-block", "if message on 1\n  log a\n  else\n    log c",
         "Line 3: 'else' without an 'if' above it"},
        {"empty then-block", "if message on 1\nlog a",
         "Line 1: nothing to do under 'if': indent the lines that belong to it"},
        {"empty else-block", "if message on 1\n  log a\nelse",
         "Line 3: nothing to do under 'else'"},
        {"else with other words", "if message on 1\n  log a\nelse log b",
         "Line 3: use 'else' on its own line, or 'else if …'"},
        {"bad condition", "if message in 2\n  log a",
         "Line 1: I don't know the condition 'message in 2'. Try: battery of !id below 30, node !id heard within 1h, "
         "node !id silent for 2h, message contains \"text\", time between 22:00 and 6:00"},
    };
    check_rows(rows);
}

// Each source holds two faults; the row says which one is reported first.
TEST(ParseScript, ReportsTheFirstFaultInTheSetOrder) {
    const Row rows[] = {
        {"line reading before structure", "  log a\nsend 'x", "Line 2: unclosed ' quote"},
        {"header indent before its body", "  every 1s\n    send x", "Line 1: 'every' blocks go at the start of a line, not inside another block"},
        {"body error before the trigger", "every 1s\n  log a\n  send x",
         "Line 3: I don't understand 'send x" + dont_understand_tail},
        {"empty body before the trigger", "every 1s\nlog a",
         "Line 1: nothing to do under 'every': indent the lines that belong to it"},
        {"body before the trigger, nested", "at 25:00\n  if message on 1\n  log a",
         "Line 2: nothing to do under 'if': indent the lines that belong to it"},
        {"trigger once the body is sound", "at 25:00\n  log a", "Line 1: 25:00 isn't a time"},
        {"condition before the then-block", "if message in 1\n  send x",
         "Line 1: I don't know the condition 'message in 1'. Try: battery of !id below 30, node !id heard within 1h, "
         "node !id silent for 2h, message contains \"text\", time between 22:00 and 6:00"},
        {"then-block error before else", "if message on 1\n  wait 1s extra\nelse x", "Line 2: use 'wait 30s'"},
        {"empty then-block before else", "if message on 1\nelse x",
         "Line 1: nothing to do under 'if': indent the lines that belong to it"},
        {"else line after the then-block", "if message on 1\n  log a\nelse x\n  send y",
         "Line 3: use 'else' on its own line, or 'else if …'"},
    };
    check_rows(rows);
}

// A hostile script is refused in one shallow pass: the reader runs on a thread with a small
// stack, and holds little heap while it reads.
TEST(ParseScript, RefusesConditionsAndNestingBeyondItsBounds) {
    auto repeated = [](const std::string& piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string simple = "battery of base below 30";
    std::string else_ifs = "if " + simple + "\n  log a\n";
    for (int i = 0; i < 100; ++i) else_ifs += "else if " + simple + "\n  log a\n";
    // Here an empty expected text stands for any successful parse; the tree itself isn't compared.
    struct Case {
        const char* name;
        std::string source;
        std::string expected;
    };
    // The messages give the full number of joining words, not the point where 64 was passed. The
    // last row sits exactly on the limit, with 32 'not' and 32 'or' words, and must parse.
    const Case cases[] = {
        {"100,000 not words", "if " + repeated("not ", 100'000) + simple + "\n  log a",
         "Line 1: this condition has 100000 'and', 'or' and 'not' words; at most 64 fit in one"},
        {"a long and chain", "if " + simple + repeated(" and " + simple, 50'000) + "\n  log a",
         "Line 1: this condition has 50000 'and', 'or' and 'not' words; at most 64 fit in one"},
        {"100 else-ifs", else_ifs, "Line 129: 'if' and 'else if' nest more than 64 deep here: split the script up"},
        {"64 joins fit", "if " + repeated("not ", 32) + simple + repeated(" or " + simple, 32) + "\n  log a", ""},
    };
    for (const auto& c : cases) {
        std::string got;
        // Filled in by the thread, and compared further down only if it holds a value. The limit
        // grows with the source: the row of 'not' words is 400,035 bytes long, so its peak must
        // stay below 40 × 400,035 + 1,048,576 = 17,049,976 bytes.
        std::optional<std::size_t> peak;
        // 1 MiB of stack: far less than 100,000 nested reads need, even with the sanitizers' frames.
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, 1024 * 1024), 0);
        // A pthread start routine takes a single pointer, so the case and the two result slots
        // travel in one struct. It lives in this loop body, which is long enough because the
        // thread is joined before the body ends.
        struct Job {
            const Case* c;
            std::string* got;
            std::optional<std::size_t>* peak;
        } job{&c, &got, &peak};
        pthread_t thread;
        ASSERT_EQ(pthread_create(
                      &thread, &attr,
                      [](void* p) -> void* {
                          auto& j = *static_cast<Job*>(p);
                          *j.peak = zorvi::test_support::heap_peak_of([&] {
                              auto parsed = parse_script(j.c->source);
                              *j.got = parsed ? std::string() : parsed.error().text();
                          });
                          return nullptr;
                      },
                      &job),
                  0);
        // Joining comes before the checks below: it makes the thread's writes to got and peak
        // visible here and ends its use of job.
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_EQ(got, c.expected) << c.name;
        // The words of the line itself, a few times over, and no more.
        if (peak) EXPECT_LT(*peak, 40 * c.source.size() + (1u << 20)) << c.name;
    }
}

// The example scripts the Scripts view offers, each with its line break after the last line.
TEST(ParseScript, ReadsTheExampleScripts) {
    // Comment lines count, so a handler below one starts at @2. Placeholders such as {time} and
    // {node} come through unchanged, and a quoted message is one word of its command, without the
    // quote marks.
    const Row rows[] = {
        {"auto-reply",
         "# Answers anyone who asks for \"status\" on channel 1.\nwhen message on channel 1 contains \"status\"\n"
         "  meshtastic --sendtext \"Base OK at {time}\" --ch-index 1\n",
         "handlers[@2 message(on=#1 contains=\"status\"){@3 cmd(meshtastic,--sendtext,Base OK at {time},--ch-index,1)}]"},
        {"relay check-in",
         "# Replace !a3f2c19e with your relay's ID (Nodes screen).\nevery day at 20:00\n"
         "  meshtastic --request-telemetry --dest !a3f2c19e\n  wait 2m\n  if battery of !a3f2c19e below 30\n"
         "    meshtastic --sendtext \"Relay battery is below 30%\" --ch-index 1\n",
         "handlers[@2 daily(20:00){@3 cmd(meshtastic,--request-telemetry,--dest,!a3f2c19e) @4 wait(120) "
         "@5 if(battery(!a3f2c19e<30)){@6 cmd(meshtastic,--sendtext,Relay battery is below 30%,--ch-index,1)}}]"},
        {"silent-node alert",
         "# Replace \"Rooftop 1\" with the node's name or ID.\nwhen node \"Rooftop 1\" silent for 2h\n"
         "  meshtastic --sendtext \"Rooftop 1 hasn't been heard for 2 hours\" --ch-index 1\n",
         "handlers[@2 silent(\"Rooftop 1\" 7200){@3 cmd(meshtastic,--sendtext,Rooftop 1 hasn't been heard for 2 "
         "hours,--ch-index,1)}]"},
        {"morning roll call",
         "at 8:00\n  meshtastic --sendtext \"Morning check-in: reply with your name and status\" --ch-index 1\n",
         "handlers[@1 daily(08:00){@2 cmd(meshtastic,--sendtext,Morning check-in: reply with your name and "
         "status,--ch-index,1)}]"},
        {"welcome new nodes", "when a new node appears\n  log New node: {node} ({node_id})\n",
         "handlers[@1 appears(){@2 log\"New node: {node} ({node_id})\"}]"},
        {"blank script", "# One meshtastic command per line, e.g.\n# meshtastic --sendtext \"Hello\" --ch-index 1\n", ""},
    };
    check_rows(rows);
}

TEST(ParseError, ReadsAsLineAndMessage) {
    // The initializer gives the message first and the line second. text() and to_error() must
    // agree, so a caller sees the same wording through either.
    ParseError e{"unexpected indentation", 7};
    EXPECT_EQ(e.text(), "Line 7: unexpected indentation");
    EXPECT_EQ(e.to_error().message(), "Line 7: unexpected indentation");
}

}  // namespace
