/*
 * Pins down the text that passes over the control socket and the two things both ends must agree
 * on around it: where the socket lies and how a command line's words are taken. Requests and
 * replies are written as single JSON lines and read back, with failures compared by their whole
 * message, column included. Most tests walk a table of cases, so a new rule usually means a new
 * row. The last test needs an event loop, because the command line runs as a coroutine.
 */
#include "ipc/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "ipc/command_line.hpp"

using namespace zorvi;
using namespace zorvi::ipc;

namespace {

struct RequestCase {
    const char* name;
    std::string line;
    Request want;        // used when `error` is empty
    std::string error;  // the reader's whole message
};

TEST(RequestReader, ReadsGoodLinesAndNamesWhereBadOnesFail) {
    // The 200 brackets start at column 17, after the 16 characters that open the object, so the
    // expected failure at column 144 falls on the 128th of them. Nesting is therefore limited even
    // inside a member that is otherwise ignored.
    std::string deep = "{\"words\":[],\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
    // Columns count from 1. A value of the wrong type is reported at its last character: in the
    // "words null" case, null fills columns 10 to 13, hence 13. A duplicate field is reported at
    // the colon after its second key, so the repeated `words` in columns 13 to 19 gives 20.
    // Characters count, not bytes: with the two-byte letter the number 1 stands at column 23,
    // though it is the 24th byte.
    const RequestCase cases[] = {
        {"probe request", R"({"words":[],"dryRun":false,"show":true})", {{}, false, true}, ""},
        {"only words", R"({"words":["--info"]})", {{"--info"}, false, false}, ""},
        {"members in any order, others ignored",
         R"({"show":false,"extra":{"a":[1,-2.5e3,null,true,"s"]},"dryRun":true,"words":["a","b"]})",
         {{"a", "b"}, true, false},
         ""},
        {"white space around and inside", " \t{ \"words\" : [ \"x\" ] , \"show\" : true } ", {{"x"}, false, true}, ""},
        {"escapes", R"({"words":["a\"b\\c\/\n\u00e9\ud83d\ude00"]})", {{"a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80"}, false, false}, ""},
        {"array of words only", R"([["--info"]])", {{"--info"}, false, false}, ""},
        {"array with dry run", R"([["a"],true])", {{"a"}, true, false}, ""},
        {"array with all three", R"([[],false,true])", {{}, false, true}, ""},
        {"empty line", "", {}, "EOF while parsing a value at line 1 column 0"},
        {"spaces only", "   ", {}, "EOF while parsing a value at line 1 column 3"},
        {"null request", "null", {}, "invalid type: null, expected a request object or array at line 1 column 4"},
        {"empty array", "[]", {}, "invalid length 0, expected 1 to 3 elements at line 1 column 2"},
        {"four elements", "[[],false,false,1]", {}, "invalid length 4, expected at most 3 elements at line 1 column 16"},
        {"missing words", R"({"dryRun":true})", {}, "missing field `words` at line 1 column 15"},
        {"duplicate dryRun", R"({"words":[],"dryRun":true,"dryRun":false})", {},
         "duplicate field `dryRun` at line 1 column 35"},
        {"duplicate words", R"({"words":[],"words":[]})", {}, "duplicate field `words` at line 1 column 20"},
        {"words null", R"({"words":null})", {}, "invalid type: null, expected an array of strings at line 1 column 13"},
        {"words not strings", R"({"words":[1]})", {}, "invalid type: number `1`, expected a string at line 1 column 11"},
        {"show null", R"({"words":[],"show":null})", {}, "invalid type: null, expected a boolean at line 1 column 23"},
        {"dryRun a string", R"({"words":[],"dryRun":"yes"})", {},
         "invalid type: string \"yes\", expected a boolean at line 1 column 26"},
        {"show in the array form not a boolean", R"([[],false,{}])", {},
         "invalid type: object, expected a boolean at line 1 column 12"},
        {"columns count characters", "{\"words\":[\"\xC3\xA9\"],\"show\":1}", {},
         "invalid type: number `1`, expected a boolean at line 1 column 23"},
        {"second value", R"({"words":[]} {})", {}, "trailing characters at line 1 column 13"},
        {"trailing comma", R"({"words":[],})", {}, "trailing comma at line 1 column 12"},
        {"unquoted key", R"({words:[]})", {}, "key must be a string at line 1 column 1"},
        {"cut short in a string", R"({"words":["a)", {}, "EOF while parsing a string at line 1 column 12"},
        {"cut short in the object", R"({"words":[])", {}, "EOF while parsing an object at line 1 column 11"},
        {"raw control character", "{\"words\":[\"a\tb\"]}", {},
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {"lone surrogate", R"({"words":["\ud83d"]})", {}, "lone leading surrogate in hex escape at line 1 column 17"},
        {"bad number in an ignored member", R"({"words":[],"n":-})", {}, "invalid number at line 1 column 17"},
        {"bad literal", R"({"words":[],"n":nul})", {}, "expected ident at line 1 column 19"},
        {"nesting too deep", deep, {}, "recursion limit exceeded at line 1 column 144"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_request(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(RequestWriter, WritesTheCompactObjectFormThatReadsBack) {
    EXPECT_EQ(write_request(Request{{}, false, true}), R"({"words":[],"dryRun":false,"show":true})");
    // The size leaves no room for a line feed, so whoever sends the request has to add the one
    // that ends it.
    EXPECT_EQ(write_request(Request{{}, false, true}).size(), 39u);
    Request r{{"--set", "owner", "a \"b\"\n\xC3\xA9"}, true, false};
    EXPECT_EQ(write_request(r), "{\"words\":[\"--set\",\"owner\",\"a \\\"b\\\"\\n\xC3\xA9\"],\"dryRun\":true,\"show\":false}");
    EXPECT_EQ(read_request(write_request(r)), r);
}

TEST(ReplyWriter, EscapesOnlyWhatJsonNeedsAndKeepsTheLineReadable) {
    struct Case {
        Reply reply;
        std::string want;
    };
    // Control characters below 0x20 are escaped, but 0x7f passes unchanged. Bytes that are not
    // UTF-8 each become U+FFFD (EF BF BD): the stray FF in the middle and the cut-off C3 at the
    // end.
    const Case cases[] = {
        {did_line("plain"), R"({"type":"line","level":"did","text":"plain"})"},
        {warn_line("w"), R"({"type":"line","level":"warn","text":"w"})"},
        {error_line("Zorvi isn't connected to a radio"),
         R"({"type":"line","level":"error","text":"Zorvi isn't connected to a radio"})"},
        {did_line("say \"hi\"\\\nnext\r\t\x01\x7f \xC3\xA9 \xF0\x9F\x93\xA1"),
         "{\"type\":\"line\",\"level\":\"did\",\"text\":\"say \\\"hi\\\"\\\\\\nnext\\r\\t\\u0001\x7f \xC3\xA9 "
         "\xF0\x9F\x93\xA1\"}"},
        {did_line("bad \xFF byte \xC3"), "{\"type\":\"line\",\"level\":\"did\",\"text\":\"bad \xEF\xBF\xBD byte \xEF\xBF\xBD\"}"},
        {ReplyDone{true}, R"({"type":"done","ok":true})"},
        {ReplyDone{false}, R"({"type":"done","ok":false})"},
    };
    for (const auto& c : cases) {
        std::string line = write_reply(c.reply);
        EXPECT_EQ(line, c.want);
        // Replies are told apart by line feeds, so a raw one inside a reply would split it in two.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_TRUE(is_valid_utf8(line));
        auto back = read_reply(line);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        // A replaced byte cannot be recovered, so only replies without U+FFFD can be expected to
        // read back equal to the original.
        if (line.find("\xEF\xBF\xBD") == std::string::npos) {
            EXPECT_EQ(*back, c.reply);
        }
    }
}

TEST(ReplyReader, AcceptsTypeAnywhereAndRejectsWhatIsNotAReply) {
    struct Case {
        const char* line;
        std::optional<Reply> want;  // nothing: must not read
    };
    // Members may come in any order, and those the type does not use are skipped even with an odd
    // value, such as a number for "text" in a "done" reply. A missing or repeated needed member,
    // an unknown level or trailing text makes the whole line unreadable. Unlike requests, replies
    // have no array form.
    const Case cases[] = {
        {R"({"ok":true,"type":"done"})", ReplyDone{true}},
        {R"({"text":"x","other":[1],"level":"warn","type":"line"})", warn_line("x")},
        {R"( {"type":"done","ok":false} )", ReplyDone{false}},
        {R"({"type":"done","ok":true,"text":5})", ReplyDone{true}},
        {R"({"type":"progress"})", std::nullopt},
        {"hello there", std::nullopt},
        {"", std::nullopt},
        {R"({"type":"line","text":"x"})", std::nullopt},
        {R"({"type":"line","level":"did"})", std::nullopt},
        {R"({"type":"line","level":"loud","text":"x"})", std::nullopt},
        {R"({"type":"done"})", std::nullopt},
        {R"({"type":"done","ok":"yes"})", std::nullopt},
        {R"({"ok":true})", std::nullopt},
        {R"({"type":"done","ok":true} {})", std::nullopt},
        {R"({"type":"done","type":"done","ok":true})", std::nullopt},
        {R"(["done",true])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = read_reply(c.line);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST(Utf8, RejectsOverlongSurrogateAndCutSequences) {
    EXPECT_TRUE(is_valid_utf8("a \xC3\xA9 \xE2\x82\xAC \xF4\x8F\xBF\xBF"));
    // In order: "/" overlong in two bytes and in three, the surrogate U+D800, U+110000 just past
    // the last code point, a sequence cut after its first byte, a byte that UTF-8 does not use,
    // and a continuation byte with no start. The accepted text above ends in U+10FFFF, the highest
    // code point.
    for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\xFF", "\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

TEST(SocketPath, FollowsTheDataFolderRules) {
    struct Case {
        const char* name;
        PathEnvironment env;
        const char* want;
    };
    // The values are, in order, XDG_DATA_HOME, HOME, the home from the password database, TMPDIR,
    // the runtime folder and the user number. The first usable one of the first four decides; an
    // empty or relative value counts as not set.
    const Case cases[] = {
        {"home", {std::nullopt, "/home/user", "/ignored", "/var/tmp", std::nullopt, 0},
         "/home/user/.local/share/org.zorvi-mesh.app/run/zorvi.sock"},
        {"absolute XDG_DATA_HOME wins", {"/data", "/home/user", std::nullopt, std::nullopt, std::nullopt, 0},
         "/data/org.zorvi-mesh.app/run/zorvi.sock"},
        {"relative XDG_DATA_HOME ignored", {"data", "/home/user", std::nullopt, std::nullopt, std::nullopt, 0},
         "/home/user/.local/share/org.zorvi-mesh.app/run/zorvi.sock"},
        {"empty HOME falls to the password database", {std::nullopt, "", "/home/pw", std::nullopt, std::nullopt, 0},
         "/home/pw/.local/share/org.zorvi-mesh.app/run/zorvi.sock"},
        {"no home at all: TMPDIR", {std::nullopt, std::nullopt, std::nullopt, "/var/tmp", std::nullopt, 0},
         "/var/tmp/org.zorvi-mesh.app/run/zorvi.sock"},
        {"no home, no TMPDIR", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
         "/tmp/org.zorvi-mesh.app/run/zorvi.sock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(socket_path(c.env), std::filesystem::path(c.want)) << c.name;
    }
}

// A data folder whose socket path would not fit a socket address gets a short path that every
// party derives alike, one per data folder.
TEST(SocketPath, TooLongForASocketAddressGoesToAShortPathPerDataFolder) {
    // This folder has 191 characters and the usual ending adds 34, which makes 225; a Linux socket
    // address holds 107 and a terminator.
    const std::string deep = "/home/user/" + std::string(180, 'd');
    const PathEnvironment with_runtime{deep, "/home/user", std::nullopt, std::nullopt, "/run/user/1000", 1000};
    const auto path = socket_path(with_runtime);
    EXPECT_TRUE(fits_socket_address(path)) << path;
    EXPECT_EQ(path.parent_path(), "/run/user/1000/org.zorvi-mesh.app");
    const std::string name = path.filename().string();
    // Six characters of prefix, 32 that depend on the data folder and five of suffix make 43. With
    // the runtime folder in front, the whole path has 77 characters.
    EXPECT_TRUE(name.starts_with("zorvi-") && name.ends_with(".sock") && name.size() == 6 + 32 + 5) << name;
    EXPECT_EQ(socket_path(with_runtime), path) << "the same for every caller";

    PathEnvironment other = with_runtime;
    // One more character in the data folder must be enough to change the name, or two instances
    // with separate data would meet at one socket.
    other.xdg_data_home = deep + "x";
    EXPECT_NE(socket_path(other).filename(), path.filename()) << "each data folder has its own";

    PathEnvironment no_runtime = with_runtime;
    // Without a runtime folder the path moves to /tmp, where the user number keeps users apart.
    // The file name stays the same, as it depends on the data folder alone.
    no_runtime.xdg_runtime_dir.reset();
    EXPECT_EQ(socket_path(no_runtime), std::filesystem::path("/tmp/org.zorvi-mesh.app-1000") / name);
    // With 101 characters here, the folder and file name would bring the path to 164, so the
    // runtime folder is passed over as if it were not set.
    no_runtime.xdg_runtime_dir = "/" + std::string(100, 'r');  // itself too long
    EXPECT_EQ(socket_path(no_runtime), std::filesystem::path("/tmp/org.zorvi-mesh.app-1000") / name);

    PathEnvironment fits = with_runtime;
    // 71 characters and the ending of 34 make 105, which still fits, so the runtime folder plays
    // no part although it is set.
    fits.xdg_data_home = "/home/user/" + std::string(60, 'd');
    EXPECT_EQ(socket_path(fits), std::filesystem::path(*fits.xdg_data_home) / "org.zorvi-mesh.app/run/zorvi.sock");
}

TEST(CommandLineEntry, DropsTheProgramNameAndParsesTheRest) {
    struct Case {
        std::vector<std::string> words;
        std::string error;  // empty when the line succeeds
    };
    // Only the first word can be dropped, and only when it is exactly "zorvi" or "meshtastic": a
    // capital letter or a second "zorvi" is left to the parser, which refuses it as a value. An
    // empty line, or one with nothing after the name, succeeds.
    const Case cases[] = {
        {{}, ""},
        {{"zorvi"}, ""},
        {{"meshtastic"}, ""},
        {{"meshtastic", "--version"}, ""},
        {{"Zorvi"}, "unexpected value Zorvi (options start with --)"},
        {{"zorvi", "zorvi"}, "unexpected value zorvi (options start with --)"},
        {{"zorvi", "--frob"}, "unrecognized argument: --frob"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        std::optional<Status> got;
        // The completion handler fills `got` while `io.run()` works; if the coroutine never
        // finished, `got` would stay empty and the assertion below would catch it.
        asio::co_spawn(io, run_cli_words(ExecContext{}, c.words), [&](std::exception_ptr, Status s) { got = s; });
        io.run();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->has_value(), c.error.empty()) << (c.words.empty() ? "" : c.words[0]);
        if (!c.error.empty()) {
            EXPECT_EQ(got->error().message(), c.error);
        }
    }
}

}  // namespace
