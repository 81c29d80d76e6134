// Scheme checks of addresses that come from outside (install settings, service replies, a
// caller): the one place that says whether a text is a web address and which scheme it names.
// Letters of the scheme compare without regard to ASCII case, as the scheme grammar allows;
// nothing is decoded or normalised. Pure functions; any thread.
#pragma once

#include <string_view>

namespace platform {

// true when `url` starts with `scheme`, compared without regard to ASCII case. `scheme` is lower
// case and carries the separator the caller requires: "https:" for the scheme alone, "https://"
// for an absolute address.
bool HasScheme(std::string_view url, std::string_view scheme);

// An absolute http or https address with a host, and no spaces or control characters anywhere.
bool IsWebAddress(std::string_view url);

}  // namespace platform
