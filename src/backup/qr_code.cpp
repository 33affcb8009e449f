/*
 * Turns text into a QR symbol and a symbol into an SVG string. encode_qr tries the three version
 * ranges from small to large, takes the cheapest split from optimal_segments for each, and leaves
 * the choice of version within the range to the library. qr_code_svg then draws the dark modules
 * as one path. qr_to_svg chains the two and hands on the error of the first.
 */
#include "backup/qr_code.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>

namespace zorvi::backup {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

// The enumerators index char_cost, header, cost and from, so their order must match char_cost and
// mode_count must stay last.
enum Mode : int { numeric, alphanumeric, byte, mode_count };

// Lower-case letters are absent, so each of them can only be carried in byte mode.
constexpr std::string_view alnum_chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

bool fits(Mode m, unsigned char c) {
    switch (m) {
    case numeric: return c >= '0' && c <= '9';
    case alphanumeric: return alnum_chars.find(static_cast<char>(c)) != std::string_view::npos;
    default: return true;
    }
}

// Bits per character, times 6 so that 10 bits per 3 digits and 11 per 2 characters stay whole.
constexpr int char_cost[mode_count] = {20, 33, 48};

const QrSegment::Mode& segment_mode(Mode m) {
    switch (m) {
    case numeric: return QrSegment::Mode::NUMERIC;
    case alphanumeric: return QrSegment::Mode::ALPHANUMERIC;
    default: return QrSegment::Mode::BYTE;
    }
}

// A segment ends on a whole bit.
constexpr long round_up(long cost) { return (cost + 5) / 6 * 6; }

QrSegment make_segment(Mode m, const std::string& run) {
    switch (m) {
    case numeric: return QrSegment::makeNumeric(run.c_str());
    case alphanumeric: return QrSegment::makeAlphanumeric(run.c_str());
    default: return QrSegment::makeBytes(std::vector<std::uint8_t>(run.begin(), run.end()));
    }
}

}  // namespace

std::vector<QrSegment> optimal_segments(const std::string& bytes, int version) {
    std::vector<QrSegment> out;
    if (bytes.empty()) return out;
    // The quarter leaves headroom: the final comparison passes unreachable costs through round_up,
    // which adds 5 and would overflow at the full maximum.
    constexpr long unreachable = std::numeric_limits<long>::max() / 4;
    long header[mode_count];
    // A header is the 4-bit mode indicator plus the character count, scaled by 6 like char_cost.
    // For version 1 a numeric header is (4 + 10) * 6 = 84.
    for (int m = 0; m < mode_count; ++m) header[m] = (4 + segment_mode(Mode(m)).numCharCountBits(version)) * 6L;

    // cost[m]: fewest bits (x6) for the text so far with its last character in mode m; from[i][m]
    // the mode of character i - 1 on that best road.
    const std::size_t n = bytes.size();
    std::vector<std::array<std::int8_t, mode_count>> from(n);
    std::array<long, mode_count> cost{};
    for (int m = 0; m < mode_count; ++m) cost[m] = fits(Mode(m), bytes[0]) ? header[m] + char_cost[m] : unreachable;
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::array<long, mode_count> next{};
        for (int m = 0; m < mode_count; ++m) {
            next[m] = unreachable;
            from[i][m] = -1;
            if (!fits(Mode(m), c)) continue;
            for (int k = 0; k < mode_count; ++k) {
                if (cost[k] >= unreachable) continue;
                // Staying in a mode costs nothing extra; a switch closes the old segment on a
                // whole bit and pays for a new header. One digit at version 1 costs 84 + 20 = 104,
                // which closes at 108, or 18 bits.
                const long via = k == m ? cost[k] : round_up(cost[k]) + header[m];
                if (via + char_cost[m] < next[m]) {
                    next[m] = via + char_cost[m];
                    from[i][m] = static_cast<std::int8_t>(k);
                }
            }
        }
        // Replaced only after all modes are done, because each entry of next reads every entry of
        // the previous cost.
        cost = next;
    }
    int mode = 0;
    // Byte mode accepts any character, so at least one end mode is reachable. A tie stays with the
    // lower mode.
    for (int m = 1; m < mode_count; ++m)
        if (round_up(cost[m]) < round_up(cost[mode])) mode = m;

    std::vector<Mode> modes(n);
    // Walks back from the last character. Row 0 of from holds no predecessor, hence the guard.
    for (std::size_t i = n; i-- > 0;) {
        modes[i] = Mode(mode);
        if (i > 0) mode = from[i][mode];
    }
    std::size_t start = 0;
    // The test for i == n closes the last run and also keeps modes[n] from being read.
    for (std::size_t i = 1; i <= n; ++i)
        if (i == n || modes[i] != modes[start]) {
            out.push_back(make_segment(modes[start], bytes.substr(start, i - start)));
            start = i;
        }
    return out;
}

Result<QrCode> encode_qr(const std::string& text) {
    // The character-count widths change at versions 10 and 27; each range has its own best split.
    constexpr std::array<std::array<int, 2>, 3> ranges = {{{1, 9}, {10, 26}, {27, 40}}};
    for (const auto& [lo, hi] : ranges) {
        try {
            // The split made for lo holds up to hi. When even hi is too small the library throws,
            // and the loop goes on to the next range.
            return QrCode::encodeSegments(optimal_segments(text, lo), QrCode::Ecc::MEDIUM, lo, hi, -1, false);
        } catch (const qrcodegen::data_too_long&) {
        }
    }
    return fail(qr_data_too_long);
}

std::string qr_code_svg(const QrCode& qr) {
    constexpr int quiet = 4;
    const int modules = qr.getSize() + 2 * quiet;
    // Rounds up so that the image is at least 240 pixels wide. Version 1 has 21 modules, 29 with
    // the quiet zone, which gives 9 pixels each and a side of 261.
    const int u = std::max(1, (240 + modules - 1) / modules);
    const int side = u * modules;
    std::string svg = fmt::format(
        "<?xml version=\"1.0\" standalone=\"yes\"?>"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} "
        "{0}\" "
        "shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
        "<path fill=\"#000000\" d=\"",
        side);
    for (int y = 0; y < qr.getSize(); ++y)
        for (int x = 0; x < qr.getSize(); ++x)
            if (qr.getModule(x, y)) {
                const int px = (x + quiet) * u;
                const int py = (y + quiet) * u;
                // Goes right and down by relative steps, then back to the left and top edges by
                // absolute ones, which closes the square.
                fmt::format_to(std::back_inserter(svg), "M{} {}h{}v{}H{}V{}", px, py, u, u, px, py);
            }
    svg += "\"/></svg>";
    return svg;
}

Result<std::string> qr_to_svg(const std::string& text) {
    auto qr = encode_qr(text);
    if (!qr) return fail(qr.error());
    return qr_code_svg(*qr);
}

}  // namespace zorvi::backup
