// Finding values in response header text, as the second client does for the charset and the
// content length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Matches pattern (ECMAScript syntax, its first parenthesised group captured) against text
// repeatedly, ignoring case; out gets each match's group, without repeats (compared ignoring
// ASCII case), in order of first appearance. false when pattern or text is empty or the pattern
// cannot be parsed; true otherwise, even with no match.
bool RegexFindAll(std::string_view pattern, std::string_view text, std::vector<std::string>& out);

// What the second client reads from one reply's header block: the first "charset=" value
// (`default_charset` when there is none) and the first "Content-Length: " number (0 when there
// is none or it does not fit).
struct HeaderFacts {
  std::string charset;
  std::uint64_t content_length = 0;
};
HeaderFacts ReadHeaderFacts(std::string_view block, std::string_view default_charset);

}  // namespace base
