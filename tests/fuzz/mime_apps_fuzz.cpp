// A mimeapps.list text: the default looked up, then ours set for two types. Whatever the text
// held, afterwards it names ours as the default of both, and setting it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/mime_apps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace desktop = platform::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> types = {"application/vnd.android.package-archive", "x-scheme-handler/kestrim"};
  const std::string ours = "kestrim-apk.desktop";
  (void)desktop::DefaultApplicationIn(text, types[0]);
  const std::string set = desktop::WithDefaultApplication(text, types, ours);
  for (const std::string& type : types) {
    if (desktop::DefaultApplicationIn(set, type) != ours) __builtin_trap();
  }
  if (desktop::WithDefaultApplication(set, types, ours) != set) __builtin_trap();
  return 0;
}
