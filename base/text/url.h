// Percent-encoding of the texts put into the product's "kestrim://" commands, and the test that
// an address from outside (a service reply, a caller) is a plain web link.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper-case hexadecimal).
std::string UrlEncode(std::string_view bytes);

// An absolute http or https link with a host and no spaces or control characters.
bool IsWebLink(std::string_view link);

}  // namespace base
