// One journal entry's fields as the diagnosis journal text takes them. The input holds the
// entry's time (8 bytes) and the raw fields ("NAME=value"), each ended by a NUL byte. The line
// made is one line: no control character but the tab, one line end at its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "sysinfo/diagnosis/journal_export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t usec = 0;
  const std::size_t head = std::min(size, sizeof usec);
  std::memcpy(&usec, data, head);
  std::string_view rest(reinterpret_cast<const char*>(data) + head, size - head);
  std::vector<std::string_view> parts;
  while (parts.size() < 5) {
    const std::size_t end = rest.find('\0');
    parts.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  parts.resize(5);
  const sysinfo::JournalFields fields{parts[0], parts[1], parts[2], parts[3], parts[4]};
  const std::string line = sysinfo::FormatJournalEntry(usec, fields);
  if (line.empty() || line.back() != '\n') __builtin_trap();
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) __builtin_trap();
  }
  return 0;
}
