// Small text helpers of the process utilities: splitting, replacing and version comparison.
#pragma once

#include <string>
#include <vector>

namespace base {

// Cuts the text at every delimiter, left to right; empty pieces stay. Empty text gives an empty
// list; an empty delimiter gives the whole text as one piece.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter);

// Replaces every occurrence, never searching inside inserted text. An empty search text changes
// nothing.
std::string ReplaceAll(std::string text, const std::string& search, const std::string& replacement);

// Dotted versions part by part: 1 when a is greater, -1 when smaller, 0 otherwise. A part that is
// not a number counts as smaller than any number; parts beyond the shorter version are ignored.
int CompareVersion(const std::string& a, const std::string& b);

}  // namespace base
