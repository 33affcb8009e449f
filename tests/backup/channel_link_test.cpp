/*
 * Checks both directions of the channel link: parse_channel_link on links in the shapes other
 * programs produce, and channel_set_url on which channels it writes and in what order. Most
 * results are checked by a round trip, in which a set is encoded, parsed again and compared. As a
 * round trip alone would hide an error shared by encoder and parser, the last test also passes the
 * bytes through libprotobuf and Python's base64 module.
 */
#include <gtest/gtest.h>

#include "meshtastic/apponly.pb.h"

#include "backup/channel_link.hpp"
#include "backup/tools.hpp"
#include "meshtastic/json/base64.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace zorvi::backup {
namespace {

using meshtastic::Channel;
using meshtastic::ChannelSettings;

ChannelSettings named(const char* name, std::vector<std::uint8_t> psk = {}) {
    ChannelSettings s;
    s.name = name;
    s.psk = std::move(psk);
    return s;
}

// Gives only the part after the "#", so the rows can put it behind different prefixes or none at
// all.
std::string encoded_set(const meshtastic::ChannelSet& set) {
    const auto bytes = meshtastic::channel_set_encode(set);
    return base64url_encode(bytes);
}

std::vector<std::string> names_of(const ParsedChannelLink& link) {
    std::vector<std::string> out;
    for (const auto& s : link.channels) out.push_back(s.name);
    return out;
}

TEST(ParseChannelLink, ReadsLinksAsOtherAppsWriteThem) {
    // A set whose standard base64 uses "+" and "/" and needs one "=".
    meshtastic::ChannelSet wide;
    // Three bytes 0xFB split into the six-bit values 62, 63, 47 and 59, which is "+/v7" in the
    // standard alphabet and "-_v7" in the URL-safe one, so this key tells the two apart.
    wide.settings.push_back(named("F", std::vector<std::uint8_t>(16, 0xFB)));
    const auto wide_bytes = meshtastic::channel_set_encode(wide);
    const std::string standard = meshtastic::json::base64(wide_bytes);
    // Guards the premise of the rows built from this text. One "=" means the byte count leaves 2
    // when divided by 3; with no padding at all, the row that cuts off the last character would
    // cut data instead.
    ASSERT_TRUE(standard.find_first_of("+/") != std::string::npos && standard.ends_with("=") &&
                !standard.ends_with("=="));

    meshtastic::ChannelSet one;
    one.settings.push_back(named("Home"));
    one.lora_config.emplace().region = 3;
    const std::string url = encoded_set(one);
    meshtastic::ChannelSet only_lora;
    only_lora.lora_config.emplace().region = 3;

    // Rows that expect an error leave out the last two fields, which the loop doesn't reach for
    // them.
    struct Row {
        const char* name;
        std::string text;
        const char* error;  // empty: parses
        std::vector<std::string> channels = {};
        bool add = false;
    };
    const std::string site = "https://meshtastic.org/e/#";
    // Padding may be missing or present with the URL-safe alphabet, but the standard alphabet
    // needs it. The two kinds of bad input have different errors: "*" fails as base64, while 0A 05
    // 01 decodes and then fails as a message, because field 1 announces 5 bytes and only one
    // follows. An empty encoded part is a valid empty set, so it is refused for having no
    // channels. The no-break space in one row is two bytes in UTF-8 and is trimmed like the ASCII
    // blanks.
    const Row rows[] = {
        {"the usual link", site + url, "", {"Home"}},
        {"URL-safe with trailing padding", site + url + "==", "", {"Home"}},
        {"standard alphabet with its padding", site + standard, "", {"F"}},
        {"standard alphabet without its padding", site + standard.substr(0, standard.size() - 1),
         "That doesn't look like a Meshtastic channel link"},
        {"no #, only the encoded part", url, "", {"Home"}},
        {"two #, the last one counts", "https://x/#nonsense!#" + url, "", {"Home"}},
        {"?add=true sets the flag", "https://meshtastic.org/e/?add=true#" + url, "", {"Home"}, true},
        {"blanks and line breaks around", " \n\t" + site + url + " \r\n", "", {"Home"}},
        {"blanks around the encoded part", "https://x/# " + url + "\u00a0", "", {"Home"}},
        {"characters of no alphabet", site + "Cg*A", "That doesn't look like a Meshtastic channel link"},
        {"bytes that are no ChannelSet", site + base64url_encode(std::vector<std::uint8_t>{0x0A, 0x05, 0x01}),
         "The channel link is damaged"},
        {"a set with only LoRa settings", site + encoded_set(only_lora), "The channel link has no channels in it"},
        {"nothing after #", site, "The channel link has no channels in it"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse_channel_link(row.text);
        // Tests the first character, which is the terminating zero when the row expects a parsed
        // link.
        if (*row.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), row.error);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(names_of(*parsed), row.channels);
        EXPECT_EQ(parsed->add, row.add);
    }
    // The rows compare names only. Comparing the whole settings here also covers the key, where a
    // mix-up of the two alphabets would show.
    auto wide_parsed = parse_channel_link(site + standard);
    ASSERT_TRUE(wide_parsed);
    EXPECT_EQ(wide_parsed->channels, wide.settings);
    EXPECT_FALSE(wide_parsed->lora);
}

TEST(ChannelSetUrl, OrdersByIndexAndKeepsThePrimaryAndSecondaries) {
    // The vector's order differs from the channel indexes on purpose: it holds 2, 0, 1, 3 and the
    // link must give 0, 1, 2. Index 3 has settings and a name but is disabled, so it must not
    // appear.
    std::vector<Channel> channels(4);
    channels[0] = {2, named("two"), Channel::Role::SECONDARY};
    channels[1] = {0, named("zero"), Channel::Role::PRIMARY};
    channels[2] = {1, named("one"), Channel::Role::SECONDARY};
    channels[3] = {3, named("off"), Channel::Role::DISABLED};
    meshtastic::Config::LoRaConfig lora;
    lora.region = 3;
    lora.hop_limit = 5;

    const auto all = channel_set_url(channels, lora, true);
    EXPECT_TRUE(all.starts_with("https://meshtastic.org/e/#")) << all;
    EXPECT_EQ(all.find('='), std::string::npos);
    auto parsed = parse_channel_link(all);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(names_of(*parsed), (std::vector<std::string>{"zero", "one", "two"}));
    EXPECT_EQ(parsed->lora, lora);

    // With false as the last argument only the primary channel is written, and without LoRa
    // settings the parsed link has none either.
    auto primary = parse_channel_link(channel_set_url(channels, std::nullopt, false));
    ASSERT_TRUE(primary);
    EXPECT_EQ(names_of(*primary), std::vector<std::string>{"zero"});
    EXPECT_FALSE(primary->lora);

    // A primary channel without settings is an empty entry: field 1, length 0.
    const std::vector<Channel> bare = {{0, std::nullopt, Channel::Role::PRIMARY}};
    // 0x0A is field 1 with wire type 2, as 1 * 8 + 2 = 10. The entry is kept although it's empty,
    // so the primary channel still holds its place in the set.
    EXPECT_EQ(channel_set_url(bare, std::nullopt, true),
              "https://meshtastic.org/e/#" + base64url_encode(std::vector<std::uint8_t>{0x0A, 0x00}));
}

// The settings travel in a full circle: our encoder, libprotobuf's parser and serializer, Python's
// base64, then our parser. What comes out must equal what went in.
TEST(ChannelSetUrl, LibprotobufAndPythonAgreeOnTheBytes) {
    std::vector<Channel> channels = {{0, named("Home", {1}), Channel::Role::PRIMARY},
                                     {1, named("Team", std::vector<std::uint8_t>(32, 0x5A)), Channel::Role::SECONDARY}};
    channels[1].settings->module_settings.emplace().position_precision = 13;
    channels[1].settings->uplink_enabled = true;
    meshtastic::Config::LoRaConfig lora;
    lora.region = 3;
    lora.modem_preset = 4;
    lora.tx_enabled = true;
    const auto url = channel_set_url(channels, lora, true);

    // libprotobuf reads our bytes to the same channels.
    const auto ours = base64url_decode(url.substr(url.find('#') + 1));
    ASSERT_TRUE(ours);
    ::meshtastic::ChannelSet theirs;
    ASSERT_TRUE(theirs.ParseFromArray(ours->data(), static_cast<int>(ours->size())));
    ASSERT_EQ(theirs.settings_size(), 2);
    EXPECT_EQ(theirs.settings(0).name(), "Home");
    EXPECT_EQ(theirs.settings(0).psk(), std::string(1, '\x01'));
    EXPECT_EQ(theirs.settings(1).psk(), std::string(32, '\x5A'));
    EXPECT_EQ(theirs.settings(1).module_settings().position_precision(), 13u);
    EXPECT_TRUE(theirs.settings(1).uplink_enabled());
    EXPECT_EQ(theirs.lora_config().region(), 3);
    EXPECT_EQ(theirs.lora_config().modem_preset(), 4);
    EXPECT_TRUE(theirs.lora_config().tx_enabled());

    // A link that libprotobuf and Python's base64url (which pads) made parses to the same.
    if (!testing::executable(testing::python)) ZORVI_MISSING(testing::python << " is not installed");
    test_support::TempDir dir;
    // The bytes go through a file, so no binary data has to pass through the shell command.
    testing::write_file(dir / "set.bin", theirs.SerializeAsString());
    auto text = testing::output_of(
        std::string(testing::python) +
        " -c \"import base64,sys; print(base64.urlsafe_b64encode(open(sys.argv[1],'rb').read()).decode())\" " +
        testing::quoted_path(dir / "set.bin"));
    ASSERT_TRUE(text);
    // Python's print ends its output with a line break, which the parser accepts around a link.
    auto parsed = parse_channel_link("https://meshtastic.org/e/#" + *text);
    ASSERT_TRUE(parsed) << parsed.error().message() << " for " << *text;
    std::vector<ChannelSettings> expected;
    for (const auto& ch : channels) expected.push_back(*ch.settings);
    EXPECT_EQ(parsed->channels, expected);
    EXPECT_EQ(parsed->lora, lora);
}

}  // namespace
}  // namespace zorvi::backup
