/*
 * Keeps one process-wide table of resource entries behind a mutex: each registration appends its
 * entries, and each lookup scans them in registration order and returns the first that matches
 * both id and type.
 */
#include "platform/resources.h"

#include <vector>

#include "platform/thread/mutex.h"

namespace platform {
namespace {

struct Table {
  Mutex mutex;
  std::vector<ResourceEntry> entries GUARDED_BY(mutex);
};

// The local static is built on first call, so a registration run from another file's static
// initialiser finds the table ready.
Table& GetTable() {
  static Table table;
  return table;
}

}  // namespace

bool RegisterResources(const ResourceEntry* entries, std::size_t count) {
  Table& table = GetTable();
  MutexLock lock(table.mutex);
  table.entries.insert(table.entries.end(), entries, entries + count);
  return true;
}

std::optional<std::span<const unsigned char>> FindResource(std::string_view type, int id) {
  Table& table = GetTable();
  MutexLock lock(table.mutex);
  for (const ResourceEntry& e : table.entries) {
    if (e.id == id && type == e.type) return std::span<const unsigned char>(e.begin, e.end);
  }
  return std::nullopt;
}

}  // namespace platform
