#include "sysinfo/diagnosis/diagnosis_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <utility>

#include "base/log/logger.h"
#include "base/machine/cpu_facts.h"
#include "base/machine/os_facts.h"
#include "base/paths/product_paths.h"
#include "base/process/process_lookup.h"
#include "base/text/convert.h"
#include "kits/archive/bit7z.h"
#include "platform/file/unique_fd.h"
#include "platform/folders.h"
#include "platform/file/user_space.h"
#include "platform/file/tree_removal.h"
#include "platform/file/trusted_file_system.h"
#include "platform/identity.h"
#include "platform/person/person.h"
#include "platform/process/cpu_times.h"
#include "platform/thread/mutex.h"
#include "sysinfo/diagnosis/diagnosis_context.h"
#include "sysinfo/diagnosis/diagnosis_worker.h"
#include "sysinfo/diagnosis/journal_export.h"
#include "sysinfo/probes/graphic_info.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxDepth = 32;
constexpr uint64_t kMaxJournalBytes = 20ull * 1024 * 1024;
constexpr uint64_t kJournalSpanUs = 72ull * 3600 * 1000000;
constexpr char kPackName[] = ".pack.7z";

// A source or folder the user swapped for a link (or a file) anywhere on its way from the
// home, ~/.cache and ~/.local/share included, is left out of the collection, and said so.
void LeaveOut(const fs::path& path) {
  base::WriteLogLine("diagnosis leaves {} out: a link or a file on its way", path.string());
}

// Root acting for another user: the person's space is reached through the person's process
// alone (platform/person), never by root's own calls.
bool RootRun() { return platform::person::RouteToPersonsSpace() != platform::person::Route::kDirect; }
bool ThroughThePerson(const fs::path& path) { return RootRun() && platform::InUserHome(path); }

// A descriptor of its own for listing a folder (a dup would share the listing position).
int Reopen(int dir) { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Calls fn(name, state) for every entry of the open folder, in the order it lists them, with
// the entry's own state (a link is a link). An error while listing ends the listing. An entry
// on a mount root does not trust (the person's FUSE mount) is passed over before it is asked
// anything (platform/file/trusted_file_system.h).
template <typename Fn>
void ForEachEntry(int dir, Fn fn) {
  platform::MountJudge judge;
  if (!judge.Judge(dir).trusted()) return;
  const int copy = Reopen(dir);
  if (copy < 0) return;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return;
  }
  while (dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const platform::UniqueFd held(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held || !judge.Judge(held.get()).trusted()) continue;
    struct stat st {};
    if (::fstat(held.get(), &st) == 0) fn(name, st);
  }
  ::closedir(stream);
}

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The folder of the collection under way, for a run that ends without waiting for it: once
// abandoned, it is removed and nothing more is created in it. Every entry the collection makes
// in the folder, and the rename of its archive, happen under the mutex.
struct ActiveFolder {
  int parent = -1;
  int dir = -1;
  bool abandoned = false;
};
platform::Mutex g_folder_mutex;
ActiveFolder g_active GUARDED_BY(g_folder_mutex);

platform::Mutex g_hook_mutex;
std::function<void(std::string_view)> g_point_hook GUARDED_BY(g_hook_mutex);

void AtPoint(std::string_view point) {
  std::function<void(std::string_view)> hook;
  {
    platform::MutexLock lock(g_hook_mutex);
    hook = g_point_hook;
  }
  if (hook) hook(point);
}

// openat(dir, name, flags | O_CREAT, 0600) unless the folder was abandoned (-1, ECANCELED).
int CreateInFolder(int dir, const char* name, int flags) {
  platform::MutexLock lock(g_folder_mutex);
  if (g_active.abandoned) {
    errno = ECANCELED;
    return -1;
  }
  return ::openat(dir, name, flags | O_CREAT, 0600);
}

// A candidate has one name (a hard link could name any file of the machine, root's included)
// and is the user's own, or root's when it lies outside the home: the product's files in the
// install tree and the machine-wide data, where the user can place nothing.
bool Collectable(int fd, const struct stat& st) {
  if (st.st_nlink != 1) return false;
  if (st.st_uid == platform::GetInteractiveUser().uid) return true;
  if (st.st_uid != 0) return false;
  std::error_code ec;
  const fs::path where = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return !ec && where.is_absolute() && !platform::InUserHome(where);
}

// The file `target` made in the folder for `wanted` bytes of the collection's budget: nothing
// (the budget given back) when the budget cannot take them or the file cannot be made.
platform::UniqueFd ReserveTarget(DiagnosisFolder& folder, const std::string& target, uint64_t wanted) {
  const uint64_t granted = folder.Reserve(wanted);
  if (granted < wanted) {
    folder.Release(granted);
    return {};
  }
  platform::UniqueFd out(CreateInFolder(folder.fd(), target.c_str(), O_WRONLY | O_EXCL | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0) folder.Release(granted);
  return out;
}

// Copies at most kMaxFileBytes (the file's tail) of the open regular file into the folder as
// `target`; never overwrites. Left out when the collection's budget cannot take it, or when
// the file is not one to collect.
void CopyOpenFile(int src, const struct stat& st, const std::string& target, DiagnosisFolder& folder,
                  uint64_t max_bytes = kMaxFileBytes) {
  if (!Collectable(src, st)) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t wanted = std::min(size, max_bytes);
  platform::UniqueFd out = ReserveTarget(folder, target, wanted);
  if (out.get() < 0) return;
  off_t offset = static_cast<off_t>(size - wanted);
  uint64_t left = wanted;
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  while (left > 0) {
    const ssize_t n = ::pread(src, buffer.get(), std::min<uint64_t>(left, 1 << 16), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || DiagnosisStopRequested()) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out.get(), buffer.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        left = 0;
        break;
      }
      done += w;
    }
    if (left == 0) break;
    offset += n;
    left -= static_cast<uint64_t>(n);
  }
  folder.Release(left);
}

void CopySource(int fd, const std::string& name, const std::string& label, DiagnosisFolder& folder, int depth);

// Every entry of the open folder, in the order it lists them: regular files through the filter,
// folders walked; links, devices and the like are never opened.
void WalkFolder(int dir, const std::string& label, DiagnosisFolder& folder, int depth) {
  if (depth > kMaxDepth) return;
  ForEachEntry(dir, [&](const std::string& name, const struct stat& st) {
    if (DiagnosisStopRequested()) return;
    if (S_ISREG(st.st_mode) && !PassesLogFileFilter(name)) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    platform::UniqueFd child(::openat(dir, name.c_str(), kReadFlags | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
    if (child.get() >= 0) CopySource(child.get(), name, label, folder, depth + 1);
  });
}

void CopySource(int fd, const std::string& name, const std::string& label, DiagnosisFolder& folder, int depth) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    if (PassesLogFileFilter(name)) CopyOpenFile(fd, st, label + name, folder);
  } else if (S_ISDIR(st.st_mode)) {
    WalkFolder(fd, label, folder, depth);
  }
}

// Opens a source path without links, walked from the home when it lies there: a regular file
// or a folder, nothing else.
int OpenSource(const fs::path& path) {
  // Not a file root opens in a root run: CopyLogFiles asks the person's process for the logs
  // there, anything else of the person's is left out.
  if (ThroughThePerson(path)) {
    errno = EACCES;
    return -1;
  }
  platform::UniqueFd probe(platform::OpenNoFollow(path, O_PATH));
  if (probe.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP) LeaveOut(path);
    return -1;
  }
  // Nothing of a mount root does not trust is asked, not even its state.
  if (!platform::FileSystemTrustOf(probe.get()).trusted()) return -1;
  struct stat st {};
  if (::fstat(probe.get(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) LeaveOut(path);
  if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return -1;
  // Reopened through the descriptor, so the checked object is the one read.
  const std::string self = "/proc/self/fd/" + std::to_string(probe.get());
  return ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// The person's side of a root run: each list, state and read is asked of the person's process
// (platform::HeldFolder through it), which walks with the person's own rights and follows no
// link; root holds no descriptor there. What it cannot give is left out. Each request counts
// against the run's wait on that process (platform/person/person.h), and one source's walk asks
// at most kMaxPersonsRequests: what is left beyond is left out.
constexpr std::size_t kMaxPersonsNames = 4096;
constexpr std::size_t kPersonsReadPart = 4u << 20;  // within one answer of the person's process
constexpr std::size_t kMaxPersonsRequests = 4096;

// The requests one source's walk may still ask.
struct PersonsRequests {
  std::size_t left = kMaxPersonsRequests;
  bool Take() { return left > 0 && (--left, true); }
};

// The person's regular file `name`: at most kMaxFileBytes (its tail) copied as `target`, read in
// parts. Whatever the person's rights read may go into the person's own archive. A part shorter
// than asked is the file's end (a size the person claimed beyond it is not asked for part by
// part).
void CopyPersonsFile(const platform::HeldFolder& from, const std::string& name, const struct stat& st,
                     const std::string& target, DiagnosisFolder& folder, PersonsRequests& requests) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t wanted = std::min(size, kMaxFileBytes);
  platform::UniqueFd out = ReserveTarget(folder, target, wanted);
  if (out.get() < 0) return;
  uint64_t offset = size - wanted;
  uint64_t left = wanted;
  while (left > 0 && !DiagnosisStopRequested() && requests.Take()) {
    const std::size_t asked = static_cast<std::size_t>(std::min<uint64_t>(left, kPersonsReadPart));
    const std::optional<std::string> part = from.ReadPart(name, offset, asked);
    if (!part || part->empty() || !platform::WriteAll(out.get(), part->data(), part->size())) break;
    offset += part->size();
    left -= part->size();
    if (part->size() < asked) break;
  }
  folder.Release(left);
}

// The person's entry `name` of the held folder: a regular file through the filter, a folder
// walked; links, devices and the like are never read.
void CopyPersonsEntry(const platform::HeldFolder& from, const std::string& name, const struct stat& st,
                      const std::string& label, DiagnosisFolder& folder, int depth, PersonsRequests& requests) {
  if (S_ISREG(st.st_mode)) {
    if (PassesLogFileFilter(name)) CopyPersonsFile(from, name, st, label + name, folder, requests);
    return;
  }
  if (!S_ISDIR(st.st_mode) || depth > kMaxDepth || !requests.Take()) return;
  const platform::HeldFolder dir = from.Sub(name);
  const auto names = dir ? dir.List(kMaxPersonsNames) : std::nullopt;
  if (!names) return;
  for (const std::string& entry : *names) {
    if (DiagnosisStopRequested() || !requests.Take()) return;
    struct stat entry_st {};
    if (dir.Stat(entry, &entry_st)) CopyPersonsEntry(dir, entry, entry_st, label, folder, depth + 1, requests);
  }
}

// CopyLogFiles for a source in the person's space in a root run.
void CopyPersonsSource(const std::string& label, const fs::path& source, DiagnosisFolder& folder) {
  const platform::HeldFolder parent = platform::HeldFolder::Open(source.parent_path());
  struct stat st {};
  if (!parent || !parent.Stat(source.filename().string(), &st)) {
    if (errno == ENOTDIR || errno == ELOOP) LeaveOut(source);
    return;
  }
  if (S_ISLNK(st.st_mode)) LeaveOut(source);
  PersonsRequests requests;
  CopyPersonsEntry(parent, source.filename().string(), st, label, folder, 0, requests);
}

// The open folder's sub-folder, not a link, on a mount root trusts.
int OpenSubFolder(int dir, const char* name) {
  platform::MountJudge judge;
  platform::FileSystemTrust refused;
  return platform::OpenJudgedFolder(dir, name, O_RDONLY | O_NONBLOCK, judge, &refused).release();
}

// The names of the real sub-folders of the open folder that are version folders.
std::vector<std::string> VersionFolders(int dir) {
  std::vector<std::string> names;
  ForEachEntry(dir, [&names](const std::string& name, const struct stat& st) {
    if (S_ISDIR(st.st_mode) && IsVersionDirName(name)) names.push_back(name);
  });
  return names;
}

// The regular files directly in the open folder whose names pass `accept`.
template <typename Accept>
void CopyFilesIn(int dir, const std::string& label, DiagnosisFolder& folder, Accept accept) {
  ForEachEntry(dir, [&](const std::string& name, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || !accept(name)) return;
    platform::UniqueFd file(::openat(dir, name.c_str(), kReadFlags));
    if (file.get() >= 0) CopySource(file.get(), name, label, folder, 0);
  });
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void WriteText(DiagnosisFolder& folder, const char* name, const std::string& text) {
  const uint64_t granted = folder.Reserve(text.size());
  platform::UniqueFd out(CreateInFolder(folder.fd(), name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0) {
    folder.Release(granted);
    return;
  }
  size_t done = 0;
  while (done < granted) {
    const ssize_t n = ::write(out.get(), text.data() + done, granted - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  folder.Release(granted - done);
}

// "system cpu usage:" against the previous reading of this process.
std::mutex g_times_mutex;
uint64_t g_previous_total = 0;
uint64_t g_previous_idle = 0;

int SystemCpuUsage() {
  platform::process::SystemTimes times;
  if (!platform::process::ReadSystemTimes(&times)) return -1;
  std::lock_guard lock(g_times_mutex);
  const uint64_t total = times.kernel + times.user;
  const uint64_t d_total = total - g_previous_total;
  const uint64_t d_idle = times.idle - g_previous_idle;
  const float ratio = d_total == 0 ? 0.0f : static_cast<float>(d_idle) / static_cast<float>(d_total);
  g_previous_total = total;
  g_previous_idle = times.idle;
  return static_cast<int>((1.0f - ratio) * 100.0f);
}

std::string ProcessLine(const std::string& name, int usage, uint64_t private_kib) {
  return fmt::format("{} cpu:{} private memory:{}", name, usage, private_kib);
}

std::string ExecutablePath(pid_t pid) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  return ec ? std::string() : exe.string();
}

// The plugin file, when it can be trusted: a regular file with one name, of this process's
// user (or root), that no one else may write, opened without links. -1 otherwise.
int OpenTrustedPlugin(const fs::path& path) {
  if (!path.is_absolute() || ThroughThePerson(path)) return -1;
  platform::UniqueFd fd(platform::OpenNoFollow(path, O_RDONLY));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return -1;
  if (st.st_nlink != 1) return -1;  // a second name could be any library of the machine
  return fd.release();
}

// Removes the diagnosis folder when the name still stands for the folder this run made.
void RemoveOwnFolder(int parent, int dir) {
  struct stat own {}, named {};
  const bool same = ::fstat(dir, &own) == 0 &&
                    ::fstatat(parent, kDiagnosisFolderName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    own.st_dev == named.st_dev && own.st_ino == named.st_ino;
  const int copy = Reopen(dir);
  if (copy >= 0) platform::RemoveFolderContents(copy);
  if (same) ::unlinkat(parent, kDiagnosisFolderName, AT_REMOVEDIR);
}

std::mutex g_collect_mutex;

// The folder the archive is made in, with the staging folder inside it.
struct ArchiveFolder {
  platform::HeldFolder held;  // the person's own run: the product temporary folder
  platform::RootFolder root;  // a root run: a root-only folder (DiagnosisArchiveFolder)
  int fd() const { return held ? held.fd() : root.fd(); }
  explicit operator bool() const { return fd() >= 0; }
};

ArchiveFolder HoldArchiveFolder(const fs::path& path) {
  ArchiveFolder folder;
  if (!RootRun()) {
    // Held from the home down like every source: with a link on its way there is nowhere to
    // collect into.
    folder.held = platform::HeldFolder::Open(path);
    if (!folder.held && (errno == ENOTDIR || errno == ELOOP)) LeaveOut(path);
    return folder;
  }
  // Root stages and packs nowhere the person can change, least of all in the person's space.
  if (platform::InUserHome(path)) return folder;
  folder.root = path == platform::FolderPath(platform::Folder::kDiagnosisStaging)
                    ? platform::HoldRuntimeFolder(platform::Folder::kDiagnosisStaging, {}, true, 0700)
                    : platform::RootFolder::Open(path);
  if (!folder.root) base::WriteLogLine("diagnosis not collected: {}", folder.root.why());
  return folder;
}

}  // namespace

uint64_t DiagnosisFolder::Reserve(uint64_t wanted) {
  const uint64_t granted = std::min(wanted, kMaxCollectionBytes - std::min(used_, kMaxCollectionBytes));
  used_ += granted;
  return granted;
}

bool PassesLogFileFilter(std::string_view name) {
  return EndsWith(name, ".log") || EndsWith(name, ".xlog") || StartsWith(name, "logcatd") ||
         StartsWith(name, "tombstone") || StartsWith(name, "context_menu");
}

bool IsVersionDirName(std::string_view name) {
  static const std::regex* expression = [] {
    try {
      return new std::regex(R"(\d+(\.\d+){3})");
    } catch (const std::regex_error&) {
      return static_cast<std::regex*>(nullptr);
    }
  }();
  return expression != nullptr && std::regex_match(name.begin(), name.end(), *expression);
}

std::vector<std::string> CollectDiagnosisPaths(int folder_fd) {
  std::vector<std::string> names;
  ForEachEntry(folder_fd, [&names](const std::string& name, const struct stat& st) {
    if (S_ISREG(st.st_mode)) names.push_back(name);
  });
  return names;
}

void CopyLogFiles(std::string_view label, const fs::path& source, DiagnosisFolder& folder) {
  if (ThroughThePerson(source)) return CopyPersonsSource(std::string(label), source, folder);
  platform::UniqueFd fd(OpenSource(source));
  if (fd.get() >= 0) CopySource(fd.get(), source.filename().string(), std::string(label), folder, 0);
}

void CollectClientLogs(const fs::path& client_folder, DiagnosisFolder& folder) {
  platform::UniqueFd client(OpenSource(client_folder));
  if (client.get() < 0) return;
  for (const std::string& version : VersionFolders(client.get())) {
    platform::UniqueFd dir(OpenSubFolder(client.get(), version.c_str()));
    if (dir.get() < 0) continue;
    platform::UniqueFd logs(OpenSubFolder(dir.get(), "logs"));
    if (logs.get() >= 0) WalkFolder(logs.get(), "[kestrim-" + version + "]", folder, 0);
  }
}

void CollectEngineLogs(const fs::path& client_folder, DiagnosisFolder& folder) {
  if (platform::UniqueFd client(OpenSource(client_folder)); client.get() >= 0) {
    for (const std::string& version : VersionFolders(client.get())) {
      platform::UniqueFd dir(OpenSubFolder(client.get(), version.c_str()));
      if (dir.get() < 0) continue;
      const std::string label = "[ordek-" + version + "]";
      if (platform::UniqueFd render(OpenSubFolder(dir.get(), "render")); render.get() >= 0) WalkFolder(render.get(), label, folder, 0);
      CopyFilesIn(dir.get(), label, folder, [](const std::string& name) {
        return (StartsWith(name, "ordek") || StartsWith(name, "kestrim_drv")) && EndsWith(name, ".log");
      });
    }
  }
  platform::UniqueFd app(OpenSource(base::ProductPaths::Instance().AppDataDir()));
  if (app.get() >= 0) {
    CopyFilesIn(app.get(), "[ordek_android]", folder, [](const std::string& name) { return StartsWith(name, "logcatd"); });
  }
}

namespace {

// Every real folder at any depth below `dir`: its "logs" sub-folder under "[setup-<name>]".
void SetupLogsBelow(int dir, DiagnosisFolder& folder, int depth) {
  if (depth > kMaxDepth) return;
  ForEachEntry(dir, [&](const std::string& name, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return;
    platform::UniqueFd child(OpenSubFolder(dir, name.c_str()));
    if (child.get() < 0) return;
    if (platform::UniqueFd logs(OpenSubFolder(child.get(), "logs")); logs.get() >= 0) {
      WalkFolder(logs.get(), "[setup-" + name + "]", folder, 0);
    }
    SetupLogsBelow(child.get(), folder, depth + 1);
  });
}

}  // namespace

void CollectSetupLogs(DiagnosisFolder& folder) {
  platform::UniqueFd component(OpenSource(base::ProductPaths::Instance().DataRoot() / "Component"));
  if (component.get() >= 0) SetupLogsBelow(component.get(), folder, 0);
}

void CollectTempLogs(DiagnosisFolder& folder) {
  static constexpr std::pair<const char*, const char*> kFiles[] = {
      {"uninstall.log", "[temp-uninstall]"},
      {"launcher.log", "[temp-launcher]"},
      {"kestrim_install.log", "[temp-install]"},
      {"KestrimStore_dxdiag.log", "[temp-dxdiag]"},
      {"PC_RJF_SDK.log", "[temp-PC_RJF_SDK]"},
      {"KestrimVfs.exe.log", "[temp-vfs]"},
      {"context_menu_ext.dll.log", "[temp-win10menu]"},
      {"DEvavContextMenu.dll.log", "[temp-win11menu]"},
      {"silent_process.log", "[temp-silent_process]"},
      {"CEF_Kestrim.log", "[temp-cef]"},
      {"CEF_KestrimStore.log", "[temp-cef]"},
      {"CEF_KestrimAiAssistant.log", "[temp-cef]"},
      {"KestrimAiAssistant.log", "[temp-aiassistant]"},
      {"KestrimAiAssistant.bak.log", "[temp-aiassistant]"},
      {"KestrimAiDocSeeker.log", "[temp-aiassistant]"},
      {"KestrimAiDocSeeker.bak.log", "[temp-aiassistant]"},
      {"knowledgebase.log", "[temp-knowledgebase]"},
      {"remote_opengl_server.log", "[temp-remote_opengl]"},
  };
  const fs::path temp = base::GetProductTempPath(base::TempFolder::kRoot);
  for (const auto& [file, label] : kFiles) CopyLogFiles(label, temp / file, folder);
}

void WriteDiagnosisLog(DiagnosisFolder& folder) {
  const DiagnosisContext context = GetDiagnosisContext();
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  std::string text;
  auto line = [&text](const std::string& s) { text += s + "\r\n"; };
  line("CPU: " + base::GetCpuBrandString());
  line("windows version: " + base::GetNtVersionString());
  line("GPU: ");
  const std::vector<std::string> adapters = context.display_adapters();
  for (const std::string& adapter : std::set<std::string>(adapters.begin(), adapters.end())) line(adapter);
  line("MainVersion: " + paths.ProductVersion());
  line("KestrimVersion: " + paths.ComponentVersion(base::ComponentKind::kKestrim));
  line("ImageVersion: " + paths.ComponentVersion(base::ComponentKind::kImage));
  line("KelboxVersion: " + paths.ComponentVersion(base::ComponentKind::kKestrimBox));
  line("GUID: " + context.device_id());
  line("ChannelId: " + std::to_string(static_cast<uint32_t>(paths.ChannelId())));
  line("env detect desc: ");
  GraphicInfoDetector::GetInstance().WaitForOpenglInfo();
  for (const auto& [name, value] : context.hardware_summary()) {
    line(base::WideToAnsi(base::Utf8ToWide(name)) + ": " + base::WideToAnsi(base::Utf8ToWide(value)));
  }
  for (const char* name : {"KelBoxHeadless.exe", "Kestrim.exe", "KestrimStore.exe"}) {
    const uint32_t pid = base::FindProcessId(name);
    const int usage = pid == 0 ? -1 : context.process_usage(static_cast<pid_t>(pid));
    uint64_t memory = 0;
    for (const auto& process : base::FindProcessesByName(name)) memory += context.private_memory_kib(process.pid());
    line(ProcessLine(name, usage, memory));
  }
  for (const char* name : {"MireloAppEx.exe", "MireloAppHost.exe"}) {
    for (const auto& process : base::FindProcessesByName(name)) {
      const std::string exe = ExecutablePath(process.pid());
      if (exe.find("Kestrim") == std::string::npos) continue;
      line(ProcessLine(name, context.process_usage(process.pid()), context.private_memory_kib(process.pid())));
    }
  }
  line("system cpu usage:" + std::to_string(SystemCpuUsage()));
  WriteText(folder, "diagnosis.log", text);
}

void ExportEventLogs(DiagnosisFolder& folder) {
  using namespace std::chrono;
  const uint64_t now_us = static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
  const uint64_t since = now_us > kJournalSpanUs ? now_us - kJournalSpanUs : 0;
  WriteText(folder, kSystemJournalFile, ReadJournalText(JournalScope::kSystem, 0, since, kMaxJournalBytes));
  WriteText(folder, kUserJournalFile,
            ReadJournalText(JournalScope::kUser, platform::GetInteractiveUser().uid, since, kMaxJournalBytes));
}

fs::path ClientArchivePluginPath() {
  const fs::path folder = base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, false);
  return folder.empty() ? fs::path() : folder / "7za.dll";
}

fs::path ReleasedArchivePluginPath() {
  return base::GetProductTempPath(base::TempFolder::kInstallResources) / "7za.dll";
}

fs::path DiagnosisArchiveFolder() {
  if (!RootRun()) return base::GetProductTempPath(base::TempFolder::kRoot);
  return platform::FolderPath(platform::Folder::kDiagnosisStaging);
}

fs::path CarriedPluginPath() {
  if (!RootRun()) return ReleasedArchivePluginPath();
  return DiagnosisArchiveFolder() / "7za.dll";
}

bool CollectDiagnosis(const fs::path& archive_path, const std::vector<fs::path>& extra_files) {
  std::lock_guard collecting(g_collect_mutex);
  if (!archive_path.has_filename()) return false;
  const fs::path parent_path = archive_path.parent_path();
  const ArchiveFolder parent = HoldArchiveFolder(parent_path);
  if (!parent) return false;
  const std::string archive_name = archive_path.filename().string();
  platform::RemoveEntryAt(parent.fd(), archive_name.c_str());
  platform::RemoveEntryAt(parent.fd(), kDiagnosisFolderName);
  // Made by this run and private: another user can neither plant it first nor write into it.
  if (::mkdirat(parent.fd(), kDiagnosisFolderName, 0700) != 0) return false;
  platform::UniqueFd dir(OpenSubFolder(parent.fd(), kDiagnosisFolderName));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    if (dir.get() >= 0) RemoveOwnFolder(parent.fd(), dir.get());
    return false;
  }
  {
    platform::MutexLock lock(g_folder_mutex);
    g_active = ActiveFolder{parent.fd(), dir.get(), false};
  }
  DiagnosisFolder folder(dir.get());

  // Each step is skipped once the run asked the workers to stop.
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  const fs::path client = paths.ComponentInstallDir(base::ComponentKind::kKestrim, true);
  const fs::path user_temp = platform::FolderPath(platform::Folder::kUserTemp);
  const std::function<void()> steps[] = {
      [&] { WriteDiagnosisLog(folder); },
      [&] { ExportEventLogs(folder); },
      [&] { CollectSetupLogs(folder); },
      [&] { CollectClientLogs(client, folder); },
      [&] { CollectEngineLogs(client, folder); },
      [&] { CopyLogFiles("[kelbox]", paths.ComponentPath(base::ComponentKind::kKestrimBox, true) / "logs", folder); },
      [&] { CopyLogFiles("[image]", paths.ComponentPath(base::ComponentKind::kImage, true) / "logs", folder); },
      [&] { CopyLogFiles("[ordek]", paths.AppDataDir() / "logs", folder); },
      [&] { CollectTempLogs(folder); },
      [&] { CopyLogFiles("[render]", user_temp / "AndroidEmulator", folder); },
      [&] { CopyLogFiles("[orvane]", paths.DataRoot() / "orvane_data" / "log", folder); },
      [&] { CopyLogFiles("[cloud_sdk]", user_temp / "qerd_cgsdk", folder); },
      [&] { CopyLogFiles("[context_menu]", paths.UserDataPath(base::UserDataFolder::kContextMenu, true), folder); },
  };
  for (const auto& step : steps) {
    if (!DiagnosisStopRequested()) step();
  }
  for (const fs::path& extra : extra_files) {
    if (DiagnosisStopRequested()) break;
    platform::UniqueFd fd(OpenSource(extra));
    struct stat est {};
    if (fd.get() < 0 || ::fstat(fd.get(), &est) != 0 || !S_ISREG(est.st_mode)) continue;
    if (static_cast<uint64_t>(est.st_size) >= kMaxExtraFileBytes) continue;
    CopyOpenFile(fd.get(), est, extra.filename().string(), folder);
  }

  bool packed = false;
  AtPoint("packing");
  int plugin_fd = DiagnosisStopRequested() ? -1 : OpenTrustedPlugin(ClientArchivePluginPath());
  if (plugin_fd < 0 && !DiagnosisStopRequested()) plugin_fd = OpenTrustedPlugin(ReleasedArchivePluginPath());
  if (plugin_fd < 0 && !DiagnosisStopRequested()) {
    const auto carried = GetDiagnosisContext().archive_plugin;
    if (carried) plugin_fd = carried();
  }
  platform::UniqueFd plugin(plugin_fd);
  // The archive's name is made here, under the folder's rule: a folder abandoned afterwards is
  // gone, and the plugin can create nothing in it any more.
  platform::UniqueFd pack(plugin.get() >= 0 ? CreateInFolder(dir.get(), kPackName, O_WRONLY | O_EXCL | O_NOFOLLOW | O_CLOEXEC)
                                            : -1);
  if (pack.get() >= 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(dir.get()) + "/";
    std::vector<std::string> files;
    for (const std::string& name : CollectDiagnosisPaths(dir.get())) {
      if (name != kPackName) files.push_back(self + name);
    }
    try {
      bit7z::Bit7zLibrary library("/proc/self/fd/" + std::to_string(plugin.get()));
      bit7z::BitCompressor compressor(library);
      compressor.Compress(files, self + kPackName);
      // The archive may hold the system journal: readable by this user only.
      ::fchmod(pack.get(), 0600);
      AtPoint("renaming");
      platform::MutexLock lock(g_folder_mutex);
      packed = !g_active.abandoned && !DiagnosisStopRequested() &&
               ::renameat(dir.get(), kPackName, parent.fd(), archive_name.c_str()) == 0;
    } catch (const bit7z::BitException&) {
      packed = false;
    }
  }
  platform::MutexLock lock(g_folder_mutex);
  if (!g_active.abandoned) RemoveOwnFolder(parent.fd(), dir.get());
  g_active = ActiveFolder{};
  return packed;
}

void AbandonDiagnosisFolder() {
  platform::MutexLock lock(g_folder_mutex);
  if (g_active.dir < 0 || g_active.abandoned) return;
  g_active.abandoned = true;
  RemoveOwnFolder(g_active.parent, g_active.dir);
}

void SetDiagnosisPointHook(std::function<void(std::string_view point)> hook) {
  platform::MutexLock lock(g_hook_mutex);
  g_point_hook = std::move(hook);
}

}  // namespace sysinfo
