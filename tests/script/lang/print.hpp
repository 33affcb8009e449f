#pragma once

// One-line text forms of parsed scripts, so a table row can hold the whole expected tree.
//
//   script:    startup[...] handlers[...], empty parts left out; "" for an empty script
//   handler:   @line trigger{statements}
//   statement: @line then cmd(word,...) | wait(seconds) | log"text" | stop | if(condition){...}else{...}
//   trigger:   every(s) | daily(hh:mm) | weekly(Mon hh:mm) | message(direct on= from= contains=)
//              | appears(node?) | silent(node s) | battery(node<percent) | connected | disconnected
//   condition: battery(node<p) | battery(node>p) | heard(node s) | silent(node s) | contains"t"
//              | from(node) | on(channel) | time(hh:mm-hh:mm) | not(c) | and(c,c) | or(c,c)
//   node:      !8hex or "name";  channel: #index or "name"
#include <expected>
#include <string>

#include "script/lang/parsed_script.hpp"

namespace zorvi::script::testing {

std::string print(const NodeRef& node);
std::string print(const ChannelRef& channel);
std::string print(const Trigger& trigger);
std::string print(const Condition& condition);
std::string print(const Statement& statement);
std::string print(const ParsedScript& script);

// The tree, or "Line n: message".
std::string print(const std::expected<ParsedScript, ParseError>& result);

}  // namespace zorvi::script::testing
