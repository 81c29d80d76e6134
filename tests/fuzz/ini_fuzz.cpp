// The analytics kit's INI text: a value looked up and values written into it. The input's first
// line names the section, the second the key, the rest is the file's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vantor_sdk/src/report/utils/ini_file.h"

namespace {

std::string TakeLine(std::string& rest) {
  const std::size_t end = rest.find('\n');
  std::string line = rest.substr(0, end);
  rest.erase(0, end == std::string::npos ? rest.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string rest(reinterpret_cast<const char*>(data), size);
  const std::string section = TakeLine(rest);
  const std::string key = TakeLine(rest);
  (void)Vantor::utils::IniFindValue(rest, section, key);
  const std::string written = Vantor::utils::IniApplyValues(rest, {{section, {{key, "1"}, {"vnt_uid", "x"}}}});
  (void)Vantor::utils::IniFindValue(written, section, key);
  return 0;
}
