/*
 * Translates the page's position commands into calls on the shared Positions object. Each handler
 * decodes its arguments first and returns an "invalid args" error before anything is changed.
 * Commands that change or read the sources answer with the resulting status as JSON, while a
 * pushed fix or a reported error answers null.
 */
#include "app/dispatch/position_commands.hpp"

#include <fmt/format.h>

#include "app/page/position_json.hpp"
#include "position_commands/position_commands.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;

// The argument error of the dispatcher's own decoding, for a source text it cannot know.
Result<PositionSource> source_arg(const Invocation& call, std::size_t index) {
    const json& v = call.value(index);
    // A string is looked up by name. Other JSON types skip the lookup and are quoted in the error
    // in their JSON form, so the number 5 is reported as unknown variant `5`.
    if (v.is_string())
        if (auto source = position::position_source_from_name(v.get<std::string>())) return *source;
    return fail(fmt::format("invalid args `source` for command `{}`: unknown variant `{}`, expected one of "
                            "`radio`, `computer`, `usb`",
                            call.name, v.is_string() ? v.get<std::string>() : v.dump()));
}

PageJson status_result(const position::PositionStatus& status) { return page::position_status_json(status); }

}  // namespace

Answer position_status(Invocation& call) {
    return status_result(position_commands::position_status(*call.handles.positions));
}

asio::awaitable<Answer> position_set(Invocation& call) {
    auto source = source_arg(call, 0);
    if (!source) co_return fail(source.error());
    position_commands::PositionSetArgs args;
    args.source = *source;
    args.on = call.flag(1);
    // Port and baud are set only when given; otherwise the fields keep their defaults, so the
    // callee can tell an omitted value from a chosen one.
    if (call.given(2)) args.port = call.text(2);
    if (call.given(3)) args.baud = call.u32(3);
    auto status = position_commands::position_set(call.handles.positions, args);
    if (!status) co_return fail(status.error());
    co_return status_result(*status);
}

Answer position_stop_all(Invocation& call) {
    auto surveys = call.handles.surveys;
    // Copied into the callback so that it shares ownership of the surveys; the null test lets the
    // command work when there are none.
    auto status = position_commands::position_stop_all(*call.handles.positions, [surveys] {
        if (surveys) surveys->end_survey();
    });
    return status_result(status);
}

Answer position_push(Invocation& call) {
    // Decoded in full before the push, so a malformed fix never reaches the position sources.
    auto fix = page::fix_from_json(call.value(0));
    if (!fix)
        return fail(fmt::format("invalid args `fix` for command `{}`: {}", call.name, fix.error().message()));
    position_commands::position_push(*call.handles.positions, *fix);
    return json(nullptr);
}

Answer position_error(Invocation& call) {
    auto source = source_arg(call, 0);
    if (!source) return fail(source.error());
    position_commands::position_error(*call.handles.positions, *source, call.text(1));
    return json(nullptr);
}

}  // namespace zorvi::app::dispatch
