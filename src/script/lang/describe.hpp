#pragma once

#include <string>

#include "script/lang/condition.hpp"
#include "script/lang/refs.hpp"
#include "script/lang/trigger.hpp"

namespace zorvi::script {

// Short English texts for people: the status list, the run log and the dry run show them.
std::string describe_duration(Duration seconds);
std::string describe_trigger(const Trigger& trigger);
std::string describe_condition(const Condition& condition);

}  // namespace zorvi::script
