#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "script/lang/condition.hpp"
#include "script/lang/refs.hpp"
#include "script/lang/trigger.hpp"
#include "util/error.hpp"

namespace zorvi::script {

// One action of a block. Line numbers are 1-based source lines.
struct Statement {
    // A command line for the executor: all the line's words, a leading "meshtastic" or "zorvi"
    // included.
    struct Command {
        std::vector<std::string> words;
        std::size_t line = 0;
        friend bool operator==(const Command&, const Command&) = default;
    };
    struct Wait {
        Duration duration = 0;
        std::size_t line = 0;
        friend bool operator==(const Wait&, const Wait&) = default;
    };
    // `then` is never empty; `otherwise` is empty without "else", and holds exactly one If for
    // "else if".
    struct If {
        Condition condition;
        std::vector<Statement> then;
        std::vector<Statement> otherwise;
        std::size_t line = 0;
        friend bool operator==(const If&, const If&) = default;
    };
    // "say" and "log" alike.
    struct Log {
        std::string text;
        std::size_t line = 0;
        friend bool operator==(const Log&, const Log&) = default;
    };
    struct Stop {
        std::size_t line = 0;
        friend bool operator==(const Stop&, const Stop&) = default;
    };

    std::variant<Command, Wait, If, Log, Stop> value;
    friend bool operator==(const Statement&, const Statement&) = default;
};

// One "when", "every" or "at" block; its body is never empty.
struct Handler {
    Trigger trigger;
    std::vector<Statement> body;
    std::size_t line = 0;
    friend bool operator==(const Handler&, const Handler&) = default;
};

// A whole script: the top-level statements (wherever they stand between handlers) and the
// handlers, each in source order. Owns everything; nothing points back into the source.
struct ParsedScript {
    std::vector<Statement> startup;
    std::vector<Handler> handlers;
    friend bool operator==(const ParsedScript&, const ParsedScript&) = default;
};

// The first fault of a script: one sentence and the line it concerns.
struct ParseError {
    std::string message;
    std::size_t line = 0;

    // "Line {}: {}", as people see it.
    std::string text() const;
    Error to_error() const { return Error(text()); }
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

}  // namespace zorvi::script
