#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "changes/change.hpp"
#include "meshtastic/codec.hpp"
#include "radio/node_settings.hpp"
#include "script/args/parsed_args.hpp"
#include "script/exec/exec.hpp"
#include "script/schema/field_kind.hpp"

namespace zorvi::script {

// The names, in list order, of the non-zero flags that share a bit with `value`.
std::vector<std::string> flag_names(const EnumValues& flags, std::int64_t value);

// The settings lists in the form the change-list tools take.
radio::NodeSettings node_settings_of(const SettingsLists& lists);

// --set-time: sends the time to the target at once (prints it in a dry run).
asio::awaitable<Status> run_set_time(const ExecContext& context, const ParsedArgs& args, const Frame& frame);

// The position, owner, text, position-field, ham, --set and --configure changes of the line, in
// that order; the first fault fails the whole collection. Prints what those options print.
asio::awaitable<Result<std::vector<changes::Change>>> collect_settings_changes(const ExecContext& context,
                                                                              const ParsedArgs& args,
                                                                              const Frame& frame);

// Sends the line's changes as one transaction (prints them as command lines in a dry run).
asio::awaitable<Status> commit_changes(const ExecContext& context, const Frame& frame,
                                       std::vector<changes::Change> changes);

// Prints each --get as the settings stood when the line started.
Status print_settings(const ExecContext& context, const ParsedArgs& args, const Frame& frame);

// Asks the connected radio for its owner after a line that changed settings, warning when it
// does not answer in time. Never fails.
asio::awaitable<void> confirm_changes(const ExecContext& context, const Frame& frame);

}  // namespace zorvi::script
