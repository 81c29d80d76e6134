// Command lines built from option maps.
//
// The Windows command-line text is kept for logs and for the places that store it (the Run
// value); programs themselves are always started with the argument vector of the same map.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace base {

// The value in double quotes, then one blank. Backslashes are doubled only where the standard
// command-line rules read them as escapes: before a double quote and before the closing quote;
// a double quote becomes backslash-quote. So every value reads back exactly as it was.
std::string QuoteArgument(const std::string& value);

// "--<key> " and the quoted value for every entry in key order; empty for an empty map.
std::string BuildCommandLine(const std::map<std::string, std::string>& options);

// The same options as an argument vector: "--<key>", "<value>" in key order.
std::vector<std::string> BuildArgv(const std::map<std::string, std::string>& options);

}  // namespace base
