/*
 * Checks one outside text against the name-part rule: a length of 1 to 128, no ".." anywhere (so
 * "a..b" fails too), and no byte below 0x20, no DEL, no '/' and no '\'.
 */
#include "base/paths/name_part.h"

namespace base {

bool IsSafeNamePart(std::string_view text) {
  if (text.empty() || text.size() > kMaxNamePartLength) return false;
  if (text.find("..") != std::string_view::npos) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace base
