#include "platform/resources.h"

#include <mutex>
#include <vector>

namespace platform {
namespace {

struct Table {
  std::mutex mutex;
  std::vector<ResourceEntry> entries;
};

Table& GetTable() {
  static Table table;
  return table;
}

}  // namespace

bool RegisterResources(const ResourceEntry* entries, std::size_t count) {
  Table& table = GetTable();
  std::lock_guard lock(table.mutex);
  table.entries.insert(table.entries.end(), entries, entries + count);
  return true;
}

std::optional<std::span<const unsigned char>> FindResource(std::string_view type, int id) {
  Table& table = GetTable();
  std::lock_guard lock(table.mutex);
  for (const ResourceEntry& e : table.entries) {
    if (e.id == id && type == e.type) return std::span<const unsigned char>(e.begin, e.end);
  }
  return std::nullopt;
}

}  // namespace platform
