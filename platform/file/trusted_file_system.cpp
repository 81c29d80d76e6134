/*
 * Decides whether a descriptor lies on a file system root trusts, and walks paths so that each
 * step is judged before it is opened. MountIdOf reads a descriptor's mount id from fdinfo,
 * ReadMountTable parses /proc/self/mountinfo, and JudgeMount sorts the matching entry by its type,
 * FUSE by the user that mounted it. A MountJudge remembers the ids it found trusted. A
 * ScopedMountTableFake swaps in a table and an id lookup through one atomic pointer, and a
 * callback may be told about each refused mount once.
 */
#include "platform/file/trusted_file_system.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <set>
#include <sstream>

#include "platform/file/system_file.h"
#include "platform/identity.h"
#include "platform/thread/mutex.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Thousands of mounts (containers) stay far below this.
constexpr std::size_t kMaxMountTableBytes = 8 * 1024 * 1024;
// Links followed over one whole OpenJudgedPath walk; the next one fails with ELOOP.
constexpr int kMaxLinks = 40;

// The innermost live fake, or null for the real tables; loads are acquire, so readers on other
// threads see a fake's table complete.
std::atomic<const ScopedMountTableFake*> g_fake{nullptr};

// File systems whose owners and modes the kernel keeps on a local disk or in memory, or root's
// mount options give.
constexpr std::string_view kTrustedTypes[] = {
    "ext2",  "ext3",    "ext4",  "xfs",    "btrfs", "f2fs",     "ntfs3",  "ntfs",     "jfs",     "reiserfs",
    "nilfs2", "bcachefs", "zfs", "vfat",   "exfat", "msdos",    "tmpfs",  "ramfs",    "rootfs",  "overlay",
    "squashfs", "erofs", "iso9660",
};

// File systems whose entries are the kernel's objects or its interfaces. autofs stands where a
// file system is mounted on demand: a walk that lands on it found nothing mounted there.
constexpr std::string_view kKernelTypes[] = {
    "proc",     "sysfs",     "cgroup",    "cgroup2",   "configfs",   "tracefs",     "debugfs", "bpf",
    "securityfs", "pstore",  "efivarfs",  "selinuxfs", "smackfs",    "devpts",      "binfmt_misc", "nsfs",
    "hugetlbfs", "resctrl",  "usbfs",     "mqueue",    "fusectl",    "rpc_pipefs",  "nfsd",    "xenfs",
    "apparmorfs", "devtmpfs", "autofs",
};

// File systems another machine's server answers for.
constexpr std::string_view kNetworkTypes[] = {
    "nfs",   "nfs4",   "cifs",  "smb3",   "smbfs",  "9p",    "ceph",    "afs",   "virtiofs", "ncpfs",
    "coda",  "lustre", "gfs2",  "ocfs2",  "orangefs", "pvfs2", "vboxsf", "gpfs", "beegfs",   "glusterfs",
};

bool Listed(std::string_view type, const auto& list) {
  return std::find(std::begin(list), std::end(list), type) != std::end(list);
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash counts as an escape only when three octal digits follow it; otherwise it is kept
    // as it stands.
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + static_cast<long>(i) + 1, text.begin() + static_cast<long>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      // Example: \040 gives 0*64 + 4*8 + 0 = 32, a space, so /mnt/my\040disk becomes "/mnt/my
      // disk".
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Whole unsigned decimal: a sign, trailing text or a value past 64 bits gives nothing.
std::optional<uint64_t> Number(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of `key=` in a comma-separated option list, when there.
std::optional<std::string> OptionValue(const std::string& list, std::string_view key) {
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    // The key must be followed by '=': with key user_id, "user_id=1000" gives "1000", while
    // "user_idx=5" and a bare "user_id" do not match.
    if (item.size() > key.size() && item.compare(0, key.size(), key) == 0 && item[key.size()] == '=') {
      return item.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

Mutex g_notice_mutex;
void (*g_notice)(const std::string&) GUARDED_BY(g_notice_mutex) = nullptr;
// Mount ids already told to the callback, so each refused mount is told once per process.
std::set<uint64_t> g_noticed GUARDED_BY(g_notice_mutex);

}  // namespace

// Each mountinfo line is split on blanks around the lone "-" word: six fixed fields before it,
// with optional tags between, then type, source and maybe super options. A line that does not fit,
// or whose ids are not numbers, is skipped.
std::vector<MountEntry> ParseMountTable(std::string_view text) {
  std::vector<MountEntry> entries;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    std::string word;
    while (fields >> word) words.push_back(word);
    const auto dash = std::find(words.begin(), words.end(), "-");
    // Example: "36 35 98:0 /mnt1 /mnt2 rw master:1 - ext3 /dev/root rw,errors=continue" has its
    // dash at index 7 (at least 6) and four words from the dash on, so super options are read too.
    if (words.size() < 7 || dash == words.end() || dash - words.begin() < 6 || words.end() - dash < 3) continue;
    const auto id = Number(words[0]), parent = Number(words[1]);
    if (!id || !parent) continue;
    MountEntry e;
    e.id = *id;
    e.parent_id = *parent;
    e.dev = words[2];
    // Root, mount point and source may hold escaped blanks; the options and the type are kept as
    // written.
    e.root = Unescape(words[3]);
    e.mount_point = Unescape(words[4]);
    e.options = words[5];
    e.fs_type = *(dash + 1);
    e.source = Unescape(*(dash + 2));
    if (words.end() - dash >= 4) e.super_options = *(dash + 3);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<MountEntry> ReadMountTable() {
  // Under a fake, its table is parsed and the read is counted on the fake.
  if (const ScopedMountTableFake* fake = g_fake.load(std::memory_order_acquire)) {
    fake->CountRead();
    return ParseMountTable(fake->table());
  }
  // An unreadable table, or one past 8 MiB, parses as empty, so no mount is found in it.
  return ParseMountTable(ReadProcFile("/proc/self/mountinfo", kMaxMountTableBytes).value_or(""));
}

// Text for the log naming why a mount was refused; empty when trusted. kUnknown falls out of the
// switch to the two texts below.
std::string FileSystemTrust::Why() const {
  switch (kind) {
    case TrustKind::kTrusted:
      return {};
    case TrustKind::kKernel:
      return "on the kernel's file system " + fs_type + ", not a disk folder";
    case TrustKind::kUserFuse:
      return "on a FUSE mount of user " + user + " (" + fs_type + "), not a file system root trusts";
    case TrustKind::kNetwork:
      return "on the network file system " + fs_type + ", not a file system root trusts";
    case TrustKind::kUnknown:
      break;
  }
  // No type: the mount was not found in the table, or its id could not be read.
  if (fs_type.empty()) return "on a mount not in the mount table, not a file system root trusts";
  return "on the file system " + fs_type + ", not a file system root trusts";
}

// The order of the checks decides. FUSE goes first because its types carry a per-server suffix
// such as fuse.sshfs.
FileSystemTrust JudgeMount(const MountEntry& entry) {
  FileSystemTrust trust;
  trust.fs_type = entry.fs_type;
  trust.mount_id = entry.id;
  const std::string_view type = entry.fs_type;
  if (type == "fuse" || type == "fuseblk" || type.starts_with("fuse.")) {
    // The mounting user is the server's owner; only root's own server is root's to trust.
    const std::optional<std::string> user = OptionValue(entry.super_options, "user_id");
    // Example: user_id=1000 gives kUserFuse naming user 1000; with no user_id the user is
    // "unknown", also kUserFuse. Only user_id=0 is trusted.
    trust.user = user.value_or("unknown");
    trust.kind = user == "0" ? TrustKind::kTrusted : TrustKind::kUserFuse;
  } else if (Listed(type, kTrustedTypes)) {
    trust.kind = TrustKind::kTrusted;
  } else if (Listed(type, kKernelTypes)) {
    trust.kind = TrustKind::kKernel;
  } else if (Listed(type, kNetworkTypes) || type.starts_with("nfs") || type.starts_with("smb")) {
    trust.kind = TrustKind::kNetwork;
  } else {
    trust.kind = TrustKind::kUnknown;
  }
  return trust;
}

std::optional<uint64_t> MountIdOf(int fd) {
  // A fake with an id lookup answers for the descriptor; a fake without one leaves fdinfo in use.
  if (const ScopedMountTableFake* fake = g_fake.load(std::memory_order_acquire); fake && fake->mount_id_of()) {
    return fake->mount_id_of()(fd);
  }
  // fdinfo is the kernel's own account of the descriptor: the file system is not asked.
  const std::string name = "/proc/self/fdinfo/" + std::to_string(fd);
  const UniqueFd info(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!info) return std::nullopt;
  const std::optional<std::string> text = ReadAll(info.get(), 64 * 1024);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view kKey = "mnt_id:";
    // Example: "mnt_id:\t25" trims to "25" and gives 25; fdinfo with no such line gives nothing.
    if (line.starts_with(kKey)) return Number(TrimBlanks(line.substr(kKey.size())));
  }
  return std::nullopt;
}

// A fresh judge, so nothing is remembered between calls.
FileSystemTrust FileSystemTrustOf(int fd) {
  MountJudge judge;
  return judge.Judge(fd);
}

FileSystemTrust MountJudge::Judge(int fd) {
  const std::optional<uint64_t> id = MountIdOf(fd);
  // An unreadable mount id gives a default FileSystemTrust without a mount id.
  if (!id) return {};
  if (std::find(trusted_.begin(), trusted_.end(), *id) != trusted_.end()) {
    FileSystemTrust trust;
    trust.kind = TrustKind::kTrusted;
    trust.mount_id = *id;
    return trust;
  }
  for (const MountEntry& entry : ReadMountTable()) {
    if (entry.id != *id) continue;
    FileSystemTrust trust = JudgeMount(entry);
    // Only trusted ids are remembered; a refused mount is looked up in the table again on each
    // call.
    if (trust.trusted()) trusted_.push_back(*id);
    return trust;
  }
  // An id absent from the table comes back with only its mount id filled in and no type.
  FileSystemTrust missing;
  missing.mount_id = *id;
  return missing;
}

UniqueFd OpenJudgedFolder(int dir, const char* name, int flags, MountJudge& judge, FileSystemTrust* refused) {
  *refused = FileSystemTrust{TrustKind::kTrusted, {}, {}, 0};
  // refused is first reset to trusted, so a caller reads it only after EPERM. O_PATH holds the
  // step without opening it, and O_NOFOLLOW with O_DIRECTORY makes a link or a non-folder fail
  // here.
  UniqueFd held(::openat(dir, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!held) return {};
  // On the judged parent's own mount the step needs no table.
  const std::optional<uint64_t> mount = MountIdOf(held.get());
  // The parent counts as already judged; a step on its mount id skips the table. AT_FDCWD has no
  // fdinfo of its own, so a step from it is always judged.
  if (mount && dir != AT_FDCWD && MountIdOf(dir) == mount) {
    // Reopened through "." of the held step with the caller's flags, so the folder opened is the
    // one just judged, not whatever its name leads to now.
    return UniqueFd(::openat(held.get(), ".", flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  FileSystemTrust trust = judge.Judge(held.get());
  if (!trust.trusted()) {
    *refused = std::move(trust);
    errno = EPERM;
    return {};
  }
  return UniqueFd(::openat(held.get(), ".", flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Resolves an absolute path one name at a time. Every descriptor reached, "/" included, is judged
// before the walk goes on, and a link's target is read and its steps queued before the rest. With
// follow_last false, a link in the last place is returned held as itself. The result is an O_PATH
// descriptor.
UniqueFd OpenJudgedPath(const fs::path& path, bool follow_last, FileSystemTrust* refused, fs::path* refused_at) {
  *refused = FileSystemTrust{TrustKind::kTrusted, {}, {}, 0};
  if (!path.is_absolute()) {
    errno = EINVAL;
    return {};
  }
  MountJudge judge;
  std::deque<std::string> todo;
  // A deque, so a link's steps can be put ahead of the remaining ones.
  for (const fs::path& step : path.relative_path()) todo.push_back(step.native());
  fs::path here = "/";
  const auto judged = [&](UniqueFd fd, const fs::path& at) -> UniqueFd {
    if (!fd) return fd;
    FileSystemTrust trust = judge.Judge(fd.get());
    if (trust.trusted()) return fd;
    *refused = std::move(trust);
    if (refused_at != nullptr) *refused_at = at;
    errno = EPERM;
    return {};
  };
  UniqueFd dir = judged(UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), here);
  int links = 0;
  while (dir && !todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    // For "..", only the recorded path moves to its parent; the step itself is an openat from the
    // held folder.
    const fs::path at = name == ".." ? here.parent_path() : here / name;
    // The person's space is never root's to walk, whoever asked: refused by its name, before any
    // call (a link that leads there included).
    if (PersonsSpaceOf(at)) {
      // EACCES, apart from the EPERM of a mount refusal; refused stays trusted.
      errno = EACCES;
      return {};
    }
    // O_PATH with O_NOFOLLOW holds a link as the link itself, so the fstat below sees it as one.
    UniqueFd next = judged(UniqueFd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)), at);
    if (!next) return {};
    if (!todo.empty() || follow_last) {
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return {};
      if (S_ISLNK(st.st_mode)) {
        // Counted over the whole walk, not per chain: the 41st link met fails.
        if (++links > kMaxLinks) {
          errno = ELOOP;
          return {};
        }
        char target[PATH_MAX];
        // An empty name with the held link's descriptor reads that link itself.
        const ssize_t size = ::readlinkat(next.get(), "", target, sizeof target);
        // A target that fills the whole buffer may be cut short, so it fails with ENAMETOOLONG.
        if (size < 0 || static_cast<std::size_t>(size) >= sizeof target) {
          if (size >= 0) errno = ENAMETOOLONG;
          return {};
        }
        const fs::path link(std::string(target, static_cast<std::size_t>(size)));
        std::vector<std::string> steps;
        for (const fs::path& step : link.relative_path()) steps.push_back(step.native());
        // A relative target resolves from the folder holding the link. At /a/b, a link "c" to
        // "../d" queues ".." and "d", giving /a and then /a/d.
        todo.insert(todo.begin(), steps.begin(), steps.end());
        if (link.is_absolute()) {
          here = "/";
          dir = judged(UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), here);
        }
        continue;
      }
    }
    dir = std::move(next);
    here = at;
  }
  return dir;
}

void SetMountRefusalNotice(void (*notice)(const std::string& line)) {
  MutexLock lock(g_notice_mutex);
  g_notice = notice;
}

void NoticeMountRefusal(const FileSystemTrust& trust, const std::string& line) {
  void (*notice)(const std::string&) = nullptr;
  {
    MutexLock lock(g_notice_mutex);
    // With no callback, nothing is recorded, so a mount refused meanwhile is still told once a
    // callback is set. A mount id already in the set is not told again.
    if (g_notice == nullptr || !g_noticed.insert(trust.mount_id).second) return;
    notice = g_notice;
  }
  // Told without the lock: the log may reach the person's space itself and meet the same mount.
  notice(line);
}

// Fakes nest: each saves the one it replaces, and its destructor puts that one back, so fakes must
// end in reverse order of creation.
ScopedMountTableFake::ScopedMountTableFake(std::string table, MountIdOfFd mount_id_of)
    : table_(std::move(table)), mount_id_of_(std::move(mount_id_of)), previous_(g_fake.exchange(this)) {}

ScopedMountTableFake::~ScopedMountTableFake() { g_fake.store(previous_); }

}  // namespace platform
