/*
 * Merges one JSON object into another in place, descending into objects found under the same key
 * on both sides and letting every other patch value overwrite.
 */
#include "installer/from_source.h"

#include <stdexcept>

namespace installer {

void MergeFromSource(nlohmann::json& target, const nlohmann::json& patch) {
  if (!patch.is_object()) throw std::invalid_argument("from-source is not an object");
  if (target.is_null()) target = nlohmann::json::object();
  if (!target.is_object()) throw std::invalid_argument("install json is not an object");
  for (const auto& [key, value] : patch.items()) {
    auto it = target.find(key);
    // Only a patch object meeting an existing key merges; e.g. target {"a":{"x":1}} with patch
    // {"a":{"y":2}} gives {"a":{"x":1,"y":2}}, while target {"a":5} throws.
    if (value.is_object() && it != target.end()) {
      if (!it->is_object()) throw std::invalid_argument("cannot merge an object into " + key);
      MergeFromSource(*it, value);
    } else {
      target[key] = value;
    }
  }
}

}  // namespace installer
