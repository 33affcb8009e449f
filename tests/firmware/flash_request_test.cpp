/*
 * Checks both sides of the exchange with the page: JSON decoded into a FlashRequest, and progress
 * and outcome encoded as text. The decoding table pairs JSON with either an expected request or an
 * exact error message. The encoding tests compare whole strings, so member order and number format
 * count as well as values. The last test sends reports through the harness, which records them and
 * captures the log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/page/flash_events.hpp"
#include "firmware/flash_request.hpp"
#include "harness.hpp"

namespace zorvi::firmware {
namespace {

using nlohmann::json;

TEST(FlashRequest, DecodesBothFormsAndRefusesBadMembers) {
    // The initialisers follow the order of the array form: device key, source, mode, backup,
    // passphrase, board, architecture. This request leaves out the passphrase, the next one the
    // board and architecture, so both tables of optional members are seen set and unset.
    FlashRequest release{"/dev/ttyUSB0", source::Release{"v2.5.0"}, FlashMode::update, true, std::nullopt, "tbeam",
                         "esp32"};
    FlashRequest file{"bluetooth", source::File{"/tmp/fw.uf2"}, FlashMode::full, false, "pass", std::nullopt,
                      std::nullopt};
    struct Case {
        const char* name;
        const char* text;
        // When set, decoding must succeed and give an equal request; when empty, it must fail with
        // the text in error.
        std::optional<FlashRequest> request;
        const char* error;
    };
    // In the object form an unknown member such as extra is ignored and an absent optional one
    // reads as unset. The array form goes by position and needs all seven elements, with null for
    // the unset ones: four elements fail even though the three left out are optional. A mode may
    // be a plain string or an object with that one key, but an object with two keys names no
    // single mode and is refused.
    const Case cases[] = {
        {"object", R"({"deviceKey":"/dev/ttyUSB0","source":{"kind":"release","version":"v2.5.0"},"mode":"update",
            "backup":true,"board":"tbeam","architecture":"esp32","extra":1})",
         release, nullptr},
        {"array of seven", R"(["bluetooth",{"kind":"file","path":"/tmp/fw.uf2"},"full",false,"pass",null,null])", file,
         nullptr},
        {"mode as a one-key object",
         R"({"deviceKey":"bluetooth","source":{"kind":"file","path":"/tmp/fw.uf2"},"mode":{"full":null},
            "backup":false,"backupPassphrase":"pass"})",
         file, nullptr},
        {"no device", R"({"source":{"kind":"file","path":"x"},"mode":"full","backup":false})", std::nullopt,
         "missing field `deviceKey`"},
        {"no kind", R"({"deviceKey":"k","source":{"path":"x"},"mode":"full","backup":false})", std::nullopt,
         "missing field `kind`"},
        {"release without version", R"({"deviceKey":"k","source":{"kind":"release"},"mode":"full","backup":false})",
         std::nullopt, "missing field `version`"},
        {"file without path", R"({"deviceKey":"k","source":{"kind":"file"},"mode":"full","backup":false})",
         std::nullopt, "missing field `path`"},
        {"another kind", R"({"deviceKey":"k","source":{"kind":"url","path":"x"},"mode":"full","backup":false})",
         std::nullopt, "unknown variant `url`, expected `release` or `file`"},
        {"another mode", R"({"deviceKey":"k","source":{"kind":"file","path":"x"},"mode":"erase","backup":false})",
         std::nullopt, "unknown variant `erase`, expected `update` or `full`"},
        {"mode object of two keys",
         R"({"deviceKey":"k","source":{"kind":"file","path":"x"},"mode":{"full":null,"update":null},"backup":false})",
         std::nullopt, "invalid type: map, expected enum FlashMode"},
        {"backup missing", R"({"deviceKey":"k","source":{"kind":"file","path":"x"},"mode":"full"})", std::nullopt,
         "missing field `backup`"},
        {"backup mistyped", R"({"deviceKey":"k","source":{"kind":"file","path":"x"},"mode":"full","backup":"yes"})",
         std::nullopt, "invalid type: string \"yes\", expected a boolean"},
        {"board mistyped",
         R"({"deviceKey":"k","source":{"kind":"file","path":"x"},"mode":"full","backup":false,"board":7})",
         std::nullopt, "invalid type: integer `7`, expected a string"},
        {"short array", R"(["k",{"kind":"file","path":"x"},"full",false])", std::nullopt,
         "invalid length 4, expected struct FlashRequest with 7 elements"},
        {"not an object", R"("flash it")", std::nullopt,
         "invalid type: string \"flash it\", expected struct FlashRequest"},
    };
    for (const auto& c : cases) {
        // json::parse throws on malformed text, so the rows must be well-formed JSON; the errors
        // compared below come from read_flash_request.
        auto got = read_flash_request(json::parse(c.text));
        if (c.request) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(*got, *c.request) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), c.error) << c.name;
        }
    }
}

TEST(FlashProgress, IsWrittenAsExactText) {
    // JSON has no way to write NaN, so a percent of NaN must come out as null, just like an absent
    // one.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        FlashProgress progress;
        const char* text;
    };
    // Percent is written with the shortest digits that identify the float: 100/3 gives 33.333332,
    // where widening to double first would give 33.33333206176758. A whole number loses its
    // fraction, so 100.0f becomes 100. Instructions are written only for the manual stage; the
    // bootloader row supplies one and still expects null.
    const Case cases[] = {
        {{FlashStage::prepare, "Downloading firmware", 37.5f, std::nullopt},
         R"({"stage":"prepare","message":"Downloading firmware","percent":37.5,"instructions":null})"},
        {{FlashStage::backup, "Backing up", std::nullopt, std::nullopt},
         R"({"stage":"backup","message":"Backing up","percent":null,"instructions":null})"},
        {{FlashStage::write, "Writing \"x\"", nan, std::nullopt},
         R"({"stage":"write","message":"Writing \"x\"","percent":null,"instructions":null})"},
        {{FlashStage::prepare, "Downloading", 100.0f / 3.0f, std::nullopt},
         R"({"stage":"prepare","message":"Downloading","percent":33.333332,"instructions":null})"},
        {{FlashStage::manual, "Press the buttons", std::nullopt, std::vector<std::string>{"Hold BOOT", "Press RESET"}},
         R"({"stage":"manual","message":"Press the buttons","percent":null,"instructions":["Hold BOOT","Press RESET"]})"},
        {{FlashStage::bootloader, "Entering", std::nullopt, std::vector<std::string>{"only with manual"}},
         R"({"stage":"bootloader","message":"Entering","percent":null,"instructions":null})"},
        {{FlashStage::done, "Done", 100.0f, std::nullopt},
         R"({"stage":"done","message":"Done","percent":100,"instructions":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(page::flash_progress_text(c.progress), c.text);

    // An absent version is written as null and not left out, so the page finds all three members.
    EXPECT_EQ(page::flash_outcome_text({"/b/1.yaml", std::nullopt, "Settings kept"}),
              R"({"backupPath":"/b/1.yaml","verifiedVersion":null,"note":"Settings kept"})");
}

TEST(FlashProgress, ReportsAreLoggedAndEmittedWithoutInstructions) {
    testing::Harness h;
    // The call takes no instructions, so the recorded report must have none. The log line carries
    // the stage and the message but not the percent.
    report_progress(h.context.progress, FlashStage::write, "Writing firmware", 12.5f);
    ASSERT_EQ(h.progress().size(), 1u);
    EXPECT_EQ(h.progress()[0], (FlashProgress{FlashStage::write, "Writing firmware", 12.5f, std::nullopt}));
    EXPECT_EQ(h.log_count("[flash:write] Writing firmware"), 1);

    // A publisher that fails does not stop the caller.
    ProgressPublisher broken = [](const FlashProgress&) { throw std::runtime_error("no window"); };
    // No assertion is needed: an exception that escaped report_progress would fail the test by
    // itself.
    report_progress(broken, FlashStage::reboot, "Restarting");
}

}  // namespace
}  // namespace zorvi::firmware
