#pragma once

#include <string>
#include <vector>

#include <qrcodegen.hpp>

#include "util/error.hpp"

namespace zorvi::backup {

inline constexpr const char* qr_data_too_long = "data too long";

// The split of `bytes` into numeric, alphanumeric and byte segments with the fewest bits for a
// symbol of `version` (the character-count widths differ between versions 1-9, 10-26 and 27-40).
std::vector<qrcodegen::QrSegment> optimal_segments(const std::string& bytes, int version);

// The smallest symbol at level M (never raised) that holds the text under its optimal split, with
// the mask the penalty rules choose; "data too long" past version 40.
Result<qrcodegen::QrCode> encode_qr(const std::string& text);

// The symbol as SVG: a 4-module quiet zone, modules of max(1, ceil(240 / width)) pixels, one path
// step per dark module.
std::string qr_code_svg(const qrcodegen::QrCode& qr);

Result<std::string> qr_to_svg(const std::string& text);

}  // namespace zorvi::backup
