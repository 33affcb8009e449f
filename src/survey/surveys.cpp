/*
 * Runs at most one survey at a time: start() opens a row in the mesh's history, may launch a
 * coroutine that sends numbered pings, and makes the survey the active one. Ending takes it out of
 * active_ first, then stops the pings, closes the row and publishes the new status. turns_ puts
 * starts and ends in sequence, while mutex_ guards active_ itself. The ping coroutine shares only
 * a counter, its PingTask and a weak pointer with the service, so it can't keep the service alive.
 */
#include "survey/surveys.hpp"

#include <fmt/format.h>

#include <ctime>
#include <random>
#include <utility>

#include "logging/log.hpp"
#include "meshtastic/portnums.codec.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace zorvi::survey {

// Stopped from any thread; the timer is touched on the task's strand only.
class PingTask : public std::enable_shared_from_this<PingTask> {
public:
    // The timer is built from the member, as the parameter has been moved from by then; strand
    // must therefore stay declared before timer.
    explicit PingTask(asio::any_io_executor s) : strand(std::move(s)), timer(strand) {}

    void stop() {
        // The flag is set before the cancel is posted, so the loop finds it set when the cancelled
        // wait returns. The handler holds a shared pointer that keeps the task alive until it has
        // run.
        stopped.store(true);
        asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
    }

    asio::any_io_executor strand;
    asio::steady_timer timer;
    std::atomic<bool> stopped{false};
};

namespace {

std::uint32_t fresh_ping_id() {
    thread_local std::mt19937 random{std::random_device{}()};
    // Odd and below 2^31: the top and lowest bits cleared, plus one.
    return (static_cast<std::uint32_t>(random()) & 0x7FFF'FFFEu) + 1;
}

std::string local_minute(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    const auto n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string(text, n);
}

// Parameters are taken by value because the coroutine goes on after start() has returned.
asio::awaitable<void> run_survey_pings(std::uint32_t period_secs, position::SessionReceiver sessions,
                                       std::shared_ptr<std::atomic<std::uint32_t>> sent, std::weak_ptr<Surveys> weak,
                                       std::shared_ptr<PingTask> task, SurveysOptions options) {
    const auto period = options.second * period_secs;
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t seq = 1;
    for (std::uint64_t tick = 1; !task->stopped.load(); ++tick) {
        if (auto session = sessions.current()) {
            auto asking = session->hop_limit();
            const std::uint32_t hops = co_await std::move(asking);
            auto sending = session->send_and_await_ack(ping_packet(seq, hops), options.ping_answer_limit, true);
            const auto answered = co_await std::move(sending);
            // A ping still waiting when the survey ended is abandoned.
            if (task->stopped.load()) co_return;
            // Without an answer seq stays, so the next tick sends the same number again in a
            // packet with a new id.
            if (answered) {
                ++seq;
                sent->fetch_add(1);
                if (auto service = weak.lock()) service->publish_survey_status();
            }
        }
        // A fixed schedule from the start: a tick that fell due during a wait follows at once.
        task->timer.expires_at(start + period * tick);
        // A stop just before this line is seen here. One that comes later posts its cancel to the
        // strand, where it can't run until the wait has begun, so the wait is still cut short.
        if (task->stopped.load()) co_return;
        std::error_code ec;
        // Cancelling arrives as an error code instead of an exception, and the loop condition then
        // ends the coroutine.
        co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void log_end(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        log::warn(log::position, "survey pings failed: {}", error.what());
    }
}

}  // namespace

std::string_view survey_kind_text(SurveyKind kind) { return kind == SurveyKind::wardrive ? "wardrive" : "rangeTest"; }

std::optional<SurveyKind> survey_kind_from_text(std::string_view text) {
    if (text == "wardrive") return SurveyKind::wardrive;
    if (text == "rangeTest") return SurveyKind::range_test;
    return std::nullopt;
}

std::string_view survey_kind_label(SurveyKind kind) {
    return kind == SurveyKind::wardrive ? "Wardriving" : "Range test";
}

meshtastic::MeshPacket ping_packet(std::uint32_t seq, std::uint32_t hop_limit) {
    meshtastic::MeshPacket p;
    p.to = 0xFFFF'FFFFu;
    p.from = 0;
    p.channel = 0;
    p.id = fresh_ping_id();
    p.hop_limit = hop_limit;
    // Both hop fields start equal, so a receiver can tell the hops travelled from their
    // difference.
    p.hop_start = hop_limit;
    auto& data = p.payload_variant.set_decoded();
    data.portnum = meshtastic::PortNum::RANGE_TEST_APP;
    const std::string text = fmt::format("seq {}", seq);
    data.payload.assign(text.begin(), text.end());
    return p;
}

Surveys::Surveys(std::shared_ptr<mesh::Mesh> mesh, std::shared_ptr<position::Positions> positions,
                 std::optional<position::SessionReceiver> sessions, Notifier notifier, SurveysOptions options)
    : mesh_(std::move(mesh)),
      positions_(std::move(positions)),
      sessions_(std::move(sessions)),
      notifier_(std::move(notifier)),
      options_(std::move(options)) {}

Surveys::~Surveys() {
    // Only the pings are stopped; no end time is written here.
    std::lock_guard lock(mutex_);
    if (active_ && active_->pings) active_->pings->stop();
}

Result<store::StoredSurvey> Surveys::start(SurveyKind kind, std::string_view name,
                                           std::optional<std::uint32_t> ping_secs) {
    // Held through the call to end_survey, which locks turns_ again, so it has to be a mutex that
    // one thread may lock twice.
    std::lock_guard turn(turns_);
    auto history = mesh_ ? mesh_->history() : nullptr;
    if (!history) return fail(no_history_text);
    if (kind == SurveyKind::wardrive) {
        const auto status = positions_ ? positions_->snapshot() : position::PositionStatus{};
        bool any_on = false;
        for (const auto& source : status.sources) any_on = any_on || source.on;
        if (!any_on) return fail(no_source_text);
    }
    if (ping_secs && *ping_secs < min_ping_secs)
        return fail(fmt::format("Send at most one range test packet every {} seconds", min_ping_secs));
    // Comes after the checks, so a refused start leaves the running survey alone. If the insert
    // below fails, the old survey has already ended.
    end_survey();

    std::string title(trim_unicode_space(name));
    // A name of nothing but spaces counts as empty and gets a title such as "Range test 2024-05-01
    // 09:07".
    if (title.empty()) {
        const auto now = options_.wall_clock ? options_.wall_clock() : std::chrono::system_clock::now();
        title = fmt::format("{} {}", survey_kind_label(kind), local_minute(now));
    }
    auto id = history->start_survey(survey_kind_text(kind), title);
    if (!id) return fail(id.error());
    pings_sent_->store(0);

    ActiveSurvey survey{.id = *id, .kind = kind, .ping_secs = std::nullopt, .store = history, .pings = nullptr};
    // A wardrive ignores ping_secs, and so does a range test without a session receiver; the
    // status then shows a null pingSecs.
    if (kind == SurveyKind::range_test && ping_secs && sessions_) {
        survey.pings = std::make_shared<PingTask>(asio::make_strand(runtime::scheduler().get_executor()));
        survey.ping_secs = ping_secs;
        auto body = run_survey_pings(*ping_secs, *sessions_, pings_sent_, weak_from_this(), survey.pings, options_);
        asio::co_spawn(survey.pings->strand, std::move(body), log_end);
    }
    std::optional<ActiveSurvey> displaced;
    {
        std::lock_guard lock(mutex_);
        displaced = std::exchange(active_, std::move(survey));
    }
    // Cannot happen while starts take turns; ended all the same rather than left pinging.
    if (displaced) end_taken(std::move(*displaced));
    if (positions_) positions_->set_position_user(std::string(survey_kind_label(kind)), true);
    publish_survey_status();

    auto row = history->survey(*id);
    if (!row) return fail(row.error());
    if (!*row) return fail("survey vanished");
    return std::move(**row);
}

void Surveys::end_survey() {
    std::lock_guard turn(turns_);
    std::optional<ActiveSurvey> ended;
    {
        std::lock_guard lock(mutex_);
        // The exchange hands the survey to one caller only; a second call finds nothing and does
        // no more.
        ended = std::exchange(active_, std::nullopt);
    }
    if (ended) end_taken(std::move(*ended));
}

// Must be called without mutex_, because publishing the status locks it.
void Surveys::end_taken(ActiveSurvey ended) {
    if (ended.pings) ended.pings->stop();
    // A failed write leaves the row for the store to close when the history is next opened.
    if (ended.store) (void)ended.store->end_survey(ended.id);
    // Uses the same label as start(), so it withdraws the position user registered there.
    if (positions_) positions_->set_position_user(std::string(survey_kind_label(ended.kind)), false);
    publish_survey_status();
}

nlohmann::ordered_json Surveys::status_snapshot() const {
    nlohmann::ordered_json out;
    // Set to null first, so both members are present and in place even with no survey or a failed
    // read.
    out["active"] = nullptr;
    out["pingSecs"] = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (active_) {
            // The store takes its own lock while mutex_ is held, so code under the store's lock
            // must not call back into here.
            if (auto row = active_->store->survey(active_->id); row && *row) out["active"] = store::to_json(**row);
            if (active_->ping_secs) out["pingSecs"] = *active_->ping_secs;
        }
    }
    out["pingsSent"] = pings_sent_->load();
    return out;
}

void Surveys::publish_survey_status() const { notify("surveyStatus", status_snapshot()); }

std::optional<RunningSurvey> Surveys::running() const {
    std::lock_guard lock(mutex_);
    if (!active_) return std::nullopt;
    // A copy made under the lock, which the caller can go on using after the survey has ended.
    return RunningSurvey{active_->id, active_->kind, active_->store};
}

std::optional<std::int64_t> Surveys::running_survey() const {
    std::lock_guard lock(mutex_);
    if (!active_) return std::nullopt;
    return active_->id;
}

void Surveys::notify(std::string_view type, const nlohmann::ordered_json& data) const {
    if (notifier_) notifier_(type, data);
}

}  // namespace zorvi::survey
