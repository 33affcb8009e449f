#pragma once

#include <optional>
#include <string>
#include <variant>

#include "script/lang/refs.hpp"

namespace zorvi::script {

// What a "when" handler waits for.
struct WhenEvent {
    // An incoming text message, optionally narrowed by text, channel, sender and directness.
    struct Message {
        std::optional<std::string> contains;
        std::optional<ChannelRef> channel;
        std::optional<NodeRef> from;
        bool direct = false;
        friend bool operator==(const Message&, const Message&) = default;
    };
    // No node means any new node.
    struct NodeAppears {
        std::optional<NodeRef> node;
        friend bool operator==(const NodeAppears&, const NodeAppears&) = default;
    };
    struct NodeSilent {
        NodeRef node;
        Duration duration = 0;
        friend bool operator==(const NodeSilent&, const NodeSilent&) = default;
    };
    struct BatteryBelow {
        NodeRef node;
        double percent = 0;
        friend bool operator==(const BatteryBelow&, const BatteryBelow&) = default;
    };
    struct Connected {
        friend bool operator==(const Connected&, const Connected&) = default;
    };
    struct Disconnected {
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };

    std::variant<Message, NodeAppears, NodeSilent, BatteryBelow, Connected, Disconnected> value;
    friend bool operator==(const WhenEvent&, const WhenEvent&) = default;
};

// What fires a handler: an event, an interval, or a time of day (daily or on one weekday).
struct Trigger {
    struct When {
        WhenEvent event;
        friend bool operator==(const When&, const When&) = default;
    };
    // At least 60 s.
    struct Every {
        Duration interval = 0;
        friend bool operator==(const Every&, const Every&) = default;
    };
    struct Daily {
        TimeOfDay time = 0;
        friend bool operator==(const Daily&, const Daily&) = default;
    };
    // weekday 0 is Monday, 6 Sunday.
    struct Weekly {
        unsigned weekday = 0;
        TimeOfDay time = 0;
        friend bool operator==(const Weekly&, const Weekly&) = default;
    };

    std::variant<When, Every, Daily, Weekly> value;
    friend bool operator==(const Trigger&, const Trigger&) = default;
};

}  // namespace zorvi::script
