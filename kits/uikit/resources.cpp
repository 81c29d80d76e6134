/*
 * Holds the kit's resources in one process-wide store behind a mutex: the entries of a skin zip, a
 * resource folder and pinned files kept by absolute name. SetResourceZip parses the whole archive
 * into locals before it takes the lock, so a failed read leaves the previous entries in place.
 * LoadResource looks in the zip entries, then in the pinned files, then on disk, and it releases
 * the lock before it reads any file. ResetResources empties all three.
 */
#include "kits/uikit/resources.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "platform/library/on_demand_library.h"

namespace uikit {
namespace {

// libarchive is opened when a skin archive is first read, not at every start.
#define KESTRIM_ARCHIVE_FUNCTIONS(X) \
  X(archive_entry_filetype) \
  X(archive_entry_pathname) \
  X(archive_read_data) \
  X(archive_read_free) \
  X(archive_read_new) \
  X(archive_read_next_header) \
  X(archive_read_open_memory) \
  X(archive_read_support_format_zip)
KESTRIM_LIBRARY_TABLE(ArchiveApi, KESTRIM_ARCHIVE_FUNCTIONS)

constinit platform::OnDemandLibrary<ArchiveApi> g_archive("libarchive.so.13");

// entries maps each regular zip member's path to its data. order lists every header name in
// archive order, including directories. folder is where relative names are read from disk.
struct Store {
  std::mutex mutex;
  std::map<std::string, Bytes, std::less<>> entries;
  std::vector<std::string> order;
  std::filesystem::path folder;
  std::map<std::string, Bytes, std::less<>> pinned;  // checked files, by absolute name
};

Store& GetStore() {
  static Store store;
  return store;
}

// Gives nothing for a path that is missing, not a regular file or cannot be opened.
std::optional<Bytes> ReadFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
}

}  // namespace

// Empty input, or libarchive failing to load, returns false and leaves the store unchanged. Any
// header or data error also returns false and keeps the old store. A repeated name keeps the data
// of its last entry but appears twice in order.
bool SetResourceZip(std::span<const unsigned char> zip) {
  if (zip.empty()) return false;
  const ArchiveApi* lib = g_archive.Load();
  if (lib == nullptr) return false;
  std::unique_ptr<archive, decltype(lib->archive_read_free)> reader(lib->archive_read_new(), lib->archive_read_free);
  if (!reader) return false;
  lib->archive_read_support_format_zip(reader.get());
  if (lib->archive_read_open_memory(reader.get(), zip.data(), zip.size()) != ARCHIVE_OK) return false;
  std::map<std::string, Bytes, std::less<>> entries;
  std::vector<std::string> order;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = lib->archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    const char* name = lib->archive_entry_pathname(entry);
    if (name == nullptr) return false;
    order.emplace_back(name);
    // Only regular files get data, so a directory is listed in order but LoadResource cannot find
    // it.
    if (lib->archive_entry_filetype(entry) != AE_IFREG) continue;
    Bytes data;
    unsigned char buffer[16384];
    la_ssize_t n = 0;
    while ((n = lib->archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
      data.insert(data.end(), buffer, buffer + n);
    }
    if (n < 0) return false;
    entries[name] = std::move(data);
  }
  // The loop ends on EOF or on any error; only EOF means the whole archive was read.
  if (rc != ARCHIVE_EOF) return false;
  Store& store = GetStore();
  std::lock_guard lock(store.mutex);
  store.entries = std::move(entries);
  store.order = std::move(order);
  return true;
}

// Only the folder changes; a zip entry of the same name still wins in LoadResource.
void SetResourcePath(const std::filesystem::path& folder) {
  Store& store = GetStore();
  std::lock_guard lock(store.mutex);
  store.folder = folder;
}

void ResetResources() {
  Store& store = GetStore();
  std::lock_guard lock(store.mutex);
  store.entries.clear();
  store.order.clear();
  store.folder.clear();
  store.pinned.clear();
}

// A later pin replaces an earlier one with the same name.
void PinFileResource(std::string name, Bytes bytes) {
  Store& store = GetStore();
  std::lock_guard lock(store.mutex);
  store.pinned[std::move(name)] = std::move(bytes);
}

// Returns a copy of the stored bytes. The folder is copied out under the lock, so the disk read
// runs without holding the mutex.
std::optional<Bytes> LoadResource(std::string_view name) {
  if (name.empty()) return std::nullopt;
  Store& store = GetStore();
  std::filesystem::path folder;
  {
    std::lock_guard lock(store.mutex);
    auto it = store.entries.find(name);
    if (it != store.entries.end()) return it->second;
    if (auto pin = store.pinned.find(name); pin != store.pinned.end()) return pin->second;
    folder = store.folder;
  }
  const std::filesystem::path path(name);
  // An absolute name that is not pinned is read straight from disk.
  if (path.is_absolute()) return ReadFile(path);
  // A relative name never leaves the resource folder.
  if (folder.empty() || path.lexically_normal().string().starts_with("..")) return std::nullopt;
  return ReadFile(folder / path);
}

// Returns a copy, so the caller does not hold the lock while using the list.
std::vector<std::string> ResourceZipEntries() {
  Store& store = GetStore();
  std::lock_guard lock(store.mutex);
  return store.order;
}

std::string ZipReaderFailure() { return g_archive.Failure(); }

}  // namespace uikit
