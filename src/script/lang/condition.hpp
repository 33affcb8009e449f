#pragma once

#include <string>
#include <variant>

#include "script/lang/box.hpp"
#include "script/lang/refs.hpp"

namespace zorvi::script {

// The test of an "if" line: a tree whose Not, And and Or own their operands.
struct Condition {
    // Below the percentage, or above it when `above`.
    struct Battery {
        NodeRef node;
        bool above = false;
        double percent = 0;
        friend bool operator==(const Battery&, const Battery&) = default;
    };
    struct HeardWithin {
        NodeRef node;
        Duration duration = 0;
        friend bool operator==(const HeardWithin&, const HeardWithin&) = default;
    };
    struct SilentFor {
        NodeRef node;
        Duration duration = 0;
        friend bool operator==(const SilentFor&, const SilentFor&) = default;
    };
    struct MessageContains {
        std::string text;
        friend bool operator==(const MessageContains&, const MessageContains&) = default;
    };
    struct MessageFrom {
        NodeRef node;
        friend bool operator==(const MessageFrom&, const MessageFrom&) = default;
    };
    struct MessageOn {
        ChannelRef channel;
        friend bool operator==(const MessageOn&, const MessageOn&) = default;
    };
    // From start (included) to end (excluded); wraps past midnight when end is earlier, and is
    // empty when they are equal.
    struct TimeBetween {
        TimeOfDay start = 0;
        TimeOfDay end = 0;
        friend bool operator==(const TimeBetween&, const TimeBetween&) = default;
    };
    struct Not {
        Box<Condition> inner;
        friend bool operator==(const Not&, const Not&) = default;
    };
    struct And {
        Box<Condition> left;
        Box<Condition> right;
        friend bool operator==(const And&, const And&) = default;
    };
    struct Or {
        Box<Condition> left;
        Box<Condition> right;
        friend bool operator==(const Or&, const Or&) = default;
    };

    std::variant<Battery, HeardWithin, SilentFor, MessageContains, MessageFrom, MessageOn, TimeBetween, Not, And,
                 Or>
        value;
    friend bool operator==(const Condition&, const Condition&) = default;
};

}  // namespace zorvi::script
