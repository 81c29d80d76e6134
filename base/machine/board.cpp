/*
 * Reads the DMI board vendor attribute below a given root and strips line breaks, blanks and the
 * word "Manufacturer" from it.
 */
#include "base/machine/board.h"

#include "platform/file/system_file.h"

namespace base {
namespace {

void RemoveAll(std::string& text, std::string_view part) {
  // The next search starts at the erase position, because erasing shifts the following text there.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
}

}  // namespace

std::string CleanManufacturerText(std::string_view text) {
  std::string out(text);
  for (std::string_view part : {"\r", "\n", " ", "Manufacturer"}) RemoveAll(out, part);
  return out;
}

std::string GetBaseBoardManufacturer(const std::filesystem::path& root) {
  return CleanManufacturerText(platform::ReadAttribute(root / "sys/class/dmi/id/board_vendor"));
}

}  // namespace base
