#include "kits/jsonio/bounded_parse.h"

#include <string>

namespace jsonio {

nlohmann::json ParseBounded(std::string_view text, int max_depth) {
  using json = nlohmann::json;
  // The callback sees each array and object as it opens, at the depth of its parent.
  const json::parser_callback_t bound = [max_depth](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw json::parse_error::create(
          101, 0, "nesting deeper than " + std::to_string(max_depth) + " levels", static_cast<const json*>(nullptr));
    }
    return true;
  };
  return json::parse(text, bound);
}

nlohmann::json ParseBoundedOrDiscarded(std::string_view text, int max_depth) {
  try {
    return ParseBounded(text, max_depth);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

}  // namespace jsonio
