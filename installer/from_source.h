// The "from-source" option: an install text (a JSON object) given on the command line whose
// members are merged into the install text read from the trailer or the task file. Pure
// functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

namespace installer {

// Merges `patch` (an object) into `target` key by key: an object value meeting an existing key
// is merged into it the same way; anything else replaces. A null target becomes an object.
// Throws std::invalid_argument on a patch or target that is not an object (also one level
// down); keys merged before the failing one stay merged.
void MergeFromSource(nlohmann::json& target, const nlohmann::json& patch);

}  // namespace installer
