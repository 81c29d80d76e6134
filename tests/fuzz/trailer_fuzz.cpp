// The trailer at the end of the installer's file, read from a file holding the input, and the
// install text it yields.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "installer/install_trailer.h"
#include "tests/fuzz/install_text.h"

namespace {

// One file per process, rewritten for each input.
const std::string& InputPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrim-fuzz-trailer-" + std::to_string(::getpid());
  }();
  return path;
}

bool WriteInput(const uint8_t* data, size_t size) {
  const int fd = ::open(InputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t at = 0;
  while (at < size) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return at == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!WriteInput(data, size)) return 0;
  auto result = installer::trailer::ReadInstallText(InputPath());
  if (const auto* text = std::get_if<std::string>(&result)) fuzz::ExerciseInstallText(*text);
  return 0;
}
