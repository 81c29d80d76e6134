// Percent-encoding of the texts put into the product's "kestrim://" commands. Whether an address
// from outside is a web link is `platform::IsWebAddress`.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper-case hexadecimal).
std::string UrlEncode(std::string_view bytes);

}  // namespace base
