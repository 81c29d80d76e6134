#include "kits/archive/plugin/parallel_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "kits/archive/plugin/descriptor_source.h"
#include "kits/archive/plugin/seven_zip_layout.h"
#include "platform/file/unique_fd.h"

namespace k7z {
namespace {

constexpr std::size_t kBufferSize = 256 << 10;
constexpr uint64_t kMinStretch = 1 << 20;
constexpr unsigned kMaxDecoders = 4;
// Each decoder holds a dictionary (up to the archive's, 32 MiB for 7zz -mx=5). With files this
// small on average the writer's per-file work is a large share, and one decoder keeps memory low.
constexpr uint64_t kParallelMinAverageFile = 256 << 10;

struct Entry {
  std::string rel;  // normalised, relative to the destination
  bool dir = false;
  mode_t perm = 0;
  uint64_t size = 0;
  bool atime_set = false, mtime_set = false;
  timespec atime{}, mtime{};
  int64_t stream = -1;
};

// Lists the entries as the sequential path sees them; nullopt for anything it would refuse or
// treat specially.
std::optional<std::vector<Entry>> ListEntries(int archive_fd, uint64_t archive_size, const Layout& layout) {
  DescriptorSource source(archive_fd, archive_size);
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  archive_read_support_format_7zip(in.get());
  if (source.Open(in.get()) != ARCHIVE_OK) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(std::min<std::size_t>(layout.entry_stream.size(), 1 << 16));
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(in.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    const char* raw = archive_entry_pathname(e);
    // A name libarchive cannot convert (a lone UTF-16 surrogate) is taken as the layout reads it.
    if (rc == ARCHIVE_WARN && raw == nullptr && entries.size() < layout.names.size()) {
      raw = layout.names[entries.size()].c_str();
    } else if (rc != ARCHIVE_OK) {
      return std::nullopt;
    }
    const mode_t type = archive_entry_filetype(e);
    if (raw == nullptr || !SafeName(raw) || !NameFits(raw) || (type != AE_IFREG && type != AE_IFDIR) ||
        archive_entry_hardlink(e) != nullptr) {
      return std::nullopt;
    }
    Entry entry;
    const std::string_view name = raw;
    for (std::size_t start = 0; start <= name.size();) {
      const std::size_t end = std::min(name.find('/', start), name.size());
      const std::string_view part = name.substr(start, end - start);
      if (!part.empty() && part != ".") {
        if (!entry.rel.empty()) entry.rel += '/';
        entry.rel += part;
      }
      start = end + 1;
    }
    if (entry.rel.empty()) return std::nullopt;
    entry.dir = type == AE_IFDIR;
    entry.perm = ExtractedMode(archive_entry_perm(e), entry.dir);
    entry.size = static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
    entry.atime_set = archive_entry_atime_is_set(e);
    entry.mtime_set = archive_entry_mtime_is_set(e);
    entry.atime = {archive_entry_atime(e), archive_entry_atime_nsec(e)};
    entry.mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Orders paths so that a path's descendants directly follow it ('/' before any other byte).
bool PathLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Matches the listing with the layout and checks that no two entries claim one path and that no
// file stands where another entry needs a folder.
bool Match(std::vector<Entry>& entries, const Layout& layout) {
  if (entries.size() != layout.entry_stream.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    e.stream = layout.entry_stream[i];
    if (e.stream >= 0) {
      const Stream& stream = layout.streams[static_cast<std::size_t>(e.stream)];
      if (e.dir || stream.size != e.size || !CanDecode(layout.folders[stream.folder])) return false;
    } else if (e.size != 0) {
      return false;
    }
  }
  std::vector<const Entry*> sorted;
  sorted.reserve(entries.size());
  for (const Entry& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return PathLess(a->rel, b->rel); });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const Entry& prev = *sorted[i - 1];
    const std::string& next = sorted[i]->rel;
    if (next == prev.rel) return false;
    if (!prev.dir && next.size() > prev.rel.size() && next.compare(0, prev.rel.size(), prev.rel) == 0 &&
        next[prev.rel.size()] == '/') {
      return false;
    }
  }
  return true;
}

// The memory available now; 0 when unknown.
uint64_t AvailableMemory() {
  const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

// The process's umask without changing it (which would race with other threads); -1 if unknown.
int CurrentUmask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return -1;
  char line[256];
  int mask = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<int>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

int OpenBeneath(int base, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, base, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// A name for a new file beside the one it replaces: random, so that no entry of an archive can
// be made to meet it.
std::string RandomName() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<uint64_t>(getpid()) << 32);
  }
  char name[40];
  std::snprintf(name, sizeof name, ".kestrim-%016llx.part", static_cast<unsigned long long>(value));
  return name;
}

constexpr int kNameTries = 8;

// A new file in `dir` that no name reaches (O_TMPFILE); where the file system has none, a file
// under a random name made with O_EXCL, whose name goes to `name`.
int CreateUnnamed(int dir, mode_t perm, std::string* name) {
  const int fd = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, perm);
  if (fd >= 0) return fd;
  for (int i = 0; i < kNameTries; ++i) {
    std::string candidate = RandomName();
    const int named = openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (named >= 0) {
      *name = std::move(candidate);
      return named;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Gives the unnamed file open on `fd` a random name in `dir`, which fails rather than take a
// name that exists. Through "/proc/self/fd/N" (no privilege needed), else AT_EMPTY_PATH (which
// needs CAP_DAC_READ_SEARCH).
bool LinkUnnamed(int fd, int dir, std::string* name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int i = 0; i < kNameTries; ++i) {
    std::string candidate = RandomName();
    if (linkat(AT_FDCWD, proc.c_str(), dir, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        (errno != EEXIST && linkat(fd, "", dir, candidate.c_str(), AT_EMPTY_PATH) == 0)) {
      *name = std::move(candidate);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// A piece of a decoded buffer that belongs to one entry.
struct Piece {
  uint32_t entry;
  uint64_t offset;  // in the entry
  std::size_t begin, size;  // in the buffer
  uint32_t crc;
};

struct Filled {
  std::size_t buffer;
  std::vector<Piece> pieces;
};

struct Unit {
  uint32_t folder;
  Stretch stretch;
  bool cut;
};

class Extraction {
 public:
  Extraction(const Layout& layout, std::vector<Entry> entries, int archive_fd, int base_fd)
      : layout_(layout), entries_(std::move(entries)), archive_fd_(archive_fd), base_fd_(base_fd) {}

  // true when every entry was extracted; otherwise `damaged()` tells whether the archive was at
  // fault (what failed is removed, the rest stays) or not (everything created is removed).
  bool Run() {
    start_time_ = {time(nullptr), 0};
    // Per folder: the entries of its streams in output order.
    folder_entries_.resize(layout_.folders.size());
    stream_entry_.assign(layout_.streams.size(), -1);
    files_.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].stream >= 0) stream_entry_[static_cast<std::size_t>(entries_[i].stream)] = static_cast<int64_t>(i);
      files_[i].remaining = entries_[i].size;
    }
    for (std::size_t f = 0; f < layout_.folders.size(); ++f) {
      const Folder& folder = layout_.folders[f];
      for (uint32_t s = folder.first_stream; s < folder.first_stream + folder.stream_count; ++s) {
        if (stream_entry_[s] >= 0 && layout_.streams[s].size > 0) folder_entries_[f].push_back(s);
      }
      if (folder_entries_[f].empty()) continue;
      const std::vector<Stretch> stretches = SplitLzma2(archive_fd_, folder, kMinStretch);
      // Every stretch but the last ends where the next begins, without an end mark of its own.
      for (std::size_t i = 0; i < stretches.size(); ++i) {
        units_.push_back({static_cast<uint32_t>(f), stretches[i], i + 1 < stretches.size()});
      }
    }
    std::sort(units_.begin(), units_.end(),
              [](const Unit& a, const Unit& b) { return a.stretch.out_size > b.stretch.out_size; });

    uint64_t data_bytes = 0, data_files = 0;
    for (const Entry& e : entries_) {
      data_bytes += e.size;
      data_files += e.size > 0;
    }
    const bool small_files = data_files > 0 && data_bytes / data_files < kParallelMinAverageFile;
    const unsigned decoders = std::min<unsigned>({small_files ? 1u : kMaxDecoders,
                                                  std::max(1u, std::thread::hardware_concurrency()),
                                                  static_cast<unsigned>(units_.size())});
    // CRCs are computed where there is slack: by the writer behind a single decoder.
    crc_in_writer_ = decoders == 1;
    umask_ = CurrentUmask();
    memory_budget_ = DecoderBudget(AvailableMemory());
    const std::size_t buffers = 2 * decoders + 2;
    for (std::size_t i = 0; i < buffers; ++i) {
      pool_.emplace_back(new uint8_t[kBufferSize]);
      free_.push_back(i);
    }
    active_ = decoders;
    std::vector<std::thread> threads;
    bool ok = false;
    try {
      for (unsigned i = 0; i < decoders; ++i) threads.emplace_back([this] { Decode(); });
      ok = threads.size() == decoders && CreateEmptyEntries() && WriteAll();
    } catch (const std::exception&) {
      ok = false;  // no thread or no memory: the started decoders are stopped below
    }
    if (!ok) Fail(false);
    for (std::thread& t : threads) t.join();
    if (damaged_.load()) {
      RemoveUnfinished();
      FixFolders();
      return false;
    }
    ok = ok && !failed_.load();
    for (std::size_t i = 0; ok && i < entries_.size(); ++i) ok = entries_[i].dir || files_[i].finished;
    ok = ok && FixFolders();
    if (!ok) Undo();
    return ok;
  }

  bool damaged() const { return damaged_.load(); }
  const std::string& error() const { return error_; }

 private:
  struct FileState {
    int fd = -1;
    platform::UniqueFd parent;  // while the file replaces one that was there
    std::string temp;           // its random name in `parent`, when it has one (only this run made it)
    uint64_t remaining = 0;
    bool finished = false;
    std::vector<std::pair<uint64_t, std::pair<uint64_t, uint32_t>>> crcs;  // offset -> (size, crc)
  };

  // Stops the decoders; `damage` when the archive is at fault.
  void Fail(bool damage) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
      if (damage) damaged_ = true;
    }
    cv_.notify_all();
  }

  // Decoder thread: takes units until none are left, each once its window fits the budget.
  void Decode() {
    try {
      for (std::size_t u = next_unit_++; u < units_.size() && !failed_.load(); u = next_unit_++) {
        const Unit& unit = units_[u];
        const uint64_t memory = DecoderMemory(layout_.folders[unit.folder], unit.stretch.out_size);
        {
          std::unique_lock<std::mutex> lock(mutex_);
          cv_.wait(lock, [&] { return failed_ || MayStartDecoder(memory_in_use_, memory, memory_budget_); });
          if (failed_) break;
          memory_in_use_ += memory;
        }
        const bool ok = DecodeUnit(unit);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          memory_in_use_ -= memory;
        }
        cv_.notify_all();
        if (!ok) break;
      }
    } catch (const std::exception&) {
      Fail(false);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --active_;
    }
    cv_.notify_all();
  }

  // Damage in a folder's packed bytes: none of its files is kept.
  void FolderDamaged(uint32_t folder) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      damaged_folders_.insert(folder);
    }
    Fail(true);
  }

  bool DecodeUnit(const Unit& unit) {
    const Folder& folder = layout_.folders[unit.folder];
    const std::vector<uint32_t>& streams = folder_entries_[unit.folder];
    StretchDecoder decoder;
    if (!decoder.Start(archive_fd_, folder, unit.stretch.pack_begin, unit.stretch.pack_end, unit.stretch.out_size,
                       unit.cut)) {
      FolderDamaged(unit.folder);
      return false;
    }
    uint64_t pos = unit.stretch.out_begin;
    const uint64_t end = pos + unit.stretch.out_size;
    // The first stream that ends after `pos`.
    std::size_t s = static_cast<std::size_t>(
        std::upper_bound(streams.begin(), streams.end(), pos,
                         [&](uint64_t p, uint32_t st) { return p < layout_.streams[st].offset + layout_.streams[st].size; }) -
        streams.begin());
    while (pos < end) {
      std::size_t buffer = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return failed_ || !free_.empty(); });
        if (failed_) return false;
        buffer = free_.back();
        free_.pop_back();
      }
      uint8_t* data = pool_[buffer].get();
      const int64_t got = decoder.Read(data, static_cast<std::size_t>(std::min<uint64_t>(kBufferSize, end - pos)));
      if (got <= 0) {
        Release(buffer);
        FolderDamaged(unit.folder);
        return false;
      }
      Filled filled{buffer, {}};
      const uint64_t chunk_end = pos + static_cast<uint64_t>(got);
      for (; s < streams.size(); ++s) {
        const Stream& st = layout_.streams[streams[s]];
        if (st.offset >= chunk_end) break;
        const uint64_t from = std::max(pos, st.offset), to = std::min(chunk_end, st.offset + st.size);
        if (from < to) {
          const std::size_t begin = static_cast<std::size_t>(from - pos), size = static_cast<std::size_t>(to - from);
          const uint32_t crc = st.crc && !crc_in_writer_ ? static_cast<uint32_t>(crc32(0, data + begin, static_cast<uInt>(size))) : 0;
          filled.pieces.push_back({static_cast<uint32_t>(stream_entry_[streams[s]]), from - st.offset, begin, size, crc});
        }
        if (st.offset + st.size > chunk_end) break;
      }
      pos = chunk_end;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        filled_.push_back(std::move(filled));
      }
      cv_.notify_all();
    }
    // The stream must end where its declared size does.
    if (!decoder.EndsHere()) {
      FolderDamaged(unit.folder);
      return false;
    }
    return true;
  }

  void Release(std::size_t buffer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(buffer);
    }
    cv_.notify_all();
  }

  // Writer: the calling thread.
  bool WriteAll() {
    for (;;) {
      Filled filled;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return failed_ || !filled_.empty() || active_ == 0; });
        if (failed_) return false;
        if (filled_.empty()) return true;
        filled = std::move(filled_.front());
        filled_.pop_front();
      }
      bool ok = true;
      for (const Piece& p : filled.pieces) {
        if (!(ok = WritePiece(p, pool_[filled.buffer].get()))) break;
      }
      Release(filled.buffer);
      if (!ok) return false;
    }
  }

  bool WritePiece(const Piece& p, const uint8_t* data) {
    FileState& file = files_[p.entry];
    if (file.fd < 0 && (file.fd = Create(p.entry)) < 0) return false;
    if (!platform::WriteAllAt(file.fd, data + p.begin, p.size, static_cast<off_t>(p.offset))) return false;
    const uint32_t crc = crc_in_writer_ && entries_[p.entry].stream >= 0 &&
                                 layout_.streams[static_cast<std::size_t>(entries_[p.entry].stream)].crc
                             ? static_cast<uint32_t>(crc32(0, data + p.begin, static_cast<uInt>(p.size)))
                             : p.crc;
    file.crcs.push_back({p.offset, {p.size, crc}});
    file.remaining -= p.size;
    return file.remaining > 0 || Finish(p.entry);
  }

  bool CreateEmptyEntries() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.dir) {
        if (!EnsureDir(e.rel)) return false;
        continue;
      }
      if (e.size > 0) continue;
      if ((files_[i].fd = Create(i)) < 0 || !Finish(i)) return false;
    }
    return true;
  }

  // The folder `rel` (created where missing, one level after another below the destination's
  // descriptor, never through a link); -1 when it cannot be had. Folders are remembered as a
  // tree of names, so that memory grows with the names, not with their depth.
  int EnsureDir(const std::string& rel) {
    std::size_t node = 0;  // the destination
    bool known = true;
    std::vector<std::string> missing;  // below the last known node
    for (std::size_t start = 0; start < rel.size();) {
      const std::size_t slash = std::min(rel.find('/', start), rel.size());
      std::string leaf = rel.substr(start, slash - start);
      start = slash + 1;
      if (known) {
        const auto it = dir_index_.find({node, leaf});
        if (it != dir_index_.end()) {
          node = it->second;
          continue;
        }
        known = false;
      }
      missing.push_back(std::move(leaf));
    }
    if (known) return OpenBeneath(base_fd_, rel, O_PATH | O_DIRECTORY, 0);
    platform::UniqueFd dir(node == 0 ? fcntl(base_fd_, F_DUPFD_CLOEXEC, 0)
                                     : OpenBeneath(base_fd_, DirPath(node), O_PATH | O_DIRECTORY, 0));
    for (std::string& leaf : missing) {
      if (!dir) return -1;
      const bool created = mkdirat(dir.get(), leaf.c_str(), 0755) == 0;
      if (!created && errno != EEXIST) return -1;
      dir.reset(openat(dir.get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir) return -1;
      dirs_.push_back({node, leaf, created});
      dir_index_.emplace(std::make_pair(node, std::move(leaf)), dirs_.size());
      node = dirs_.size();
    }
    return dir.release();
  }

  // The path of a folder of the tree, relative to the destination.
  std::string DirPath(std::size_t node) const {
    std::vector<const std::string*> parts;
    for (; node != 0; node = dirs_[node - 1].parent) parts.push_back(&dirs_[node - 1].leaf);
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!path.empty()) path += '/';
      path += **it;
    }
    return path;
  }

  int Create(std::size_t entry) {
    const std::string& rel = entries_[entry].rel;
    const std::size_t slash = rel.rfind('/');
    platform::UniqueFd parent(slash == std::string::npos ? fcntl(base_fd_, F_DUPFD_CLOEXEC, 0)
                                                         : EnsureDir(rel.substr(0, slash)));
    if (!parent) return -1;
    const std::string leaf = rel.substr(slash == std::string::npos ? 0 : slash + 1);
    const mode_t perm = entries_[entry].perm;
    const int fd = openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd >= 0) {
      created_files_.push_back(static_cast<uint32_t>(entry));
      return fd;
    }
    // A file already there (an earlier, interrupted run): a new file, unnamed or under a random
    // name (so that no entry of the archive can be it), is put over it once complete, so it is
    // never seen half written. A folder there is not ours to replace.
    struct stat st {};
    if (errno != EEXIST || fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      return -1;
    }
    FileState& file = files_[entry];
    file.temp.clear();
    const int temp = CreateUnnamed(parent.get(), perm, &file.temp);
    if (temp < 0) return -1;
    file.parent = std::move(parent);
    return temp;
  }

  bool Times(const Entry& e, timespec out[2]) const {
    if (!e.atime_set && !e.mtime_set) return false;
    out[0] = e.atime_set ? e.atime : start_time_;
    out[1] = e.mtime_set ? e.mtime : start_time_;
    return true;
  }

  // Removes `rel` below the destination, never through a link.
  void UnlinkBeneath(const std::string& rel, int flags) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) {
      unlinkat(base_fd_, rel.c_str(), flags);
      return;
    }
    const platform::UniqueFd parent(OpenBeneath(base_fd_, rel.substr(0, slash), O_PATH | O_DIRECTORY, 0));
    if (parent) unlinkat(parent.get(), rel.c_str() + slash + 1, flags);
  }

  // Removes the file of `entry` as it stands (its new copy while it replaces one).
  void RemoveFile(std::size_t entry) {
    FileState& file = files_[entry];
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    if (file.parent) {
      if (!file.temp.empty()) unlinkat(file.parent.get(), file.temp.c_str(), 0);
      file.temp.clear();
      file.parent.reset();
    } else if (file.finished ||
               std::find(created_files_.begin(), created_files_.end(), entry) != created_files_.end()) {
      UnlinkBeneath(entries_[entry].rel, 0);
    }
    file.finished = false;
  }

  // Checks the CRC and gives the file its mode and times. A file whose CRC fails is removed and
  // the folder goes on; the archive is reported damaged at the end.
  bool Finish(std::size_t entry) {
    FileState& file = files_[entry];
    const Entry& e = entries_[entry];
    if (e.stream >= 0) {
      const std::optional<uint32_t> expected = layout_.streams[static_cast<std::size_t>(e.stream)].crc;
      if (expected) {
        std::sort(file.crcs.begin(), file.crcs.end());
        uLong crc = 0;
        for (const auto& [offset, piece] : file.crcs) crc = crc32_combine(crc, piece.second, static_cast<z_off_t>(piece.first));
        if (crc != *expected) {
          RemoveFile(entry);
          damaged_ = true;
          if (error_.empty()) error_ = "CRC error in " + e.rel;
          return true;
        }
      }
    }
    timespec times[2];
    // Created with its mode: only a umask that took bits away needs a change.
    const bool exact = umask_ >= 0 && (e.perm & static_cast<mode_t>(umask_)) == 0;
    bool ok = (exact || fchmod(file.fd, e.perm) == 0) && (!Times(e, times) || futimens(file.fd, times) == 0);
    if (ok && file.parent) ok = PutInPlace(entry);
    ok = close(file.fd) == 0 && ok;
    file.fd = -1;
    file.parent.reset();
    file.temp.clear();
    file.finished = ok;
    return ok;
  }

  // Puts the new file of `entry` over the one that was there: named first (when unnamed), then
  // renamed. What then stands at the entry's name must be the file whose CRC was checked.
  bool PutInPlace(std::size_t entry) {
    FileState& file = files_[entry];
    const int dir = file.parent.get();
    if (file.temp.empty() && !LinkUnnamed(file.fd, dir, &file.temp)) return false;
    const std::string& rel = entries_[entry].rel;
    const std::size_t slash = rel.rfind('/');
    const char* leaf = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (renameat(dir, file.temp.c_str(), dir, leaf) != 0) {
      unlinkat(dir, file.temp.c_str(), 0);
      return false;
    }
    file.temp.clear();
    struct stat written {}, placed {};
    return fstat(file.fd, &written) == 0 && fstatat(dir, leaf, &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
           written.st_dev == placed.st_dev && written.st_ino == placed.st_ino;
  }

  // Folders get their times last, deepest first, as the sequential path does; those created
  // here get 0755 whatever the umask, those that were there keep their mode.
  bool FixFolders() {
    bool ok = true;
    if (umask_ < 0 || (umask_ & 0755) != 0) {
      for (std::size_t node = 1; node <= dirs_.size(); ++node) {
        if (!dirs_[node - 1].created) continue;
        const int fd = OpenBeneath(base_fd_, DirPath(node), O_RDONLY | O_DIRECTORY, 0);
        ok = fd >= 0 && fchmod(fd, 0755) == 0 && ok;
        if (fd >= 0) close(fd);
      }
    }
    std::vector<const Entry*> dirs;
    for (const Entry& e : entries_) {
      if (e.dir) dirs.push_back(&e);
    }
    std::sort(dirs.begin(), dirs.end(), [](const Entry* a, const Entry* b) { return a->rel > b->rel; });
    for (const Entry* e : dirs) {
      timespec times[2];
      if (!Times(*e, times)) continue;
      const int fd = OpenBeneath(base_fd_, e->rel, O_RDONLY | O_DIRECTORY, 0);
      ok = fd >= 0 && futimens(fd, times) == 0 && ok;
      if (fd >= 0) close(fd);
    }
    return ok;
  }

  // After damage: the files that did not complete, and those of a folder whose packed bytes
  // are damaged, are removed; the others stay.
  void RemoveUnfinished() {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.dir) continue;
      const bool bad_folder =
          e.stream >= 0 && damaged_folders_.count(layout_.streams[static_cast<std::size_t>(e.stream)].folder) != 0;
      if (!files_[i].finished || bad_folder) RemoveFile(i);
    }
  }

  void Undo() {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].parent) RemoveFile(i);
      if (files_[i].fd >= 0) close(files_[i].fd);
      files_[i].fd = -1;
    }
    for (auto it = created_files_.rbegin(); it != created_files_.rend(); ++it) UnlinkBeneath(entries_[*it].rel, 0);
    for (std::size_t node = dirs_.size(); node > 0; --node) {
      if (dirs_[node - 1].created) UnlinkBeneath(DirPath(node), AT_REMOVEDIR);
    }
  }

  const Layout& layout_;
  std::vector<Entry> entries_;
  const int archive_fd_;
  const int base_fd_;
  timespec start_time_{};
  bool crc_in_writer_ = false;
  int umask_ = -1;
  std::vector<std::vector<uint32_t>> folder_entries_;
  std::vector<int64_t> stream_entry_;
  std::vector<Unit> units_;
  std::atomic<std::size_t> next_unit_{0};

  std::vector<std::unique_ptr<uint8_t[]>> pool_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::size_t> free_;  // guarded by mutex_
  std::deque<Filled> filled_;      // guarded by mutex_
  unsigned active_ = 0;            // decoders still running; guarded by mutex_
  uint64_t memory_budget_ = 0;
  uint64_t memory_in_use_ = 0;     // by running decoders; guarded by mutex_
  std::atomic<bool> failed_{false};
  std::atomic<bool> damaged_{false};
  std::set<uint32_t> damaged_folders_;  // guarded by mutex_

  // Writer only.
  std::string error_;
  std::vector<FileState> files_;
  struct Dir {
    std::size_t parent;  // 0 for the destination, else 1 + the index in dirs_
    std::string leaf;
    bool created;  // by this run
  };
  std::vector<Dir> dirs_;  // a folder's parent always comes before it
  std::map<std::pair<std::size_t, std::string>, std::size_t> dir_index_;
  std::vector<uint32_t> created_files_;  // entries
};

}  // namespace

bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool NameFits(std::string_view name) {
  if (name.size() >= PATH_MAX) return false;
  std::size_t depth = 0;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (end - start > NAME_MAX) return false;
    if (end > start && ++depth > kMaxDepth) return false;
    start = end + 1;
  }
  return true;
}

mode_t ExtractedMode(mode_t archive_perm, bool folder) { return folder || (archive_perm & 0111) ? 0755 : 0644; }

ParallelResult ExtractInParallel(int archive_fd, uint64_t archive_size, const std::string& base, std::string* error,
                                 std::vector<std::string>* names) try {
  LayoutError why = LayoutError::kNone;
  const std::optional<Layout> layout = ReadLayout(archive_fd, archive_size, &why);
  if (!layout) {
    if (why != LayoutError::kDamaged) return ParallelResult::kDeclined;
    if (error != nullptr) *error = "damaged archive header";
    return ParallelResult::kFailed;
  }
  // Only the sequential path needs the names, so they are copied only when it takes over.
  const auto decline = [&] {
    if (names != nullptr) *names = layout->names;
    return ParallelResult::kDeclined;
  };
  std::optional<std::vector<Entry>> entries = ListEntries(archive_fd, archive_size, *layout);
  if (!entries || !Match(*entries, *layout)) return decline();
  // The headers read twice are freed; hand their memory back before the dictionaries come.
  malloc_trim(0);
  const platform::UniqueFd base_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return decline();
  Extraction extraction(*layout, std::move(*entries), archive_fd, base_fd.get());
  if (extraction.Run()) return ParallelResult::kDone;
  if (!extraction.damaged()) return decline();
  if (error != nullptr) *error = extraction.error().empty() ? "corrupt data" : extraction.error();
  return ParallelResult::kFailed;
} catch (const std::exception&) {
  return ParallelResult::kDeclined;  // no memory: the sequential path takes over
}

}  // namespace k7z
