#pragma once

// Signal surveys: at most one runs at a time, in the history of the radio connected when it
// started. A wardrive records every packet heard with the computer's position; a range test
// records range-test packets and may send its own every few seconds.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/mesh.hpp"
#include "meshtastic/codec.hpp"
#include "position/positions.hpp"
#include "store/stored_survey.hpp"
#include "util/error.hpp"

namespace zorvi::store {
class Store;
}

namespace zorvi::survey {

// A notification: its type and data.
using Notifier = std::function<void(std::string_view type, const nlohmann::ordered_json& data)>;

enum class SurveyKind { range_test, wardrive };

// "rangeTest" or "wardrive".
std::string_view survey_kind_text(SurveyKind kind);
std::optional<SurveyKind> survey_kind_from_text(std::string_view text);
// "Range test" or "Wardriving": the position user and the default name's start.
std::string_view survey_kind_label(SurveyKind kind);

inline constexpr std::uint32_t min_ping_secs = 15;
inline constexpr const char* no_history_text = "Connect a radio first (and unlock Zorvi, in Hardened mode)";
inline constexpr const char* no_source_text =
    "Turn on a location source first: wardriving records where you heard each radio";

struct SurveysOptions {
    // The length of one of the ping period's seconds, so tests can shrink it.
    std::chrono::milliseconds second{1000};
    // How long a ping waits for the radio's answer.
    std::chrono::milliseconds ping_answer_limit{5000};
    // The local time of a default name; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> wall_clock;
};

class PingTask;

struct ActiveSurvey {
    std::int64_t id = 0;
    SurveyKind kind = SurveyKind::wardrive;
    std::optional<std::uint32_t> ping_secs;  // only while pings go out
    std::shared_ptr<store::Store> store;     // where the end and every sample go
    std::shared_ptr<PingTask> pings;
};

// What the recorder copies of the running survey.
struct RunningSurvey {
    std::int64_t id = 0;
    SurveyKind kind = SurveyKind::wardrive;
    std::shared_ptr<store::Store> store;
};

class Surveys : public std::enable_shared_from_this<Surveys> {
public:
    Surveys(std::shared_ptr<mesh::Mesh> mesh, std::shared_ptr<position::Positions> positions,
            std::optional<position::SessionReceiver> sessions, Notifier notifier, SurveysOptions options = {});
    Surveys(const Surveys&) = delete;
    Surveys& operator=(const Surveys&) = delete;
    ~Surveys();

    // Checks, ends any running survey, stores the new row and starts it (with its pings); the
    // new row as read back.
    Result<store::StoredSurvey> start(SurveyKind kind, std::string_view name, std::optional<std::uint32_t> ping_secs);
    // Ends the running survey, if any: pings stop, its end is written, its label leaves the
    // position users and the status is published.
    void end_survey();

    // {"active", "pingSecs", "pingsSent"}.
    nlohmann::ordered_json status_snapshot() const;
    void publish_survey_status() const;

    std::optional<RunningSurvey> running() const;
    std::optional<std::int64_t> running_survey() const;
    std::uint32_t pings_sent() const noexcept { return pings_sent_->load(); }

    void notify(std::string_view type, const nlohmann::ordered_json& data) const;
    const std::shared_ptr<mesh::Mesh>& mesh() const noexcept { return mesh_; }
    const std::shared_ptr<position::Positions>& positions() const noexcept { return positions_; }

private:
    void end_taken(ActiveSurvey ended);

    std::shared_ptr<mesh::Mesh> mesh_;
    std::shared_ptr<position::Positions> positions_;
    std::optional<position::SessionReceiver> sessions_;
    Notifier notifier_;
    SurveysOptions options_;
    std::shared_ptr<std::atomic<std::uint32_t>> pings_sent_ = std::make_shared<std::atomic<std::uint32_t>>(0);
    // Starts and ends take turns, so a start never displaces a survey it did not end.
    std::recursive_mutex turns_;
    mutable std::mutex mutex_;
    std::optional<ActiveSurvey> active_;
};

// One "heard" notification as a sample of the running survey; ends the survey when the open
// history is no longer its own.
void record_survey_sample(Surveys& surveys, const nlohmann::json& heard);

// Great-circle metres from the first point to the second, in degrees.
double survey_distance_m(double lat1, double lon1, double lat2, double lon2);

// Every member in the record's order; an absent or non-finite value is null.
nlohmann::ordered_json survey_sample_json(const store::SurveySample& sample);

// The range-test text "seq N"'s ping packet: a broadcast on port 66 with an odd id.
meshtastic::MeshPacket ping_packet(std::uint32_t seq, std::uint32_t hop_limit);

}  // namespace zorvi::survey
