/*
 * Answers the page's survey commands. Start, stop and status go to the survey service, while the
 * list, samples and export read through the mesh handle. Where a step can fail, its error becomes
 * the answer; otherwise the result is wrapped as PageJson.
 */
#include "app/dispatch/survey_commands.hpp"

#include <fmt/format.h>

#include "store/store.hpp"
#include "survey_commands/survey_commands.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;

// The argument error of the dispatcher's own decoding, for a kind it cannot know.
Result<survey::SurveyKind> kind_arg(const Invocation& call, std::size_t index) {
    // A text that names no kind and a value of another type end in the same refusal. Text is
    // quoted as it is and other values as JSON, so the number 5 reads "unknown variant `5`".
    const json& v = call.value(index);
    if (v.is_string())
        if (auto kind = survey::survey_kind_from_text(v.get<std::string>())) return *kind;
    return fail(fmt::format("invalid args `kind` for command `{}`: unknown variant `{}`, expected `rangeTest` or "
                            "`wardrive`",
                            call.name, v.is_string() ? v.get<std::string>() : v.dump()));
}

}  // namespace

asio::awaitable<Answer> survey_start(Invocation& call) {
    auto kind = kind_arg(call, 0);
    if (!kind) co_return fail(kind.error());
    // Left unset when argument 2 was not given, so that the service can tell this from a number.
    std::optional<std::uint32_t> ping_secs;
    if (call.given(2)) ping_secs = call.u32(2);
    auto started = call.handles.surveys->start(*kind, call.text(1), ping_secs);
    if (!started) co_return fail(started.error());
    co_return PageJson(store::to_json(*started));
}

Answer survey_stop(Invocation& call) { return PageJson(survey_commands::survey_stop(*call.handles.surveys)); }

Answer survey_status(Invocation& call) { return PageJson(survey_commands::survey_status(*call.handles.surveys)); }

Answer surveys_list(Invocation& call) {
    auto list = survey_commands::surveys_list(*call.handles.mesh);
    if (!list) return fail(list.error());
    return PageJson(*list);
}

Answer survey_samples(Invocation& call) {
    auto samples = survey_commands::survey_samples(*call.handles.mesh, call.i64(0));
    if (!samples) return fail(samples.error());
    return PageJson(*samples);
}

// The text in argument 1 is passed on unchecked here; a refusal comes from survey_export and is
// returned as the error.
Answer survey_export(Invocation& call) {
    auto text = survey_commands::survey_export(*call.handles.mesh, call.i64(0), call.text(1));
    if (!text) return fail(text.error());
    return PageJson(std::move(*text));
}

}  // namespace zorvi::app::dispatch
