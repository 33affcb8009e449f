// The script editor's option list (ui/src/views/scripts/editor/options.json) against the command
// line's own table and the executor's permission refusals.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "script/args/option_table.hpp"
#include "script/args/parse.hpp"
#include "script/exec/exec.hpp"

using namespace zorvi;
using namespace zorvi::script;
using nlohmann::json;

namespace {

struct EditorOption {
    std::vector<std::string> names;
    std::string dest;
    std::optional<std::string> takes;
    std::string kind;
    std::string status;
};

std::vector<EditorOption> editor_options() {
    std::ifstream in(EDITOR_OPTIONS);
    EXPECT_TRUE(in) << "cannot read " << EDITOR_OPTIONS;
    std::vector<EditorOption> out;
    for (const auto& o : json::parse(in)) {
        EditorOption e;
        e.names = o.at("names").get<std::vector<std::string>>();
        e.dest = o.at("dest").get<std::string>();
        if (!o.at("takes").is_null()) e.takes = o.at("takes").get<std::string>();
        e.kind = o.at("kind").get<std::string>();
        e.status = o.at("status").get<std::string>();
        out.push_back(std::move(e));
    }
    return out;
}

enum class Refusal { none, settings, restart, keys, other };

const char* refusal_name(Refusal r) {
    switch (r) {
        case Refusal::none: return "none";
        case Refusal::settings: return "change settings";
        case Refusal::restart: return "restart";
        case Refusal::keys: return "read keys";
        case Refusal::other: return "other";
    }
    return "?";
}

// What the executor says to a line before it needs a radio: with no session, a line it does not
// refuse ends with "No radio connected" (or is answered, for --help and --version).
Refusal refusal_of(const std::vector<std::string>& words, bool may_change_settings, bool may_restart) {
    auto args = parse_command_line(words);
    EXPECT_TRUE(args) << words.front() << ": " << (args ? "" : args.error());
    if (!args) return Refusal::other;
    ExecContext context;
    context.may_change_settings = may_change_settings;
    context.may_restart = may_restart;
    asio::io_context io;
    std::optional<Result<std::optional<Frame>>> out;
    asio::co_spawn(io, prepare_frame(context, *args), [&](std::exception_ptr e, Result<std::optional<Frame>> r) {
        if (e) std::rethrow_exception(e);
        out = std::move(r);
    });
    io.run();
    if (!out || *out) return Refusal::none;
    const auto& text = out->error().message();
    if (text == "No radio connected") return Refusal::none;
    if (text.starts_with("Not allowed to change settings")) return Refusal::settings;
    if (text.starts_with("Not allowed to restart, reset or remove")) return Refusal::restart;
    if (text.starts_with("Not allowed to read the radio's keys")) return Refusal::keys;
    return Refusal::other;
}

// A line that gives the option with as many value words as it needs and no more.
std::vector<std::string> line_for(const CliOption& option) {
    std::vector<std::string> words{std::string(option.display_name())};
    if (option.key == "get") words.emplace_back("lora.region");
    else if (option.key == "set") words.insert(words.end(), {"lora.region", "EU_868"});
    else if (option.key == "ch_set") words.insert(words.end(), {"name", "Ops"});
    else if (option.kind.arity() == Arity::one) words.emplace_back("1");
    else if (option.kind.arity() == Arity::two) words.insert(words.end(), {"4", "1"});
    return words;
}

}  // namespace

TEST(EditorOptions, ListTheCommandLinesOptionsInItsOrder) {
    const auto editor = editor_options();
    ASSERT_EQ(editor.size(), 100u);
    std::vector<const CliOption*> table;
    for (const auto& option : option_table())
        // The editor leaves out --help: the reference panel is the editor's help.
        if (option.key != "help") table.push_back(&option);
    ASSERT_EQ(table.size(), editor.size());

    for (std::size_t i = 0; i < editor.size(); ++i) {
        const auto& mine = editor[i];
        const auto& theirs = *table[i];
        SCOPED_TRACE(mine.names.front());
        EXPECT_EQ(mine.dest, theirs.key);
        // The editor lists the long spellings only; the short "-s", "-t" and "-b" of the
        // connection options, which scripts refuse anyway, are left out.
        std::vector<std::string> long_names;
        for (auto name : theirs.names)
            if (name.starts_with("--")) long_names.emplace_back(name);
        EXPECT_EQ(mine.names, long_names);
        EXPECT_EQ(mine.takes.has_value(), theirs.kind.arity() != Arity::flag);
        const bool connection = theirs.key == "port" || theirs.key == "host" || theirs.key == "ble" ||
                                theirs.key == "ble_scan";
        EXPECT_EQ(mine.status == "connection", connection);
    }
}

TEST(EditorOptions, KindsAreThePermissionsTheExecutorAsksFor) {
    const auto editor = editor_options();
    // Options of kind "other" that the executor still refuses without "May change settings":
    // these hand out the radio's keys; --get of a key and --pos-fields with field names
    // follow the loop.
    const std::vector<std::string> key_readers{"info", "export_config", "qr", "qr_all"};

    for (const auto& mine : editor) {
        const auto* option = find_option(mine.dest);
        ASSERT_NE(option, nullptr) << mine.dest;
        const auto words = line_for(*option);
        SCOPED_TRACE(words.front());

        Refusal expected = Refusal::none;
        if (mine.kind == "settings") expected = Refusal::settings;
        else if (mine.kind == "danger") expected = Refusal::restart;
        else if (std::ranges::find(key_readers, mine.dest) != key_readers.end()) expected = Refusal::keys;

        // Connection, unsupported and equipment options are refused for reasons of their own,
        // which is no permission refusal.
        auto refused = [&](bool settings, bool restart) {
            auto r = refusal_of(words, settings, restart);
            return r == Refusal::other ? Refusal::none : r;
        };
        EXPECT_STREQ(refusal_name(refused(false, false)), refusal_name(expected));
        if (expected == Refusal::restart) EXPECT_EQ(refused(false, true), Refusal::none);
        else EXPECT_EQ(refused(true, false), Refusal::none);
        EXPECT_EQ(refused(true, true), Refusal::none);
    }

    EXPECT_EQ(refusal_of({"--pos-fields"}, false, false), Refusal::none);
    EXPECT_EQ(refusal_of({"--pos-fields", "ALTITUDE", "SPEED"}, false, false), Refusal::settings);
    EXPECT_EQ(refusal_of({"--pos-fields", "ALTITUDE"}, true, false), Refusal::none);
    EXPECT_EQ(refusal_of({"--get", "security"}, false, false), Refusal::keys);
    EXPECT_EQ(refusal_of({"--get", "mqtt.password"}, false, false), Refusal::keys);
    EXPECT_EQ(refusal_of({"--help"}, false, false), Refusal::none);
}
