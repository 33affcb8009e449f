#include "app/shell/page_message.hpp"

#include "app/shell/command_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>

namespace zorvi::shell {
namespace {

using nlohmann::json;

// The names seen in each open object, and the name that opened each nested value.
struct Frame {
    bool object = false;
    std::set<std::string> names;
    std::string last;  // the latest name read in this object
};

}  // namespace

Result<PageMessage> read_page_message(std::string_view text) {
    PageMessage out;
    std::vector<Frame> open;
    std::optional<std::string> top_repeat;
    // nlohmann keeps the last of two equal names; the frames catch the repeat instead.
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start: open.push_back({true, {}, {}}); break;
        case json::parse_event_t::array_start: open.push_back({false, {}, {}}); break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!open.empty()) open.pop_back();
            break;
        case json::parse_event_t::key: {
            if (open.empty()) break;
            auto name = parsed.get<std::string>();
            Frame& here = open.back();
            const bool again = !here.names.insert(name).second;
            here.last = name;
            if (!again) break;
            if (open.size() == 1) {
                if (!top_repeat) top_repeat = name;
            } else if (open[0].last == "args" && open[1].object) {
                // open[1] is the argument object: its current name is the argument.
                const std::string& arg = open[1].last;
                auto seen = [&](const RepeatedMember& r) { return r.arg == arg; };
                if (std::none_of(out.repeated.begin(), out.repeated.end(), seen))
                    out.repeated.push_back({arg, name});
            }
            break;
        }
        case json::parse_event_t::value: as_page_number(parsed); break;
        }
        return true;
    };
    try {
        out.value = json::parse(text, watch);
    } catch (const json::exception&) {
        return fail("The page sent a message that isn't valid JSON");
    }
    if (top_repeat) return fail(fmt::format("The page's message gives `{}` twice", *top_repeat));
    return out;
}

std::string answer_text(const Result<PageJson>& answer) {
    PageJson envelope = PageJson::object();
    if (answer) {
        envelope["ok"] = true;
        envelope["value"] = *answer;
    } else {
        envelope["ok"] = false;
        envelope["error"] = answer.error().message();
    }
    return envelope.dump(-1, ' ', false, PageJson::error_handler_t::replace);
}

}  // namespace zorvi::shell
