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
// cannot be parsed; true otherwise, even with no match. The matcher recurses once per character
// matched: not for long text from outside.
bool RegexFindAll(std::string_view pattern, std::string_view text, std::vector<std::string>& out);

// What the second client reads from one reply's header block, as RegexFindAll would with
// "charset=([A-Za-z0-9\-_]+)" and "Content-Length: ([0-9]+)", but by a plain scan, so that a
// header value of any length is safe: the first charset (`default_charset` when there is none)
// and the first content length (0 when there is none or it does not fit).
struct HeaderFacts {
  std::string charset;
  std::uint64_t content_length = 0;
};
HeaderFacts ReadHeaderFacts(std::string_view block, std::string_view default_charset);

}  // namespace base
