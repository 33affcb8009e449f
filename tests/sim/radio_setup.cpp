/*
 * Changes a radio model through JSON and prints it back as JSON. apply_setup parses the text and
 * hands each top-level member to merge directly, or to merge_sections for the two section lists,
 * which finds the matching section and calls merge on it. merge turns a message into JSON, patches
 * it and parses the result back, so the schema check is libprotobuf's. Errors travel as sentences,
 * an empty string meaning success, and the first one ends the work.
 */
#include "radio_setup.hpp"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

namespace zorvi::sim {
namespace {

namespace pb = ::meshtastic;
using nlohmann::json;

// `into` with `patch` merged over it, both through libprotobuf's JSON form.
template <class Message>
std::string merge(Message& into, const json& patch, const std::string& what) {
    google::protobuf::util::JsonPrintOptions print;
    print.always_print_primitive_fields = true;
    print.always_print_enums_as_ints = false;
    std::string text;
    if (!google::protobuf::util::MessageToJsonString(into, &text, print).ok()) return "cannot print " + what;
    json current = json::parse(text);
    // merge_patch descends into objects and replaces anything else whole: {"lora": {"region":
    // "UNSET"}} changes one member, while a list replaces the old list and a null removes the
    // member.
    current.merge_patch(patch);
    // Parsing goes into a fresh message, so a patch that does not fit leaves `into` as it was.
    Message out;
    if (auto status = google::protobuf::util::JsonStringToMessage(current.dump(), &out); !status.ok())
        return what + " does not fit the schema: " + std::string(status.message());
    into = std::move(out);
    return {};
}

// A section object names exactly one section, such as {"mqtt": {...}}.
template <class Section>
std::string merge_sections(std::vector<Section>& sections, const json& list, const std::string& what) {
    if (!list.is_array()) return what + " must be a list of sections";
    for (const auto& item : list) {
        if (!item.is_object() || item.size() != 1) return "each " + what + " entry names one section";
        // The entry is parsed alone first, to check it against the schema and to learn which
        // section it names.
        Section parsed;
        if (auto status = google::protobuf::util::JsonStringToMessage(item.dump(), &parsed); !status.ok())
            return what + " does not fit the schema: " + std::string(status.message());
        bool found = false;
        for (auto& section : sections) {
            if (section.payload_variant_case() != parsed.payload_variant_case()) continue;
            // The whole entry serves as the patch, because the section's own JSON is wrapped in
            // the same outer name.
            if (auto error = merge(section, item, what); !error.empty()) return error;
            found = true;
        }
        // A section the model lacks is added with just the members given.
        if (!found) sections.push_back(parsed);
    }
    return {};
}

json as_json(const google::protobuf::Message& m) {
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(m, &text);
    return json::parse(text, nullptr, false);
}

}  // namespace

std::string describe_settings(const RadioModel& model) {
    json out = {{"owner", as_json(model.self.user())}, {"metadata", as_json(model.metadata)},
                {"config", json::array()}, {"moduleConfig", json::array()}, {"channels", json::array()}};
    for (const auto& c : model.config) out["config"].push_back(as_json(c));
    for (const auto& m : model.module_config) out["moduleConfig"].push_back(as_json(m));
    for (const auto& c : model.channels) out["channels"].push_back(as_json(c));
    return out.dump();
}

std::string apply_setup(RadioModel& model, std::string_view setup) {
    // Text that is not JSON gives a discarded value, which is not an object, so one check covers
    // both cases.
    const json j = json::parse(setup, nullptr, false);
    if (!j.is_object()) return "the set-up must be a JSON object";
    for (const auto& [key, value] : j.items()) {
        std::string error;
        if (key == "config") {
            error = merge_sections(model.config, value, "config");
        } else if (key == "moduleConfig") {
            error = merge_sections(model.module_config, value, "moduleConfig");
        } else if (key == "channels") {
            if (!value.is_array()) return "channels must be a list";
            for (const auto& c : value) {
                // A missing index becomes -1; the sign is tested before the cast, which would turn
                // -1 into a huge number.
                const auto index = c.is_object() ? c.value("index", -1) : -1;
                if (index < 0 || static_cast<std::size_t>(index) >= model.channels.size())
                    return "each channel needs an index from 0 to 7";
                // break leaves just the channel loop; the check after the chain returns the error.
                if (error = merge(model.channels[static_cast<std::size_t>(index)], c, "channel"); !error.empty()) break;
            }
        } else if (key == "owner") {
            error = merge(*model.self.mutable_user(), value, "owner");
        } else if (key == "metadata") {
            error = merge(model.metadata, value, "metadata");
        } else {
            return "unknown set-up member " + key;
        }
        if (!error.empty()) return error;
    }
    return {};
}

}  // namespace zorvi::sim
