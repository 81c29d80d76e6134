#include "platform/text/url_scheme.h"

namespace platform {

bool HasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

bool IsWebAddress(std::string_view url) {
  std::string_view rest;
  if (HasScheme(url, "https://")) rest = url.substr(8);
  else if (HasScheme(url, "http://")) rest = url.substr(7);
  else return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // The host ends at the path, query or fragment; an empty one, or user or port parts with no
  // host before them, name no machine.
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && host.front() != '@' && host.front() != ':';
}

}  // namespace platform
