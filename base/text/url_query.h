// Splitting a URL (or a pseudo-protocol text) into its base and its query pairs.
#pragma once

#include <map>
#include <string>

namespace base {

struct ParsedUrl {
  std::string base;                           // text before the last "?", empty without one
  std::map<std::string, std::string> params;  // key=value pairs, the last of a key wins
};

// A plain scan, no regular expression. The base is the text of the first line segment holding
// a "?" after its first character, up to the segment's last "?". Pairs are the runs of text
// between "?" and "&" that hold a "=" after their first character, split at the run's last "=".
// Keys and values are kept as they are (no decoding, no trimming).
ParsedUrl ParseUrlQuery(const std::string& url);

}  // namespace base
