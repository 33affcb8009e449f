/*
 * Converts pending settings changes between JSON and the Change variant, in both directions.
 * Reading goes from a list to one object, whose "kind" text becomes an index that selects the
 * reads for that alternative; the first failure travels back up as the result of the whole call.
 * JSON text needs extra bookkeeping while it is parsed, because repeated member names can't be
 * seen in the finished value. Writing visits the variant and emits members in the order in which
 * reading checks them. Both directions share one table of kind names, so that table, the variant
 * and the switch in read_change must stay in step.
 */
#include "changes/change.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "meshtastic/json/rules.hpp"
#include "meshtastic/json/text.hpp"

namespace zorvi::changes {
namespace {

namespace mj = meshtastic::json;

// The position of a name is the index of its alternative in Change: kind_name looks names up by
// variant index, and the switch in read_change uses the same numbers. The size comes from the
// variant, so a surplus name does not compile, but a forgotten one leaves an empty name at the
// end.
constexpr std::array<std::string_view, std::variant_size_v<Change>> kinds = {
    "config",   "module",       "configSection", "moduleSection", "owner", "channel", "cannedMessages",
    "ringtone", "fixedPosition", "removeFixedPosition"};

// What a reader says it found; null reads as the unit value.
std::string found(const Json& v) { return v.is_null() ? std::string("unit value") : mj::describe(v); }

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

// Lists the accepted names in table order, each in backquotes, so a new entry in `kinds` shows up
// in the message by itself.
std::string unknown_kind(std::string_view given) {
    std::string list;
    for (auto k : kinds) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", k);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", given, list);
}

// The members of one change object and which of them appeared more than once in its text.
class Members {
public:
    // Keeps a reference and a pointer, no copies, so the object and the set must outlive this
    // reader. A null `repeated` means that nothing is known about repetitions and none are
    // reported.
    Members(const Json::object_t& object, const std::set<std::string>* repeated)
        : object_(object), repeated_(repeated) {}

    // The member, checked for repetition; none when absent.
    Result<const Json*> find(std::string_view name) const {
        // There are three outcomes: a null pointer for an absent member, a failure for a repeated
        // one, otherwise a pointer into the object. Callers must therefore test the result first
        // and the pointer second.
        auto it = object_.find(std::string(name));
        if (it == object_.end()) return static_cast<const Json*>(nullptr);
        if (repeated_ && repeated_->contains(std::string(name))) return fail(fmt::format("duplicate field `{}`", name));
        return &it->second;
    }

    // Turns the null pointer of find into a failure, which is why the typed readers below can
    // dereference a successful result twice without another test.
    Result<const Json*> required(std::string_view name) const {
        auto m = find(name);
        if (!m) return m;
        if (!*m) return fail(fmt::format("missing field `{}`", name));
        return m;
    }

    // A member that is present but null succeeds here with a null value; only an absent or
    // repeated one fails.
    Result<Json> any(std::string_view name) const {
        auto m = required(name);
        if (!m) return fail(m.error());
        return **m;
    }

    Result<std::string> text(std::string_view name) const {
        auto m = required(name);
        if (!m) return fail(m.error());
        if (!(*m)->is_string()) return fail(invalid_type(**m, "a string"));
        return (*m)->get<std::string>();
    }

    // Whole numbers are accepted too and converted, so 52 reads as 52.0. Numbers written as
    // strings are refused.
    Result<double> number(std::string_view name) const {
        auto m = required(name);
        if (!m) return fail(m.error());
        if (!(*m)->is_number()) return fail(invalid_type(**m, "f64"));
        return (*m)->get<double>();
    }

    Result<std::int32_t> int32(std::string_view name) const {
        auto m = required(name);
        if (!m) return fail(m.error());
        const Json& v = **m;
        // The unsigned test has to come first, because the library's is_number_integer is also
        // true for unsigned values. Here 2147483647 passes, while 2147483648 drops out of the
        // branch to the "invalid value" failure at the end.
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                return static_cast<std::int32_t>(v.get<std::uint64_t>());
        } else if (v.is_number_integer()) {
            auto n = v.get<std::int64_t>();
            if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
                return static_cast<std::int32_t>(n);
        } else {
            // The wrong sort of value, such as 1.5 or a string, is an "invalid type"; a whole
            // number outside the 32-bit range is an "invalid value".
            return fail(invalid_type(v, "i32"));
        }
        return fail(fmt::format("invalid value: {}, expected i32", found(v)));
    }

private:
    const Json::object_t& object_;
    const std::set<std::string>* repeated_;
};

// Reads the members of a kind in the order the kind lists them; the first failure wins.
template <class T, class... Reads>
Result<Change> build(Reads&&... reads) {
    T out{};
    std::optional<Error> error;
    // The comma fold below calls the readers from left to right. Once an error is stored the
    // remaining ones return at once, so the argument order at the call decides which failure is
    // reported.
    auto take = [&](auto&& read) {
        if (error) return;
        if (auto r = read(out); !r) error = r.error();
    };
    (take(reads), ...);
    if (error) return fail(*error);
    return Change(std::move(out));
}

// Adapts a typed read to the Status that build expects. `store` runs only on success, so a failed
// read leaves the target member at its default.
template <class R, class F>
auto into(R result, F&& store) -> Status {
    if (!result) return fail(result.error());
    store(std::move(*result));
    return {};
}

Result<Change> read_change(const Json& value, const std::set<std::string>* repeated) {
    if (!value.is_object()) return fail(invalid_type(value, "internally tagged enum Change"));
    Members m(value.get_ref<const Json::object_t&>(), repeated);
    // The tag goes through the same missing and duplicate checks as other members. Members that
    // the kind does not list are never looked up, so extra ones are ignored.
    auto tag = m.required("kind");
    if (!tag) return fail(tag.error());
    if (!(*tag)->is_string()) return fail(invalid_type(**tag, "variant identifier"));
    const auto& kind = (*tag)->get_ref<const std::string&>();
    // The search ends at kinds.size() when no name matches; the comparison is exact, so "Config"
    // is not "config".
    std::size_t index = 0;
    while (index < kinds.size() && kinds[index] != kind) ++index;
    if (index == kinds.size()) return fail(unknown_kind(kind));

    // These readers are generic in the alternative being filled, so one lambda serves each type
    // with a member of that name. They capture `m` by reference and must be used before this
    // function returns.
    auto section = [&](auto& c) { return into(m.text("section"), [&](std::string s) { c.section = std::move(s); }); };
    auto field = [&](auto& c) { return into(m.text("field"), [&](std::string s) { c.field = std::move(s); }); };
    auto any_value = [&](auto& c) { return into(m.any("value"), [&](Json v) { c.value = std::move(v); }); };
    auto text_value = [&](auto& c) { return into(m.text("value"), [&](std::string v) { c.value = std::move(v); }); };
    // The case numbers are positions in `kinds`. Within a case the readers are listed in the order
    // in which their failures take precedence: a Config lacking both section and value reports the
    // section.
    switch (index) {
    case 0: return build<change::Config>(section, field, any_value);
    case 1: return build<change::Module>(section, field, any_value);
    case 2: return build<change::ConfigSection>(section, any_value);
    case 3: return build<change::ModuleSection>(section, any_value);
    case 4: return build<change::Owner>(field, any_value);
    case 5:
        return build<change::Channel>(
            [&](auto& c) { return into(m.any("channel"), [&](Json v) { c.channel = std::move(v); }); });
    case 6: return build<change::CannedMessages>(text_value);
    case 7: return build<change::Ringtone>(text_value);
    case 8:
        return build<change::FixedPosition>(
            [&](auto& c) { return into(m.number("lat"), [&](double v) { c.lat = v; }); },
            [&](auto& c) { return into(m.number("lon"), [&](double v) { c.lon = v; }); },
            [&](auto& c) { return into(m.int32("alt"), [&](std::int32_t v) { c.alt = v; }); });
    // Unknown kinds were refused above, so this is index 9, the one kind without members to read.
    default: return Change(change::RemoveFixedPosition{});
    }
}

Result<std::vector<Change>> read_list(const Json& value, const std::vector<std::set<std::string>>* repeated) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<Change> out;
    const auto& items = value.get_ref<const Json::array_t&>();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // An element without an entry in `repeated` gets a null pointer, which switches the
        // duplicate check off for it.
        const std::set<std::string>* twice = repeated && i < repeated->size() ? &(*repeated)[i] : nullptr;
        auto change = read_change(items[i], twice);
        if (!change) return fail(change.error());
        out.push_back(std::move(*change));
    }
    return out;
}

// JSON has no notation for NaN or infinity, so these are written as null.
void write_position_number(mj::TextWriter& w, double v) {
    if (std::isfinite(v)) w.float64(v);
    else w.null();
}

}  // namespace

// Comparing bits also means that 0.0 and -0.0 count as different, unlike with the usual == on
// doubles.
bool change::operator==(const FixedPosition& a, const FixedPosition& b) {
    return std::bit_cast<std::uint64_t>(a.lat) == std::bit_cast<std::uint64_t>(b.lat) &&
           std::bit_cast<std::uint64_t>(a.lon) == std::bit_cast<std::uint64_t>(b.lon) && a.alt == b.alt;
}

std::string_view kind_name(const Change& change) { return kinds[change.index()]; }

Result<Change> change_from_json(const Json& value) { return read_change(value, nullptr); }

Result<std::vector<Change>> changes_from_json(const Json& value) { return read_list(value, nullptr); }

Result<std::vector<Change>> changes_from_json_text(std::string_view text) {
    // The parsed value keeps one of two equal names, so repetitions are noted while parsing: per
    // element of the top-level array, the names its own object held more than once.
    struct Frame {
        bool array = false;
        bool element = false;  // an object directly inside the top-level array
        std::set<std::string> names;
    };
    // The containers open at this point of the parse, outermost first.
    std::vector<Frame> stack;
    // Gains one entry per object directly inside the top-level array, in the order in which they
    // start.
    std::vector<std::set<std::string>> repeated;
    auto note = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start: {
            const bool array = event == Json::parse_event_t::array_start;
            // The container itself is not pushed yet, so a stack of one means that its parent is
            // the top-level one. In [{"value":{"a":1,"a":2}}] the outer object is an element; the
            // inner one starts at depth two, so its repeated "a" is not noted.
            const bool element = !array && stack.size() == 1 && stack.front().array;
            if (element) repeated.emplace_back();
            stack.push_back({array, element, {}});
            break;
        }
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            if (!stack.empty()) stack.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!stack.empty() && stack.back().element && parsed.is_string()) {
                auto name = parsed.get<std::string>();
                // The insert fails from the second sighting of a name on. The last entry of
                // `repeated` belongs to this object, because objects nested in it are not elements
                // and add no entries.
                if (!stack.back().names.insert(name).second) repeated.back().insert(std::move(name));
            }
            break;
        default: break;
        }
        // True keeps the parsed value; the callback observes and filters nothing out.
        return true;
    };
    // The last argument turns exceptions off, so malformed text gives a discarded value, tested
    // next.
    Json value = Json::parse(text.begin(), text.end(), note, false);
    if (value.is_discarded()) return fail("The changes aren't valid JSON");
    // Elements that were not objects have no entry; line the entries up with the elements.
    std::vector<std::set<std::string>> by_element;
    if (value.is_array()) {
        // Advances only past objects. For [7, {…}, {…}] `repeated` holds two sets, and the result
        // is an empty set, the first set and the second set.
        std::size_t next = 0;
        for (const auto& item : value) by_element.push_back(item.is_object() && next < repeated.size()
                                                                ? std::move(repeated[next++])
                                                                : std::set<std::string>{});
    }
    return read_list(value, &by_element);
}

std::string change_to_json_text(const Change& change) {
    mj::TextWriter w;
    w.begin_object();
    w.key("kind");
    w.plain_string(kind_name(change));
    auto text = [&](std::string_view name, const std::string& v) {
        w.key(name);
        w.string(v);
    };
    auto value = [&](std::string_view name, const Json& v) {
        w.key(name);
        mj::write_value(w, v);
    };
    // The members must be written in the order promised by the header. RemoveFixedPosition matches
    // no branch and ends up with "kind" alone.
    std::visit(
        [&]<class T>(const T& c) {
            if constexpr (std::is_same_v<T, change::Config> || std::is_same_v<T, change::Module>) {
                text("section", c.section);
                text("field", c.field);
                value("value", c.value);
            } else if constexpr (std::is_same_v<T, change::ConfigSection> || std::is_same_v<T, change::ModuleSection>) {
                text("section", c.section);
                value("value", c.value);
            } else if constexpr (std::is_same_v<T, change::Owner>) {
                text("field", c.field);
                value("value", c.value);
            } else if constexpr (std::is_same_v<T, change::Channel>) {
                value("channel", c.channel);
            } else if constexpr (std::is_same_v<T, change::CannedMessages> || std::is_same_v<T, change::Ringtone>) {
                text("value", c.value);
            } else if constexpr (std::is_same_v<T, change::FixedPosition>) {
                w.key("lat");
                write_position_number(w, c.lat);
                w.key("lon");
                write_position_number(w, c.lon);
                w.key("alt");
                w.sint(c.alt);
            }
        },
        change);
    w.end_object();
    return w.take();
}

std::string changes_to_json_text(const std::vector<Change>& changes) {
    std::string out = "[";
    for (const auto& c : changes) {
        // The text starts as "[" with size 1, so the first change gets no comma and an empty list
        // becomes "[]".
        if (out.size() > 1) out += ',';
        out += change_to_json_text(c);
    }
    out += ']';
    return out;
}

}  // namespace zorvi::changes
