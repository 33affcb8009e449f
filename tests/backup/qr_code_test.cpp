#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "backup/channel_link.hpp"
#include "backup/qr_code.hpp"
#include "backup/tools.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::backup {
namespace {

std::string golden(const char* name) {
    std::ifstream in(std::string(ZORVI_BACKUP_GOLDEN) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The dark modules drawn by the path, read back from its "M x y" steps, without the quiet zone.
struct Drawn {
    int unit = 0;
    int width = 0;  // pixels
    std::vector<std::vector<bool>> dark;
};

Drawn read_svg(const std::string& svg) {
    Drawn d;
    std::smatch m;
    if (std::regex_search(svg, m, std::regex("width=\"(\\d+)\""))) d.width = std::stoi(m[1]);
    if (std::regex_search(svg, m, std::regex("h(\\d+)v"))) d.unit = std::stoi(m[1]);
    if (d.unit == 0) return d;
    const int modules = d.width / d.unit - 8;
    d.dark.assign(modules, std::vector<bool>(modules, false));
    const std::regex step("M(\\d+) (\\d+)h");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), step); it != std::sregex_iterator(); ++it) {
        const int x = std::stoi((*it)[1]) / d.unit - 4;
        const int y = std::stoi((*it)[2]) / d.unit - 4;
        d.dark[y][x] = true;
    }
    return d;
}

std::string channel_link(int channels) {
    std::vector<meshtastic::Channel> list;
    for (int i = 0; i < channels; ++i) {
        meshtastic::Channel ch{i, meshtastic::ChannelSettings{}, i == 0 ? 1 : 2};
        ch.settings->name = "Channel " + std::to_string(i);
        ch.settings->psk.assign(32, static_cast<std::uint8_t>(0x21 + 7 * i));
        list.push_back(ch);
    }
    meshtastic::Config::LoRaConfig lora;
    lora.region = 3;
    lora.use_preset = true;
    lora.hop_limit = 3;
    lora.tx_enabled = true;
    return channel_set_url(list, lora, true);
}

TEST(QrToSvg, AVersionOneCodeMatchesItsGoldenForm) {
    auto qr = encode_qr("Zorvi");
    ASSERT_TRUE(qr);
    EXPECT_EQ(qr->getVersion(), 1);
    EXPECT_EQ(qr->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
    auto svg = qr_to_svg("Zorvi");
    ASSERT_TRUE(svg);
    const auto drawn = read_svg(*svg);
    EXPECT_EQ(drawn.unit, 9);
    EXPECT_EQ(drawn.width, 261);
    EXPECT_NE(svg->find("height=\"261\" viewBox=\"0 0 261 261\""), std::string::npos);
    EXPECT_EQ(*svg, golden("qr_version1.svg"));
}

TEST(QrToSvg, TheFormatBitsSayLevelM) {
    for (const std::string& text : {std::string("Zorvi"), std::string(40, '7'), channel_link(8)}) {
        SCOPED_TRACE(text);
        auto svg = qr_to_svg(text);
        ASSERT_TRUE(svg);
        const auto d = read_svg(*svg);
        ASSERT_FALSE(d.dark.empty());
        // The first copy of the 15 format bits, beside the top-left finder, least significant
        // first: column 8 rows 0-5, 7, 8, then row 8 columns 7, 5 ... 0.
        const std::pair<int, int> places[15] = {{8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 7}, {8, 8},
                                                {7, 8}, {5, 8}, {4, 8}, {3, 8}, {2, 8}, {1, 8}, {0, 8}};
        unsigned bits = 0;
        for (int i = 0; i < 15; ++i)
            if (d.dark[places[i].second][places[i].first]) bits |= 1u << i;
        bits ^= 0x5412;
        EXPECT_EQ(bits >> 13, 0u) << "level bits " << (bits >> 13);  // M is 00
        // The BCH remainder of the five data bits matches the ten check bits.
        unsigned rem = bits >> 10;
        for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
        EXPECT_EQ(rem & 0x3FF, bits & 0x3FF);
        // The same bits also stand in their second copy (row 8 from the right, column 8 from below).
        const int n = static_cast<int>(d.dark.size());
        unsigned second = 0;
        for (int i = 0; i < 8; ++i)
            if (d.dark[8][n - 1 - i]) second |= 1u << i;
        for (int i = 8; i < 15; ++i)
            if (d.dark[n - 15 + i][8]) second |= 1u << i;
        EXPECT_EQ(second ^ 0x5412, bits);
    }
}

TEST(QrToSvg, TheSplitOfTheTextDecidesTheVersion) {
    struct Row {
        const char* name;
        std::string text;
        int version;
    };
    const Row rows[] = {
        // 4 + 10 + 134 bits fit version 2 (224 bits); as bytes, 332 bits would need version 3.
        {"40 digits, one numeric segment: version 2", std::string(40, '7'), 2},
        // Bytes for "abc" (36 bits) and numeric for the digits (248) fit version 3 (352); bytes
        // alone (596) would need version 5.
        {"3 letters and 70 digits, byte then numeric: version 3", "abc" + std::string(70, '1'), 3},
        // "HTTPS://X/" (4+9+55 bits) and 30 digits (4+10+100) fit version 2; bytes alone (332) need 3.
        {"capitals then digits, alphanumeric then numeric: version 2", "HTTPS://X/" + std::string(30, '4'), 2},
        {"an empty text: version 1", "", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto qr = encode_qr(row.text);
        ASSERT_TRUE(qr);
        EXPECT_EQ(qr->getVersion(), row.version);
        EXPECT_EQ(qr->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
    }
    // Level M holds 2331 bytes in version 40.
    EXPECT_TRUE(encode_qr(std::string(2331, 'x')));
    auto too_long = qr_to_svg(std::string(2332, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "data too long");
}

TEST(QrToSvg, AScannerReadsTheTextBack) {
    if (!testing::executable("/usr/bin/rsvg-convert") || !testing::executable("/usr/bin/zbarimg"))
        ZORVI_MISSING("rsvg-convert and zbarimg (librsvg2-bin, zbar-tools) are not installed");
    struct Row {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
        {"short", "Zorvi"},
        {"a typical link", channel_link(1)},
        {"an 8-channel link", channel_link(8)},
        {"non-ASCII", "Grüße aus Köln, 日本"},
    };
    test_support::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto svg = qr_to_svg(row.text);
        ASSERT_TRUE(svg);
        testing::write_file(dir / "code.svg", *svg);
        ASSERT_TRUE(testing::output_of("/usr/bin/rsvg-convert -o " + testing::quoted_path(dir / "code.png") + " " +
                                       testing::quoted_path(dir / "code.svg")));
        auto read =
            testing::output_of("/usr/bin/zbarimg --quiet --raw -Sbinary " + testing::quoted_path(dir / "code.png"));
        ASSERT_TRUE(read) << "zbarimg found no code";
        // With -Sbinary zbarimg gives the bytes as they stand, with no line break after them.
        EXPECT_EQ(*read, row.text);
    }
}

}  // namespace
}  // namespace zorvi::backup
