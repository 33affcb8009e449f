// Draws the map labels' glyph ranges: signed-distance-field bitmaps of Noto Sans at 24 px, made by
// FreeType's "sdf" renderer and written in the glyph range protobuf format the map renderer reads.
//
// Usage: map-glyphs FONT_DIR LICENCE_FILE OUT_DIR
//   FONT_DIR      the folder holding NotoSans-Regular.ttf, NotoSans-Medium.ttf and NotoSans-Italic.ttf
//   LICENCE_FILE  Debian's copyright file of the fonts, whose OFL-1.1 paragraph becomes OFL.txt
//   OUT_DIR       receives "<font name>/<first>-<last>.pbf" for each font and range, and OFL.txt
//
// The output depends only on the font files and FreeType's version, so a second run over the same
// fonts writes the same bytes.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include FT_OUTLINE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Font {
    const char* name;  // the font stack's name in the map style
    const char* file;
};

constexpr Font fonts[] = {
    {"Noto Sans Regular", "NotoSans-Regular.ttf"},
    {"Noto Sans Medium", "NotoSans-Medium.ttf"},
    {"Noto Sans Italic", "NotoSans-Italic.ttf"},
};

// Basic Latin and Latin-1; Latin Extended-A and B; IPA, spacing modifiers and combining marks;
// Latin Extended Additional; General Punctuation, currency and letter-like symbols.
constexpr unsigned ranges[] = {0, 256, 512, 7680, 8192};

// The renderer's conventions: glyphs drawn at 24 px, a 3 px border around each bitmap, and byte
// values falling 255/8 per pixel of distance with the outline itself at 0.75 of full.
constexpr int em_px = 24;
constexpr int border = 3;
constexpr double edge = 191.25;
constexpr double per_px = 255.0 / 8.0;
// FreeType's distances reach this far on each side of the outline; it must cover the 3 px border
// outside and the 6 px inside the renderer's values can tell apart.
constexpr int spread = 8;

struct Failure {
    std::string sentence;
};

class Proto {
public:
    void varint(std::uint32_t field, std::uint64_t v) {
        key(field, 0);
        raw_varint(v);
    }
    void sint(std::uint32_t field, std::int64_t v) {
        varint(field, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
    }
    void bytes(std::uint32_t field, std::string_view v) {
        key(field, 2);
        raw_varint(v.size());
        out_.append(v);
    }
    const std::string& data() const { return out_; }

private:
    void key(std::uint32_t field, unsigned wire) { raw_varint((std::uint64_t{field} << 3) | wire); }
    void raw_varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    std::string out_;
};

struct Glyph {
    std::uint32_t id = 0;
    std::string bitmap;  // (width + 6) × (height + 6) bytes, rows top to bottom
    std::uint32_t width = 0, height = 0, advance = 0;
    std::int32_t left = 0, top = 0;
};

std::uint8_t renderer_value(std::uint8_t freetype_value) {
    // FreeType packs the distance inside the outline as 128 + 128 × distance / spread.
    double inside_px = (freetype_value - 128.0) / 128.0 * spread;
    return static_cast<std::uint8_t>(std::clamp(std::lround(edge + per_px * inside_px), 0L, 255L));
}

std::optional<Failure> draw(FT_Face face, FT_ULong code, FT_UInt index, int ascender, Glyph& g) {
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP))
        return Failure{fmt::format("FreeType could not load the glyph of U+{:04X}", code)};
    FT_GlyphSlot slot = face->glyph;
    g.id = static_cast<std::uint32_t>(code);
    g.advance = static_cast<std::uint32_t>((slot->metrics.horiAdvance + 32) >> 6);
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) return std::nullopt;
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_SDF))
        return Failure{fmt::format("FreeType could not draw the distance field of U+{:04X}", code)};
    const FT_Bitmap& bm = slot->bitmap;
    int w = static_cast<int>(bm.width) - 2 * spread, h = static_cast<int>(bm.rows) - 2 * spread;
    if (w <= 0 || h <= 0) return std::nullopt;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY)
        return Failure{fmt::format("FreeType drew U+{:04X} in an unexpected pixel mode", code)};
    g.width = static_cast<std::uint32_t>(w);
    g.height = static_cast<std::uint32_t>(h);
    g.left = slot->bitmap_left + spread;
    // The renderer measures `top` from a line one ascender above the baseline.
    g.top = slot->bitmap_top - spread - ascender;
    const int skip = spread - border;
    g.bitmap.reserve(static_cast<std::size_t>((w + 2 * border) * (h + 2 * border)));
    for (int y = skip; y < skip + h + 2 * border; ++y) {
        const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
        for (int x = skip; x < skip + w + 2 * border; ++x) g.bitmap.push_back(static_cast<char>(renderer_value(row[x])));
    }
    return std::nullopt;
}

std::string encode_range(const std::string& name, unsigned first, const std::vector<Glyph>& glyphs) {
    Proto stack;
    stack.bytes(1, name);
    stack.bytes(2, fmt::format("{}-{}", first, first + 255));
    for (const Glyph& g : glyphs) {
        Proto p;
        p.varint(1, g.id);
        if (!g.bitmap.empty()) p.bytes(2, g.bitmap);
        p.varint(3, g.width);
        p.varint(4, g.height);
        p.sint(5, g.left);
        p.sint(6, g.top);
        p.varint(7, g.advance);
        stack.bytes(3, p.data());
    }
    Proto file;
    file.bytes(1, stack.data());
    return file.data();
}

std::optional<Failure> write_file(const fs::path& path, std::string_view data) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (ec || !out) return Failure{fmt::format("Could not write {}", path.string())};
    return std::nullopt;
}

// The font's own copyright notice (name 0) in the Windows Unicode record, which is UTF-16BE.
std::string copyright_notice(FT_Face face) {
    for (FT_UInt i = 0, n = FT_Get_Sfnt_Name_Count(face); i < n; ++i) {
        FT_SfntName name;
        if (FT_Get_Sfnt_Name(face, i, &name) || name.name_id != TT_NAME_ID_COPYRIGHT ||
            name.platform_id != TT_PLATFORM_MICROSOFT)
            continue;
        std::string text;
        for (FT_UInt j = 0; j + 1 < name.string_len; j += 2) {
            unsigned c = (name.string[j] << 8) | name.string[j + 1];
            if (c < 0x80) text.push_back(static_cast<char>(c));
        }
        return text;
    }
    return {};
}

// Debian's machine-readable copyright file keeps each licence as a paragraph whose lines start with
// a space and whose blank lines are a lone " .".
std::optional<std::string> ofl_from_copyright(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line, text;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside) {
            inside = line == "License: OFL-1.1" && in.peek() == ' ';
            continue;
        }
        if (line.empty() || line[0] != ' ') break;
        text += line == " ." ? "\n" : line.substr(1) + "\n";
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<Failure> run(const fs::path& font_dir, const fs::path& licence, const fs::path& out_dir) {
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) return Failure{"FreeType did not start"};
    struct Done {
        FT_Library lib;
        ~Done() { FT_Done_FreeType(lib); }
    } done{lib};
    FT_Int sdf_spread = spread;
    if (FT_Property_Set(lib, "sdf", "spread", &sdf_spread))
        return Failure{"This FreeType has no \"sdf\" renderer (FreeType 2.11 or later has one)"};

    std::vector<std::string> notices;
    for (const Font& font : fonts) {
        fs::path file = font_dir / font.file;
        FT_Face face;
        if (FT_New_Face(lib, file.c_str(), 0, &face))
            return Failure{fmt::format("Could not open the font {} (Debian's fonts-noto-core and fonts-noto-extra "
                                       "hold it)",
                                       file.string())};
        struct Closed {
            FT_Face face;
            ~Closed() { FT_Done_Face(face); }
        } closed{face};
        if (FT_Set_Pixel_Sizes(face, 0, em_px)) return Failure{fmt::format("Could not size the font {}", file.string())};
        int ascender = static_cast<int>(std::lround(double(face->ascender) * em_px / face->units_per_EM));
        if (std::string n = copyright_notice(face); !n.empty() && std::ranges::find(notices, n) == notices.end())
            notices.push_back(n);
        for (unsigned first : ranges) {
            std::vector<Glyph> glyphs;
            for (FT_ULong code = first; code <= first + 255; ++code) {
                FT_UInt index = FT_Get_Char_Index(face, code);
                if (index == 0) continue;
                Glyph g;
                if (auto f = draw(face, code, index, ascender, g)) {
                    f->sentence += fmt::format(" in {}", file.string());
                    return f;
                }
                glyphs.push_back(std::move(g));
            }
            fs::path target = out_dir / font.name / fmt::format("{}-{}.pbf", first, first + 255);
            if (auto f = write_file(target, encode_range(font.name, first, glyphs))) return f;
        }
    }

    auto ofl = ofl_from_copyright(licence);
    if (!ofl) return Failure{fmt::format("{} holds no OFL-1.1 licence text", licence.string())};
    std::string text;
    for (const std::string& n : notices) text += n + "\n";
    text += "\nThe Noto Sans fonts, from which the glyphs in this folder are drawn, are licensed under the SIL "
            "Open Font License, Version 1.1, which follows.\n\n";
    text += *ofl;
    return write_file(out_dir / "OFL.txt", text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: map-glyphs FONT_DIR LICENCE_FILE OUT_DIR\n", stderr);
        return 2;
    }
    if (auto f = run(argv[1], argv[2], argv[3])) {
        std::fprintf(stderr, "map-glyphs: %s\n", f->sentence.c_str());
        return 1;
    }
    return 0;
}
