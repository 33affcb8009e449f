// The glyph ranges in ui/public/map/glyphs, read back with libprotobuf: every file is a well-formed
// range of its own font, and the distance fields have the shapes of the letters they stand for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "glyphs.pb.h"

namespace {

namespace fs = std::filesystem;
using zorvi::map_glyphs_pb::Glyph;
using zorvi::map_glyphs_pb::Glyphs;

const char* const fonts[] = {"Noto Sans Regular", "Noto Sans Medium", "Noto Sans Italic"};
const char* const ranges[] = {"0-255", "256-511", "512-767", "7680-7935", "8192-8447"};
constexpr int border = 3;
constexpr int edge = 192;  // the renderer's outline sits at 0.75 of full

Glyphs load(const std::string& font, const std::string& range) {
    std::ifstream in(fs::path(ZORVI_GLYPHS_DIR) / font / (range + ".pbf"), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    Glyphs g;
    EXPECT_FALSE(bytes.empty()) << font << "/" << range;
    EXPECT_TRUE(g.ParseFromString(bytes)) << font << "/" << range << " is not a glyph range";
    return g;
}

const Glyph* find(const Glyphs& g, unsigned id) {
    if (g.stacks_size() != 1) return nullptr;
    for (const Glyph& glyph : g.stacks(0).glyphs())
        if (glyph.id() == id) return &glyph;
    return nullptr;
}

// A distance byte of the glyph's box, (0, 0) being the top left of the glyph itself.
int at(const Glyph& g, int x, int y) {
    int w = static_cast<int>(g.width()) + 2 * border;
    return static_cast<unsigned char>(g.bitmap()[static_cast<std::size_t>((y + border) * w + x + border)]);
}

int inside_pixels(const Glyph& g, int from_row, int to_row) {
    int n = 0;
    for (int y = from_row; y < to_row; ++y)
        for (int x = -border; x < static_cast<int>(g.width()) + border; ++x) n += at(g, x, y) >= edge;
    return n;
}

double inside_centre_x(const Glyph& g, int from_row, int to_row) {
    double sum = 0;
    int n = 0;
    for (int y = from_row; y < to_row; ++y)
        for (int x = 0; x < static_cast<int>(g.width()); ++x)
            if (at(g, x, y) >= edge) sum += x, ++n;
    return n ? sum / n : -1;
}

TEST(MapGlyphs, EveryFileIsOneWellFormedRangeOfItsFont) {
    for (const char* font : fonts) {
        for (const char* range : ranges) {
            SCOPED_TRACE(std::string(font) + "/" + range);
            Glyphs g = load(font, range);
            ASSERT_EQ(g.stacks_size(), 1);
            EXPECT_EQ(g.stacks(0).name(), font);
            EXPECT_EQ(g.stacks(0).range(), range);
            unsigned first = std::stoul(range), last = first + 255;
            EXPECT_GT(g.stacks(0).glyphs_size(), 40);
            unsigned previous = 0;
            bool any = false;
            for (const Glyph& glyph : g.stacks(0).glyphs()) {
                EXPECT_TRUE(glyph.id() >= first && glyph.id() <= last) << glyph.id();
                EXPECT_TRUE(!any || glyph.id() > previous) << "U+" << std::hex << glyph.id() << " out of order";
                previous = glyph.id();
                any = true;
                if (glyph.width() == 0 || glyph.height() == 0) {
                    EXPECT_FALSE(glyph.has_bitmap()) << glyph.id();
                    continue;
                }
                EXPECT_EQ(glyph.bitmap().size(), (glyph.width() + 6) * (glyph.height() + 6)) << glyph.id();
                EXPECT_LE(glyph.width(), 48u) << glyph.id();
                EXPECT_LE(glyph.height(), 48u) << glyph.id();
                // Three pixels out from the box no part of the letter is near.
                EXPECT_LT(at(glyph, -border, -border), edge) << glyph.id();
            }
        }
    }
}

TEST(MapGlyphs, LabelsFindTheCharactersTheyUse) {
    for (const char* font : fonts) {
        SCOPED_TRACE(font);
        Glyphs latin = load(font, "0-255");
        for (unsigned c = 0x20; c <= 0xff; ++c) {
            if (c == 0x7f) c = 0xa0;
            EXPECT_NE(find(latin, c), nullptr) << "U+" << std::hex << c;
        }
        Glyphs extended = load(font, "256-511");
        Glyphs punctuation = load(font, "8192-8447");
        EXPECT_NE(find(extended, 0x141), nullptr) << "ł";
        for (unsigned c : {0x2013u, 0x2019u, 0x201cu, 0x20acu}) EXPECT_NE(find(punctuation, c), nullptr) << c;
        const Glyph* space = find(latin, ' ');
        ASSERT_NE(space, nullptr);
        EXPECT_EQ(space->width(), 0u);
        EXPECT_TRUE(space->advance() >= 5 && space->advance() <= 7) << space->advance();
    }
}

TEST(MapGlyphs, DistanceFieldsHaveTheLettersShapes) {
    Glyphs regular = load("Noto Sans Regular", "0-255");
    Glyphs medium = load("Noto Sans Medium", "0-255");
    Glyphs italic = load("Noto Sans Italic", "0-255");
    const Glyph* i = find(regular, 'I');
    const Glyph* o = find(regular, 'o');
    const Glyph* x = find(regular, 'x');
    ASSERT_TRUE(i && o && x);

    // A capital stands about 17 px tall at 24 px, its top some 8 px below the line the renderer
    // measures from; a lower-case letter starts lower.
    EXPECT_TRUE(i->height() >= 16 && i->height() <= 19) << i->height();
    EXPECT_TRUE(i->top() >= -11 && i->top() <= -6) << i->top();
    EXPECT_LT(x->top(), i->top() - 3);
    EXPECT_TRUE(i->advance() >= 6 && i->advance() <= 9) << i->advance();

    // The stem of I is inside from top to bottom; the column three pixels to its side is outside.
    int mid = static_cast<int>(i->width()) / 2;
    for (int y = 1; y + 1 < static_cast<int>(i->height()); ++y) {
        EXPECT_GE(at(*i, mid, y), edge) << "row " << y;
        EXPECT_LT(at(*i, -border, y), 128) << "row " << y;
    }
    // O has a hole in its middle and a stroke on either side of it.
    int ow = static_cast<int>(o->width()), oh = static_cast<int>(o->height());
    EXPECT_LT(at(*o, ow / 2, oh / 2), edge);
    EXPECT_GE(at(*o, 0, oh / 2), 160);
    EXPECT_GE(at(*o, ow - 1, oh / 2), 160);

    // Medium strokes are wider than Regular's; Italic leans to the right.
    const Glyph* medium_i = find(medium, 'I');
    const Glyph* italic_l = find(italic, 'l');
    ASSERT_TRUE(medium_i && italic_l);
    EXPECT_GT(inside_pixels(*medium_i, 0, static_cast<int>(medium_i->height())),
              inside_pixels(*i, 0, static_cast<int>(i->height())));
    int lh = static_cast<int>(italic_l->height());
    EXPECT_GT(inside_centre_x(*italic_l, 0, lh / 3), inside_centre_x(*italic_l, lh - lh / 3, lh) + 2);
}

}  // namespace
