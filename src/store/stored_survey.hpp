#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zorvi::store {

// One row of `surveys` with its sample counts.
struct StoredSurvey {
    std::int64_t id = 0;
    std::string kind;  // "rangeTest" or "wardrive"
    std::string name;
    std::int64_t started = 0;
    std::optional<std::int64_t> ended;  // none while it runs
    std::int64_t samples = 0;
    std::int64_t with_position = 0;  // samples that have a latitude

    friend bool operator==(const StoredSurvey&, const StoredSurvey&) = default;
};

// One row of `survey_samples`.
struct SurveySample {
    std::int64_t time = 0;
    std::uint32_t from_node = 0;
    std::optional<float> snr;
    std::optional<std::int32_t> rssi;
    std::optional<std::uint32_t> hops;
    std::optional<std::int32_t> port;
    std::optional<std::uint32_t> seq;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> alt;
    std::optional<double> accuracy;
    std::optional<std::string> source;
    std::optional<double> distance;

    friend bool operator==(const SurveySample&, const SurveySample&) = default;
};

// Every member present, absent values as null, in the records' field order.
nlohmann::ordered_json to_json(const StoredSurvey& survey);
nlohmann::ordered_json to_json(const SurveySample& sample);

// Rows deleted or changed by a wipe.
struct WipeCounts {
    std::uint64_t messages = 0;
    std::uint64_t surveys = 0;
    std::uint64_t positions = 0;  // positions, nodes that lost their position, and waypoints

    friend bool operator==(const WipeCounts&, const WipeCounts&) = default;
};

}  // namespace zorvi::store
