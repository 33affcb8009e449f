#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/delivery.hpp"

namespace zorvi::store {
class Store;
}

namespace zorvi::mesh {

struct Step {
    std::string label;
    std::string action;  // "testConnection", "nodeChecks", "shareContact", "radioCheck", "favourite", "resend"

    friend bool operator==(const Step&, const Step&) = default;
};

// Why a sent message did or did not get through, rebuilt from its events whenever needed.
struct Explanation {
    std::string outcome;  // "confirmed", "failed", "unconfirmed", "waiting" or "repeated"
    std::string title;
    std::string detail;
    std::vector<std::string> causes;
    std::vector<Step> steps;

    friend bool operator==(const Explanation&, const Explanation&) = default;
};

// Names nodes through the open history; `me` is 0 while the radio hasn't reported it.
struct DeliveryContext {
    store::Store* store = nullptr;
    std::uint32_t me = 0;
};

// Never fails: a node that can't be looked up is named by its number.
Explanation explain_delivery(const store::StoredDelivery& delivery, const DeliveryContext& context);

// {causes, detail, outcome, steps: [{action, label}], title}.
nlohmann::json explanation_json(const Explanation& explanation);

// The stored long name, else "!" and 8 lower-case hex digits.
std::string node_display_name(const DeliveryContext& context, std::uint32_t num);
std::vector<std::string> relay_descriptions(const std::vector<store::Event>& events, const DeliveryContext& context);
// The first character in upper case (full Unicode mapping); the rest unchanged.
std::string upper_first(std::string_view text);

}  // namespace zorvi::mesh
