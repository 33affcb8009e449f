// The layers of the back end, read from the source tree: the window shell alone touches GTK and
// WebKit, the application layer alone reaches the shell's interface, and the store (with the map
// library, for MBTiles files) alone speaks SQL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A folder keeps its trailing slash because it is compared as a plain prefix of the path: "store/"
// covers "store/store.cpp" but would not cover "store_tools/x.cpp".
struct Rule {
    const char* name;
    // Files under these folders of src/ may do it.
    std::vector<std::string_view> allowed_in;
    // Any of these in a line of code breaks the rule.
    std::vector<std::string_view> marks;
};

const std::vector<Rule>& rules() {
    // The order of the rules shows in the results: violations() walks this list in its outer loop,
    // so its findings come grouped by rule and then by line. A test that expects several findings
    // must list them that way.
    static const std::vector<Rule> all = {
        {"includes the window shell", {"app/"}, {"#include \"app/shell/"}},
        {"includes GTK or WebKit",
         {"app/shell/"},
         {"#include <gtk/", "#include <gdk/", "#include <webkit2/", "#include <webkit/", "#include <JavaScriptCore/",
          "#include <jsc/", "#include <libsoup/", "#include <libnotify/"}},
        {"uses GLib for text", {"app/shell/"}, {"g_utf8_", "g_unichar_", "g_ascii_", "g_strup", "g_strdown"}},
        {"prepares SQL",
         {"store/", "maps/"},
         {"#include <sqlite3.h>", "#include \"store/sqlite.hpp\"", "sqlite3_prepare", "sqlite3_exec", "Stmt::prepare",
          ".connection()", "->connection()"}},
    };
    return all;
}

// The cast matters: std::isalnum is undefined for negative values, which a signed char gives for
// any byte of non-ASCII text in a source line.
bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A mark that begins a name counts only where a name begins: "g_ascii_" is not in "ignoring_ascii_".
bool contains_mark(std::string_view code, std::string_view mark) {
    // The search goes on one character after a rejected hit, since a later one may count. In
    // "ignoring_ascii_x g_ascii_y" the hit at 7 follows an "n" and is passed over, then the one at
    // 17 follows a space and counts. Marks that start with "#", "." or "-" count wherever they
    // stand, so ".connection()" is found right after a variable's name.
    for (auto at = code.find(mark); at != std::string_view::npos; at = code.find(mark, at + 1))
        if (!identifier_char(mark.front()) || at == 0 || !identifier_char(code[at - 1])) return true;
    return false;
}

// "file: rule" for every rule the text breaks; `path` is relative to src/.
std::vector<std::string> violations(std::string_view path, std::string_view text) {
    std::vector<std::string> found;
    for (const auto& rule : rules()) {
        // A file in an allowed folder skips this rule only; the other rules still apply to it.
        if (std::ranges::any_of(rule.allowed_in, [&](std::string_view folder) { return path.starts_with(folder); }))
            continue;
        // Each rule reads the text afresh, so the line numbers start at 1 again.
        std::istringstream lines{std::string(text)};
        std::string line;
        int number = 0;
        while (std::getline(lines, line)) {
            ++number;
            // Without a "//" the find gives npos and substr keeps the whole line.
            const auto code = std::string_view(line).substr(0, line.find("//"));
            for (auto mark : rule.marks) {
                if (!contains_mark(code, mark)) continue;
                found.push_back(fmt::format("{}:{}: {}", path, number, rule.name));
                // One finding per rule and line is enough: "Stmt::prepare(c->connection(), sql)"
                // holds two marks of the SQL rule but is reported once.
                break;
            }
        }
    }
    return found;
}

TEST(Layers, RulesCatchWhatTheyAreFor) {
    struct Case {
        const char* path;
        const char* text;
        std::vector<std::string> expected;
    };
    // Rows with an empty list guard against false alarms: an allowed folder, a mark inside a
    // comment, a mark in the middle of a name.
    const Case cases[] = {
        {"radio/events.hpp", "#include \"app/shell/app.hpp\"\n", {"radio/events.hpp:1: includes the window shell"}},
        {"app/dispatch/glue.cpp", "#include \"app/shell/app.hpp\"\n", {}},
        {"app/setup.cpp", "\n#include <gtk/gtk.h>\n", {"app/setup.cpp:2: includes GTK or WebKit"}},
        {"app/shell/gtk_shell.cpp", "#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n", {}},
        {"mesh/explanation.cpp", "    gchar* upper = g_utf8_strup(begin, n);\n",
         {"mesh/explanation.cpp:1: uses GLib for text"}},
        {"app/dispatch/commands.cpp", "auto s = store::sql::Stmt::prepare(c.db(), sql);\n",
         {"app/dispatch/commands.cpp:1: prepares SQL"}},
        {"mesh/history.cpp", "    auto c = store->connection();\n", {"mesh/history.cpp:1: prepares SQL"}},
        {"ipc/server.cpp", "#include <sqlite3.h>\n", {"ipc/server.cpp:1: prepares SQL"}},
        {"store/store.cpp", "#include <sqlite3.h>\nTRY_ASSIGN(s, sql::Stmt::prepare(db_, text));\n", {}},
        {"maps/maps.cpp", "#include \"store/sqlite.hpp\"\nauto s = Stmt::prepare(map.db, read_tile_sql);\n", {}},
        {"map_commands/import.cpp", "#include <sqlite3.h>\n", {"map_commands/import.cpp:1: prepares SQL"}},
        {"mesh/mesh.cpp", "// the store->connection() lock is the store's\n", {}},
        {"script/value.cpp", "bool equals_ignoring_ascii_case(std::string_view a);\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(violations(c.path, c.text), c.expected) << c.path;
}

TEST(Layers, TheSourceTreeKeepsThem) {
    const fs::path root = ZORVI_SOURCE_DIR;
    // A wrong root stops the test here, before the walk.
    ASSERT_TRUE(fs::is_directory(root / "store")) << root;
    std::vector<std::string> found;
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // The path is made relative with forward slashes, the form the folder prefixes are written
        // in.
        auto more = violations(fs::relative(entry.path(), root).generic_string(), text.str());
        found.insert(found.end(), more.begin(), more.end());
    }
    // Without this, a walk that found few or no sources would pass with nothing checked.
    EXPECT_GT(files, 50);
    // Comparing with an empty list, not a count, prints each offending place on failure.
    EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
