// The failure of a clipboard step ("OpenClipboard fail", ...) with the system error code of the
// failed call; thrown and caught inside the clipboard copy.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace base::clipboard {

class ClipboardException : public std::runtime_error {
 public:
  ClipboardException(const std::string& message, std::int32_t code)
      : std::runtime_error(message), error_code(code) {}

  std::int32_t error_code;
};

}  // namespace base::clipboard
