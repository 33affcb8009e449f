/*
 * Checks the shell's helpers by calling them directly, with inputs built in the tests and expected
 * results worked out by hand or from the same inputs. The queue tests push events, drain them in
 * batches and parse the batches back, so order, limits and drop counts are judged on what a page
 * would receive. The asset tests compress their own content first and expect lookup followed by
 * expansion to give it back. The remaining tests cover content types, directories taken from an
 * environment, a store keyed by type, answers given once across threads, and whole numbers in page
 * messages. No state is shared between tests.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/assets/asset_table.hpp"
#include "app/shell/command_args.hpp"
#include "app/shell/event_queue.hpp"
#include "app/shell/page_message.hpp"
#include "app/shell/paths.hpp"
#include "app/shell/registry.hpp"
#include "app/shell/responder.hpp"

namespace zorvi::shell {
namespace {

// Compresses a string with Brotli, so the asset tests can make table entries from plain text. The
// buffer starts at the worst-case size because the compressed length is not known beforehand.
std::string pack(const std::string& s) {
    std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
    // The encoder reads `n` as the room available and overwrites it with the bytes written. The
    // resize below depends on that second value to cut off the unused tail.
    std::size_t n = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                          reinterpret_cast<const uint8_t*>(s.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

// A console flood that outruns the page: of each line stream only the newest lines wait, however
// long the flood, and every other event reaches the page in order.
TEST(PageEventQueue, AFloodOfLinesKeepsTheNewestAndEveryOtherEvent) {
    // Small against the flood, so nearly everything must be dropped: 20,000 radio lines and 10,000
    // serial lines go in, and 40 of each come out.
    constexpr std::size_t kept = 40;
    constexpr int flood = 20'000;
    PageEventQueue queue(kept);
    auto radio_line = [](int i) { return R"({"type":"log","line":"flood )" + std::to_string(i) + R"("})"; };
    auto serial_line = [](int i) { return R"({"line":"serial )" + std::to_string(i) + R"("})"; };
    std::size_t largest = 0;
    std::vector<std::pair<std::string, std::string>> others;
    for (int i = 0; i < flood; ++i) {
        queue.push("radio", radio_line(i));
        // Only even numbers go to the second stream, so its newest 40 lines reach back 80 steps
        // while the radio's reach back 40. This shows that each stream is bounded on its own.
        if (i % 2 == 0) queue.push("serialMonitor", serial_line(i));
        if (i % 500 == 0) {
            // Look-alikes of the streams and everything else the page must see.
            others.emplace_back("radio", R"({"type":"fromRadio","msg":{"packet":{"id":)" + std::to_string(i) + "}}}");
            // Has the payload of a console line but another event name, so a queue that judged by
            // the payload alone would wrongly drop it. The next entry is the reverse: a stream's
            // event name with a payload that is no line.
            others.emplace_back("mesh", R"({"type":"log","line":"not the console"})");
            others.emplace_back("serialMonitor", R"({"closed":"unplugged"})");
            for (std::size_t k = others.size() - 3; k < others.size(); ++k) queue.push(others[k].first, others[k].second);
        }
        // Sampled in every round, since a queue trimmed only when drained would look right at the
        // end. With 120 other events the bound is 4 * 40 + 120 = 280.
        largest = std::max(largest, queue.size());
    }
    // Two streams of at most twice the kept lines each, and the other events.
    EXPECT_LE(largest, 4 * kept + others.size());

    std::vector<std::pair<std::string, std::string>> delivered;
    std::size_t batches = 0;
    while (!queue.empty()) {
        // The ordered parser keeps keys as they were sent, which the prefix tests and string
        // comparisons below need. The byte limit is far above what 25 of these short events take,
        // so the count limit decides.
        const auto batch = nlohmann::ordered_json::parse(queue.take_batch(25, 1 << 20));
        ASSERT_TRUE(batch.is_array());
        ASSERT_FALSE(batch.empty());
        ASSERT_LE(batch.size(), 25u);
        ++batches;
        for (const auto& pair : batch) delivered.emplace_back(pair[0].get<std::string>(), pair[1].dump());
    }
    std::vector<std::pair<std::string, std::string>> lines, rest;
    for (auto& d : delivered)
        ((d.first == "radio" && d.second.starts_with(R"({"type":"log")")) ||
                 (d.first == "serialMonitor" && d.second.starts_with(R"({"line")"))
             ? lines
             : rest)
            .push_back(d);
    std::vector<std::pair<std::string, std::string>> want_rest;
    for (const auto& [event, payload] : others) want_rest.emplace_back(event, nlohmann::ordered_json::parse(payload).dump());
    EXPECT_EQ(rest, want_rest);
    // The newest lines of each stream, in the order they came.
    std::vector<std::pair<std::string, std::string>> want_lines;
    // Runs from 19,920 to 19,999. Serial lines are wanted from the whole range, radio lines only
    // from 19,960 on, and for an even number the radio line comes first, as it was pushed.
    for (int i = flood - 2 * static_cast<int>(kept); i < flood; ++i) {
        if (i >= flood - static_cast<int>(kept)) want_lines.emplace_back("radio", radio_line(i));
        if (i % 2 == 0) want_lines.emplace_back("serialMonitor", serial_line(i));
    }
    EXPECT_EQ(lines, want_lines);
    EXPECT_GT(batches, 1u);
    // 30,000 lines pushed less the 80 delivered gives 29,920. It is read after draining, because
    // up to twice the kept lines may wait until then.
    EXPECT_EQ(queue.dropped(), static_cast<std::size_t>(flood + flood / 2) - 2 * kept);
}

TEST(PageEventQueue, BatchesHoldAtLeastOneEventAndStayWithinTheirLimits) {
    PageEventQueue queue;
    const std::string big = R"({"type":"fromRadio","msg":")" + std::string(5000, 'x') + R"("})";
    for (int i = 0; i < 3; ++i) queue.push("radio", big);
    queue.push("mesh", "{}");
    // A batch past its byte limit still carries its first event.
    EXPECT_EQ(nlohmann::ordered_json::parse(queue.take_batch(10, 100)).size(), 1u);
    // One big event is a little over 5,000 bytes, still under 6,000, so a second joins even though
    // the two together pass the limit. The small event then waits for the next batch.
    EXPECT_EQ(nlohmann::ordered_json::parse(queue.take_batch(10, 6000)).size(), 2u);
    EXPECT_EQ(queue.take_batch(10, 6000), R"([["mesh",{}]])");
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.take_batch(10, 6000), "[]");

    // Moving one queue onto another keeps the bound and the order.
    PageEventQueue a(3), b(3);
    // Five lines go into a queue that keeps three, so 0 and 1 must be gone after the move, and the
    // rest must follow the event already waiting in `b`.
    for (int i = 0; i < 5; ++i) a.push("radio", R"({"type":"log","line":")" + std::to_string(i) + R"("})");
    b.push("mesh", R"({"n":1})");
    b.append(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.take_batch(10, 1 << 20),
              R"([["mesh",{"n":1}],["radio",{"type":"log","line":"2"}],["radio",{"type":"log","line":"3"}],)"
              R"(["radio",{"type":"log","line":"4"}]])");
}

TEST(Assets, LookUpAndExpand) {
    const std::string page = "<!doctype html><title>Zorvi</title>";
    const std::string script = std::string(5000, 'x') + "console.log(1)";
    const std::string page_packed = pack(page), script_packed = pack(script);
    const assets::Asset entries[] = {
        {"/assets/index.js", script_packed, script.size()},
        {"/index.html", page_packed, page.size()},
    };
    assets::AssetTable table = entries;

    // The root path must give the same entry as the page's full name.
    for (auto path : {"/", "/index.html"}) {
        auto* a = assets::find_asset(table, path);
        ASSERT_NE(a, nullptr) << path;
        EXPECT_EQ(assets::expand(*a).value(), page);
    }
    EXPECT_EQ(assets::expand(*assets::find_asset(table, "/assets/index.js")).value(), script);
    // Only whole paths match: no missing extension, missing leading slash or bare directory. The
    // empty path is not taken for the root, and "/zzz" sorts after both entries.
    for (auto path : {"", "/index", "index.html", "/assets/", "/zzz"}) EXPECT_EQ(assets::find_asset(table, path), nullptr) << path;

    assets::Asset damaged{"/index.html", page_packed.substr(0, page_packed.size() / 2), page.size()};
    EXPECT_EQ(assets::expand(damaged).error().message(), "A built-in file of the window is damaged");
}

TEST(Assets, ContentTypes) {
    // The last case has its dot in a directory name, which must not count as the file's extension.
    const std::map<std::string, std::string> cases = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-BUi-vlpC.js", "text/javascript; charset=utf-8"},
        {"/assets/index.css", "text/css; charset=utf-8"},
        {"/assets/nunito-latin-400-normal-r8SDr6Up.woff2", "font/woff2"},
        {"/map/glyphs/Noto Sans Regular/0-255.pbf", "application/x-protobuf"},
        {"/map/sprites/light@2x.png", "image/png"},
        {"/map/sprites/light.json", "application/json"},
        {"/map/glyphs/OFL.txt", "text/plain; charset=utf-8"},
        {"/map/sprites/LICENSE.md", "text/markdown; charset=utf-8"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
    };
    for (auto& [path, type] : cases) EXPECT_EQ(assets::content_type_for(path), type) << path;
}

TEST(Paths, DataAndTemporaryDirectories) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> data;
        std::string temp;
    };
    // A relative XDG_DATA_HOME is passed over in favour of HOME, and with neither set there is no
    // data directory at all. The temporary directory always has an answer, falling back to /tmp.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/org.zorvi-mesh.app", "/tmp"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/org.zorvi-mesh.app", "/tmp"},
        {{{"HOME", "/home/u"}, {"TMPDIR", "/var/t"}}, "/home/u/.local/share/org.zorvi-mesh.app", "/var/t"},
        {{}, std::nullopt, "/tmp"},
    };
    for (auto& c : cases) {
        // Looks names up in the case's own map, so the variables of the machine running the test
        // cannot change the result.
        EnvLookup env = [&c](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        auto data = data_dir_for("org.zorvi-mesh.app", env);
        EXPECT_EQ(data ? std::optional<std::string>(data->string()) : std::nullopt, c.data);
        EXPECT_EQ(temp_dir_from(env), c.temp);
    }
}

TEST(Registry, FirstValueStays) {
    struct Maps {
        int id;
    };
    Registry r;
    EXPECT_EQ(r.get<Maps>(), nullptr);
    EXPECT_TRUE(r.put(std::make_shared<Maps>(Maps{1})));
    // A second value of a type already held is refused and the first stays readable. Types never
    // put in give null.
    EXPECT_FALSE(r.put(std::make_shared<Maps>(Maps{2})));
    EXPECT_EQ(r.get<Maps>()->id, 1);
    EXPECT_EQ(r.get<int>(), nullptr);
}

TEST(Responder, AnswersExactlyOnce) {
    std::vector<Result<nlohmann::json>> answers;
    std::mutex m;
    auto collect = [&](Result<nlohmann::json> r) {
        // Were more than one thread to answer, the pushes would overlap; the lock keeps the vector
        // intact so the count below can show it.
        std::lock_guard lock(m);
        answers.push_back(std::move(r));
    };
    {
        Responder r(collect);
        std::vector<std::thread> threads;
        // Each thread holds its own copy of the responder, and all copies must share one answer:
        // whichever resolves first wins and the other seven do nothing.
        for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { r.resolve(i); });
        for (auto& t : threads) t.join();
        r.reject("late");
    }
    // Counted after the scope closes, so the destruction of the last copy is covered too and must
    // not add an answer. The one kept is a value, because the rejection came after all threads had
    // joined.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].has_value());

    // Emptied so the count starts again for a responder that is destroyed without being used,
    // which must report an error by itself.
    answers.clear();
    { Responder dropped(collect); }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].error().message(), "The command ended without an answer");
}

TEST(PageJson, WholeNumbersAreTheDoublesThePagePrinted) {
    using nlohmann::json;
    struct Row {
        const char* text;
        json expected;
    };
    // The printed digits are the shortest that lead back to the same double, not its exact value:
    // 2^63 is 9223372036854775808 but prints 192 higher. Reading the digits as an integer would
    // therefore set wrong bits in a mask.
    const Row rows[] = {
        // What JSON.stringify prints for 2^63, 2^55 and -2^60.
        {R"({"mask":9223372036854776000})", {{"mask", std::uint64_t{1} << 63}}},
        {R"([36028797018963970])", json::array({std::uint64_t{1} << 55})},
        {R"({"a":{"b":[-1152921504606847000]}})", {{"a", {{"b", {-(std::int64_t{1} << 60)}}}}}},
        // Exact already, or not whole: left as they are.
        {R"({"n":9007199254740992,"m":-5,"f":1.5,"s":"9223372036854776000"})",
         {{"n", std::uint64_t{1} << 53}, {"m", -5}, {"f", 1.5}, {"s", "9223372036854776000"}}},
        // 2^64 is past every integer the arguments take: it stays a floating-point number.
        {R"([18446744073709552000])", json::array({18446744073709551616.0})},
    };
    for (const auto& row : rows) {
        auto got = read_page_message(row.text);
        ASSERT_TRUE(got) << row.text;
        EXPECT_EQ(got->value, row.expected) << row.text;
    }
    // The JSON library compares integers and floating-point numbers by value, so the equality
    // above does not prove which kind was stored; this does.
    EXPECT_EQ(read_page_message(R"([18446744073709552000])")->value[0].is_number_float(), true);
    EXPECT_FALSE(read_page_message("{not json"));
}

}  // namespace
}  // namespace zorvi::shell
