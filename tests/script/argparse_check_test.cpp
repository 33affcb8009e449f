// Name resolution compared with Python's argparse, an independent implementation of the same
// prefix rules, over every prefix of every "--" name of the option table.

#include "script/args/parse.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

using namespace zorvi::script;
using nlohmann::json;

namespace {

// Sends the request to a Python script through its standard input and returns what it prints. If
// the pipe cannot be opened the result is empty, which the caller reports as a missing answer.
std::string run_oracle(const json& request) {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // request.
    auto input = std::filesystem::temp_directory_path() / ("zorvi-argparse-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script reads it.
    std::ofstream(input) << request.dump();
    // ARGPARSE_ORACLE must be defined by the build as a string literal, because it is joined to
    // its neighbours at compile time.
    std::string command = "/usr/bin/python3 " ARGPARSE_ORACLE " < " + input.string();
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        ::pclose(pipe);
    }
    std::filesystem::remove(input);
    return out;
}

// What our parser makes of one word, in the oracle's form.
json resolve(const std::string& word) {
    // The word is parsed on its own, so an option that needs a value fails here even though its
    // name was resolved. That case is turned back into a key further down.
    auto parsed = parse_command_line({word});
    if (parsed) return {{"key", parsed->order.at(0)}};
    const std::string& message = parsed.error();
    const std::string marker = "could match ";
    if (message.starts_with("ambiguous option:")) {
        json names = json::array();
        std::string rest = message.substr(message.find(marker) + marker.size());
        for (std::size_t at = 0;;) {
            auto comma = rest.find(", ", at);
            // For the last name comma is npos, and the length is then large enough for substr to
            // take everything that is left.
            names.push_back(rest.substr(at, comma - at));
            if (comma == std::string::npos) break;
            // Steps over the comma and the space.
            at = comma + 2;
        }
        return {{"ambiguous", names}};
    }
    if (message.starts_with("unrecognized argument")) return {{"unrecognized", true}};
    // A resolved option that misses its value is named by its display name.
    for (const auto& o : option_table())
        if (message.starts_with(std::string(o.display_name()) + ": ")) return {{"key", std::string(o.key)}};
    // Keeps an unexpected message in the result, so that a mismatch shows it.
    return {{"error", message}};
}

TEST(ArgparseCrossCheck, SameCandidatesForEveryPrefixOfEveryLongName) {
    json options = json::array();
    std::set<std::string> words;
    for (const auto& o : option_table()) {
        json names = json::array();
        for (auto n : o.names) {
            names.push_back(std::string(n));
            // Short names such as -s still go to the script as part of the entry, but no prefixes
            // are made from them.
            if (!n.starts_with("--")) continue;
            // Starts at 3 because "--" alone is a prefix of all long names. The name "--set" adds
            // --s, --se and --set, and the set drops prefixes that several names share.
            for (std::size_t len = 3; len <= n.size(); ++len) words.insert(std::string(n.substr(0, len)));
        }
        options.push_back({{"key", std::string(o.key)}, {"names", names}});
    }
    auto text = run_oracle({{"options", options}, {"words", words}});
    // Parsing without exceptions gives a discarded value for bad or empty text. That is not an
    // object, so the next check fails and prints the text.
    auto answers = json::parse(text, nullptr, false);
    ASSERT_TRUE(answers.is_object()) << "argparse gave no answer: " << text;
    // One answer for each word, so no word goes uncompared.
    ASSERT_EQ(answers.size(), words.size());

    // argparse calls a prefix ambiguous when it begins two names of one entry; the table resolves
    // it to that entry.
    const std::map<std::string, std::string> one_entry_two_names = {
        {"--ch-longm", "ch_longmod"},
        {"--ch-longmo", "ch_longmod"},
        {"--set-is", "set_is_unmessageable"},
        {"--set-is-", "set_is_unmessageable"},
        {"--set-is-u", "set_is_unmessageable"},
        {"--set-is-un", "set_is_unmessageable"},
        {"--set-is-unm", "set_is_unmessageable"},
        {"--set-is-unme", "set_is_unmessageable"},
        {"--set-is-unmes", "set_is_unmessageable"},
        {"--set-is-unmess", "set_is_unmessageable"},
        {"--set-is-unmessa", "set_is_unmessageable"},
        {"--set-is-unmessag", "set_is_unmessageable"},
    };
    std::set<std::string> excepted_seen;
    std::size_t ambiguous = 0;
    for (const auto& word : words) {
        SCOPED_TRACE(word);
        const json& theirs = answers.at(word);
        json ours = resolve(word);
        // For these words the two sides must differ in a known way. "--ch-longmo" begins both
        // --ch-longmod and --ch-longmoderate, which argparse reports as ambiguous, while the table
        // resolves it to the one key ch_longmod.
        if (auto it = one_entry_two_names.find(word); it != one_entry_two_names.end()) {
            EXPECT_TRUE(theirs.contains("ambiguous")) << theirs;
            EXPECT_EQ(ours, (json{{"key", it->second}}));
            excepted_seen.insert(word);
            continue;
        }
        if (theirs.contains("ambiguous")) ++ambiguous;
        EXPECT_EQ(ours, theirs);
    }
    // An exception that no longer matches a word of the table makes this fail, so the list cannot
    // go stale.
    EXPECT_EQ(excepted_seen.size(), one_entry_two_names.size());
    // Makes sure that the comparison met a good number of ambiguous words and did not pass on easy
    // ones alone.
    EXPECT_GT(ambiguous, 50u);
}

}  // namespace
