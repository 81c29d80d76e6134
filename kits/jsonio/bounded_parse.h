// Parsing JSON that came from outside (peers, services, files, the command line) with a bound on
// its nesting.
//
// The JSON library builds, copies, compares and writes values by recursion, so a text nested
// tens of thousands of levels deep ends the process on its stack. Every parse of outside JSON
// goes through here, and a text nested deeper than kMaxDepth arrays and objects is refused as a
// parse error while it is read, before any deep value exists. Pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace jsonio {

inline constexpr int kMaxDepth = 64;

// As nlohmann::json::parse(text): throws nlohmann::json::parse_error on bad text, and on text
// nested deeper than max_depth.
nlohmann::json ParseBounded(std::string_view text, int max_depth = kMaxDepth);

// As nlohmann::json::parse(text, nullptr, false): a discarded value for bad or too deep text.
nlohmann::json ParseBoundedOrDiscarded(std::string_view text, int max_depth = kMaxDepth);

}  // namespace jsonio
