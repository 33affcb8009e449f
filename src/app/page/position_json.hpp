#pragma once

#include <nlohmann/json.hpp>

#include "position/positions.hpp"
#include "util/error.hpp"

namespace zorvi::page {

// {source, time, lat, lon, alt, accuracy, sats, kind}: absent members and numbers that are not
// finite as null.
nlohmann::ordered_json fix_json(const position::Fix& fix);

// {sources: [{source, on, fix, error, detail} × 3], active, recording}.
nlohmann::ordered_json position_status_json(const position::PositionStatus& status);

// A fix sent by the page: time (integer), lat, lon (numbers) and source required; alt, accuracy,
// sats and kind absent or null allowed; other members ignored. The failure names what is wrong.
Result<position::Fix> fix_from_json(const nlohmann::json& value);

}  // namespace zorvi::page
