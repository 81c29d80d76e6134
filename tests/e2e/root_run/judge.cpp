#include "tests/e2e/root_run/judge.h"

#include <linux/posix_acl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "tests/e2e/root_run/syscall_record.h"
#include "tests/support/access_acl.h"

namespace root_run {
namespace {

// The calls that move bytes; those that only name a descriptor and a buffer are recorded raw
// (no buffer's bytes in the record, descriptors as numbers).
constexpr const char* kReads[] = {"read", "pread64", "readv", "preadv", "preadv2"};
constexpr const char* kWrites[] = {"write", "pwrite64", "writev", "pwritev", "pwritev2"};

template <std::size_t N>
bool OneOf(const std::string& name, const char* const (&names)[N]) {
  return std::find_if(std::begin(names), std::end(names), [&](const char* n) { return name == n; }) != std::end(names);
}

bool Has(const std::string& flags, const std::string& flag) {
  std::size_t at = 0;
  while ((at = flags.find(flag, at)) != std::string::npos) {
    const std::size_t end = at + flag.size();
    const bool starts = at == 0 || flags[at - 1] == '|' || flags[at - 1] == ' ' || flags[at - 1] == '=';
    if (starts && (end == flags.size() || flags[end] == '|' || flags[end] == ',' || flags[end] == '}')) return true;
    at = end;
  }
  return false;
}

std::string Arg(const Call& call, std::size_t at) { return at < call.args.size() ? call.args[at] : std::string(); }

// A number as the record writes it: decimal, or hexadecimal in a raw call; -1 when none.
long Number(const std::string& text) {
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return -1;
  return std::strtol(text.c_str(), nullptr, 0);
}

// A descriptor's path without the kernel's mark of a removed file.
std::string Clean(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

// A file's path (not a socket, pipe, device or the kernel's).
bool NamesAFile(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (const char* kernel : {"/dev/", "/proc/", "/sys/", "/memfd:"}) {
    if (path.rfind(kernel, 0) == 0) return false;
  }
  return true;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Root's home and runtime folder: nothing of them is the person's.
constexpr const char* kRootsPlaces[] = {"/root", "/run/user/0"};

// Whether a variable's value names root's home or runtime folder or something in them, also as
// an item of a list or an address ("unix:path=/run/user/0/bus").
bool NamesRootsPlace(const std::string& variable) {
  const std::size_t equals = variable.find('=');
  if (equals == std::string::npos) return false;
  const std::string value = variable.substr(equals + 1);
  for (std::size_t begin = 0; begin <= value.size();) {
    std::size_t end = value.find_first_of(":,;=", begin);
    if (end == std::string::npos) end = value.size();
    const std::string item = value.substr(begin, end - begin);
    for (const std::string place : kRootsPlaces) {
      if (item == place || item.rfind(place + "/", 0) == 0) return true;
    }
    begin = end + 1;
  }
  return false;
}

// Whether a call follows a link at the last step of its name (argument `argument`), and at the
// steps before it.
struct Following {
  bool inner = true;
  bool last = true;
};

Following FollowingOf(const Call& call, int argument) {
  const std::string& n = call.name;
  if (n == "open" || n == "openat" || n == "openat2") {
    const std::string flags = Arg(call, n == "open" ? 1 : 2);
    const bool exclusive = Has(flags, "O_CREAT") && Has(flags, "O_EXCL");
    Following f;
    f.last = !Has(flags, "O_NOFOLLOW") && !exclusive;
    if (n == "openat2" && Has(flags, "RESOLVE_NO_SYMLINKS")) f = {false, false};
    return f;
  }
  if (n == "fchownat" || n == "execveat") return {true, !Has(Arg(call, 4), "AT_SYMLINK_NOFOLLOW")};
  if (n == "linkat" && argument == 1) return {true, Has(Arg(call, 4), "AT_SYMLINK_FOLLOW")};
  if (n == "utimensat") return {true, !Has(Arg(call, 3), "AT_SYMLINK_NOFOLLOW")};
  if (n == "creat" || n == "chown" || n == "chmod" || n == "fchmodat" || n == "execve" || n == "truncate" ||
      n == "connect" || n == "sendto" || n == "sendmsg" || n == "sendmmsg" || n == "setxattr" || n == "removexattr" ||
      n == "utimes" || n == "utime" || n == "futimesat") {
    return {true, true};
  }
  // Those that make, remove or rename the last step, and lchown.
  return {true, false};
}

// Whether an open takes the name as it finds it or makes it (O_CREAT without O_EXCL): a name
// the user could have made first.
bool Plantable(const Call& call) {
  const std::string& n = call.name;
  if (n == "creat") return true;
  if (n != "open" && n != "openat" && n != "openat2") return false;
  const std::string flags = Arg(call, n == "open" ? 1 : 2);
  return Has(flags, "O_CREAT") && !Has(flags, "O_EXCL");
}

// The calls on a descriptor itself (argument 0) that change its file.
bool ChangesTheDescriptorsFile(const Call& call) {
  const std::string& n = call.name;
  return n == "fchown" || n == "fchmod" || n == "ftruncate" || n == "fsetxattr" || n == "fremovexattr" ||
         (n == "utimensat" && Arg(call, 1) == "NULL");
}

// A descriptor of a process, as the record shows it opened.
struct Descriptor {
  std::string path;
  // Why it was reached by following a step the user can change; nothing when it was not.
  std::optional<std::string> untrusted;
  bool cloexec = false;
  bool path_only = false;  // opened with O_PATH: its close asks its file system nothing
  // False for one the record does not show opened (inherited, received), known only by its path.
  bool shown_opened = true;
};

// A descriptor the record shows only by its path ("5</home/u>").
Descriptor OnlyByItsPath(const std::string& argument, bool cloexec = false) {
  return {Clean(DescriptorPath(argument).value_or("")), std::nullopt, cloexec, false, false};
}
using Table = std::map<int, Descriptor>;

// Each process's descriptors: shared with its creator when made with CLONE_FILES, else a copy
// of its creator's when first seen.
class Descriptors {
 public:
  explicit Descriptors(const Processes& processes) : processes_(processes) {}

  Table& Of(long pid, int depth = 0) {
    std::shared_ptr<Table>& table = tables_[pid];
    if (table) return *table;
    const auto creator = processes_.CreatorOf(pid);
    if (!creator || depth > 1000) {
      table = std::make_shared<Table>();
    } else {
      Table& creators = Of(creator->pid, depth + 1);
      table = creator->shares_descriptors ? tables_[creator->pid] : std::make_shared<Table>(creators);
    }
    return *table;
  }

  // A process made: its creator's descriptors, shared or copied as they are now.
  void Made(long pid, long creator, bool shares) {
    Table& creators = Of(creator);
    if (tables_.count(pid) != 0) return;
    tables_[pid] = shares ? tables_[creator] : std::make_shared<Table>(creators);
  }

  // At a program's start: a table of its own without the descriptors closed on exec.
  void Exec(long pid) {
    Table copy = Of(pid);
    std::erase_if(copy, [](const auto& entry) { return entry.second.cloexec; });
    tables_[pid] = std::make_shared<Table>(std::move(copy));
  }

 private:
  const Processes& processes_;
  std::map<long, std::shared_ptr<Table>> tables_;
};

class Judging {
 public:
  Judging(const User& user, const Rules& rules, const Processes& processes)
      : user_(user), rules_(rules), processes_(processes), descriptors_(processes) {}

  // What a call names is judged as its first line is written, with the descriptors then; the
  // descriptor it opens or closes counts from its last line on.
  std::optional<std::string> Started(const Call& call) {
    const bool root = processes_.UidAt(call.pid, call.start) == 0;
    Table& table = descriptors_.Of(call.pid);
    if (root) OutOfRootsReach(call, table);
    // A close gives the number back as it starts (another thread may have it before the close's
    // line ends), whether it succeeds or not.
    if (call.name == "close") table.erase(static_cast<int>(Number(Arg(call, 0))));
    if (call.name == "close_range") {
      const long first = Number(Arg(call, 0));
      const long last = Number(Arg(call, 1)) < 0 ? std::numeric_limits<int>::max() : Number(Arg(call, 1));
      for (auto it = table.lower_bound(static_cast<int>(first)); it != table.end() && it->first <= last;) {
        if (Has(Arg(call, 2), "CLOSE_RANGE_CLOEXEC")) {
          (it++)->second.cloexec = true;
        } else {
          it = table.erase(it);
        }
      }
    }
    if (Moves(call) || !root) return std::nullopt;
    std::optional<std::string> untrusted;  // of a descriptor the call opens
    for (const PathName& name : PathNames(call, processes_)) {
      if (InThePersonsSpace(Shown(name, table))) continue;  // listed whatever the call: OutOfRootsReach
      std::optional<std::string> why = Judge(call, name, table);
      if (why) Offend(call.name, Shown(name, table), *why);
      if (why) untrusted = why;
    }
    MountPointByName(call, table);
    // Calls on a descriptor itself.
    if (ChangesTheDescriptorsFile(call)) {
      const auto held = table.find(static_cast<int>(Number(Arg(call, 0))));
      if (held != table.end() && held->second.untrusted) {
        Offend(call.name, held->second.path, "a descriptor reached through " + *held->second.untrusted);
      }
    }
    return untrusted;
  }

  void Ended(const Call& call, const std::optional<std::string>& untrusted) {
    const bool root = processes_.UidAt(call.pid, call.start) == 0;
    Table& table = descriptors_.Of(call.pid);
    if (rules_.made_as_the_person) NoteMaking(call);
    if (Moves(call)) {
      if (root) Bytes(call, table);
      return;
    }
    if (!Succeeded(call)) return;
    if (call.name == "setsid") own_session_.insert(call.pid);
    if (root && (call.name == "setuid" || call.name == "setreuid" || call.name == "setresuid")) Switched(call);
    const long result = Number(call.result);
    if (call.name == "open" || call.name == "openat" || call.name == "openat2" || call.name == "creat") {
      const std::string flags = Arg(call, call.name == "open" ? 1 : call.name == "creat" ? 1 : 2);
      if (result >= 0) table[static_cast<int>(result)] = {Clean(DescriptorPath(call.result).value_or("")), untrusted,
                                                          Has(flags, "O_CLOEXEC"), Has(flags, "O_PATH")};
    } else if (call.name == "memfd_create") {
      // A memory file of the process's own: no folder, nobody else's to change.
      if (result >= 0) {
        table[static_cast<int>(result)] = {Clean(DescriptorPath(call.result).value_or("")), std::nullopt,
                                           Has(Arg(call, 1), "MFD_CLOEXEC"), false};
      }
    } else if (call.name == "dup" || call.name == "dup2" || call.name == "dup3" ||
               (call.name == "fcntl" && (Has(Arg(call, 1), "F_DUPFD") || Has(Arg(call, 1), "F_DUPFD_CLOEXEC")))) {
      const auto old = table.find(static_cast<int>(Number(Arg(call, 0))));
      if (result >= 0) {
        // One the record does not show opened (inherited, received) is known by its path.
        Descriptor copy = old != table.end() ? old->second : OnlyByItsPath(call.result);
        copy.cloexec = Has(Arg(call, 1), "F_DUPFD_CLOEXEC") || (call.name == "dup3" && Has(Arg(call, 2), "O_CLOEXEC"));
        table[static_cast<int>(result)] = copy;
      }
    } else if (call.name == "fcntl" && Has(Arg(call, 1), "F_SETFD")) {
      const int fd = static_cast<int>(Number(Arg(call, 0)));
      if (table.count(fd) == 0) table[fd] = OnlyByItsPath(Arg(call, 0));
      table[fd].cloexec = Has(Arg(call, 2), "FD_CLOEXEC");
    } else if (call.name == "recvmsg") {
      Received(call, table);
    } else if (call.name == "clone" || call.name == "clone3" || call.name == "fork" || call.name == "vfork") {
      if (const auto creator = processes_.CreatorOf(result)) {
        descriptors_.Made(result, creator->pid, creator->shares_descriptors);
      }
    } else if (call.name == "execve" || call.name == "execveat") {
      ProgramStarted(call, table, root);
      descriptors_.Exec(call.pid);
    }
  }

  Judgement Result() && {
    Judgement judgement;
    for (const auto& [call, offence] : offences_) {
      judgement.offences.push_back(std::to_string(offence.count) + "x " + call.second + ' ' + call.first + "  (" +
                                   offence.why + ')');
    }
    judgement.programs = std::move(programs_);
    return judgement;
  }

 private:
  struct Offence {
    int count = 0;
    std::string why;
  };

  static bool Moves(const Call& call) {
    return OneOf(call.name, kReads) || OneOf(call.name, kWrites) || call.name == "sendfile" ||
           call.name == "copy_file_range" || call.name == "splice";
  }

  void Offend(const std::string& call, const std::string& path, const std::string& why) {
    Offence& offence = offences_[{path, call}];
    ++offence.count;
    offence.why = why;
  }

  // A call of root's whose name or descriptor lies where root may not reach at all: in the
  // person's space, whose work is the person's own process's, or on a mount root cannot vouch
  // for, where what it learns the person (or another machine) says and it waits as long as they
  // let it.
  void OutOfRootsReach(const Call& call, const Table& table) {
    if (rules_.mounts.Empty() && rules_.person_space.empty()) return;
    // The close of an O_PATH descriptor, and calls on the descriptor table alone (a lock would
    // ask), reach no file system.
    const std::string& n = call.name;
    if (n == "close") {
      const auto held = table.find(static_cast<int>(Number(Arg(call, 0))));
      if (held != table.end() && held->second.path_only) return;
    }
    if (n == "dup" || n == "dup2" || n == "dup3" ||
        (n == "fcntl" && !Has(Arg(call, 1), "F_SETLK") && !Has(Arg(call, 1), "F_SETLKW") &&
         !Has(Arg(call, 1), "F_OFD_SETLK") && !Has(Arg(call, 1), "F_OFD_SETLKW") && !Has(Arg(call, 1), "F_GETLK"))) {
      return;
    }
    std::set<std::string> paths;
    for (const PathName& name : PathNames(call, processes_, Naming::kAlsoLooking)) paths.insert(Shown(name, table));
    if (Moves(call)) {
      // Recorded raw: the descriptors are numbers (sendfile's and the others' out and in).
      for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        if (at > 0 && !(call.name == "sendfile" || call.name == "copy_file_range" || call.name == "splice")) break;
        const auto held = table.find(static_cast<int>(Number(Arg(call, at))));
        if (held != table.end()) paths.insert(held->second.path);
      }
    } else if (paths.empty()) {
      // A call on the descriptor itself.
      for (const std::string& argument : call.args) {
        if (const auto path = DescriptorPath(argument)) paths.insert(Clean(*path));
      }
    }
    // An O_PATH open of the mount point itself only crosses into the mount's root.
    const bool crossing = (call.name == "open" || call.name == "openat" || call.name == "openat2") &&
                          Has(Arg(call, call.name == "open" ? 1 : 2), "O_PATH");
    for (const std::string& path : paths) {
      if (path.empty() || path[0] != '/') continue;
      if (const auto space = InThePersonsSpace(path)) {
        Offend(call.name, path, "in the person's space " + *space + ", the person's process's work");
        continue;
      }
      if (crossing && rules_.mounts.IsMountPoint(path)) continue;
      if (const auto why = rules_.mounts.Untrusted(path)) Offend(call.name, path, "on " + *why);
    }
  }

  // A mount point (not "/") a call of root's looks up by its name, also only looking: the name
  // from "/" or the caller's folder, or more than one step below a held folder. When a step on
  // the way to the mount point is one the user can change, the user can put a mount of their own
  // over that folder, or another folder in its place, and the name then leads there; root's own
  // mounts are reached by judged steps from held folders instead. A call that acts by that name
  // is listed by its path already.
  void MountPointByName(const Call& call, const Table& table) {
    if (rules_.mounts.Empty()) return;
    const std::vector<PathName> acting = PathNames(call, processes_);
    for (const PathName& name : PathNames(call, processes_, Naming::kAlsoLooking)) {
      const std::string path = Shown(name, table);
      if (path.empty() || path[0] != '/' || InThePersonsSpace(path)) continue;
      const std::optional<std::string> point = rules_.mounts.MountPointOf(path);
      if (!point || *point == "/") continue;
      std::optional<std::string> why;
      if (name.fd < 0) {
        // Most calls lie below a few mount points: each is judged once.
        const auto judged = mount_points_.find(*point);
        why = judged != mount_points_.end() ? judged->second
                                            : mount_points_.emplace(*point, StepTheUserCanChange(*point, user_)).first->second;
      } else {
        // One step below a held folder the kernel takes from that folder, whatever covers its
        // name since.
        const std::string folder = FolderOf(name, table);
        const std::string prefix = folder == "/" ? folder : folder + "/";
        if (folder.empty() || point->size() <= prefix.size() || point->rfind(prefix, 0) != 0) continue;
        const std::string rest = point->substr(prefix.size());
        if (rest.find('/') == std::string::npos) continue;
        why = FollowedStepTheUserCanChange(folder, rest, true, user_);
      }
      if (!why) continue;
      const bool by_its_path = std::any_of(acting.begin(), acting.end(), [&](const PathName& named) {
        return named.argument == name.argument;
      });
      if (by_its_path && Judge(call, name, table)) continue;
      Offend(call.name, path, "the mount point " + *point + " looked up by its name: " + *why);
    }
  }

  // The folder of the person's space `path` is or lies below, if any.
  std::optional<std::string> InThePersonsSpace(const std::string& path) const {
    for (const std::string& space : rules_.person_space) {
      if (path == space || path.rfind(space + "/", 0) == 0) return space;
    }
    return std::nullopt;
  }

  // The descriptor a relative name is below, as the record shows it or as it was opened.
  std::string FolderOf(const PathName& name, const Table& table) const {
    if (!name.fd_path.empty()) return Clean(name.fd_path);
    const auto held = table.find(name.fd);
    return held == table.end() ? std::string() : held->second.path;
  }

  std::string Shown(const PathName& name, const Table& table) const {
    if (name.fd < 0) return name.path;
    const std::string folder = FolderOf(name, table);
    const std::string shown = folder.empty() ? std::to_string(name.fd) : folder;
    return name.name.empty() ? shown : Processes::Join(shown, name.name);
  }

  // Why the user could have steered the name, if so.
  std::optional<std::string> Judge(const Call& call, const PathName& name, const Table& table) const {
    if (auto why = OthersProcessLink(call, Shown(name, table))) return why;
    const bool plantable = Plantable(call);
    if (name.fd < 0) return StepTheUserCanChange(name.path, user_, plantable);
    const std::string folder = FolderOf(name, table);
    const auto held = table.find(name.fd);
    if (held == table.end() || !held->second.shown_opened) {
      // A descriptor the record does not show opened: judged by where it is.
      if (auto why = StepTheUserCanChange(folder, user_)) return "a descriptor of unknown origin: " + *why;
    } else if (held->second.untrusted) {
      return "below a descriptor reached through " + *held->second.untrusted;
    }
    if (name.name.empty()) return std::nullopt;  // the descriptor itself
    const Following following = FollowingOf(call, name.argument);
    if (!following.inner && !plantable) return std::nullopt;
    return FollowedStepTheUserCanChange(folder, name.name, following.last || plantable, user_, plantable);
  }

  // A link in /proc of a process that is not one of root's (a process of the user's, or any the
  // record does not show running as root) leads where that process chose: the user's.
  std::optional<std::string> OthersProcessLink(const Call& call, const std::string& path) const {
    const std::optional<ProcessLink> link = LinkOfAProcess(path);
    if (!link || link->pid == 0 || processes_.RootsAt(link->pid, call.start)) return std::nullopt;
    return "/proc/" + std::to_string(link->pid) + "/" + link->link + " is a link of process " +
           std::to_string(link->pid) + ", not one of root's";
  }

  // Why the bytes of a descriptor's file are the user's, if so.
  std::optional<std::string> UsersFile(const Descriptor& file) const {
    if (!NamesAFile(file.path)) return std::nullopt;
    if (file.untrusted) return file.untrusted;
    if (auto why = StepTheUserCanChange(file.path, user_)) return why;
    struct stat st {};
    if (lstat(file.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_uid == user_.uid || (st.st_mode & S_IWOTH) != 0 ||
         ((st.st_mode & S_IWGRP) != 0 &&
          std::find(user_.groups.begin(), user_.groups.end(), st.st_gid) != user_.groups.end()))) {
      return file.path + " is writable by uid " + std::to_string(user_.uid);
    }
    return std::nullopt;
  }

  // Whether a descriptor's file lies in a tree only root can change.
  bool RootsFile(const Descriptor& file) const {
    return NamesAFile(file.path) && !file.untrusted && !StepTheUserCanChange(file.path, user_);
  }

  // Bytes read from the user's file and written whole, next, by the same process into a file
  // of a tree only root can change: a copy. Reads of one file in a row add up, and the read
  // that finds its end moves nothing and leaves them pending.
  void Bytes(const Call& call, Table& table) {
    const long moved = Number(call.result);
    auto file = [&](const std::string& argument) -> const Descriptor* {
      const int fd = static_cast<int>(Number(argument));
      const auto held = table.find(fd);
      return held == table.end() ? nullptr : &held->second;
    };
    auto copied = [&](const Descriptor* from, const Descriptor* to) {
      if (from == nullptr || to == nullptr || moved <= 0) return false;
      const auto why = UsersFile(*from);
      if (!why || !RootsFile(*to)) return false;
      Offend(call.name, to->path, "copies " + from->path + ", the user's: " + *why);
      return true;
    };
    if (call.name == "sendfile") {
      copied(file(Arg(call, 1)), file(Arg(call, 0)));
      read_.erase(call.pid);
      return;
    }
    const Descriptor* in = nullptr;
    const Descriptor* out = nullptr;
    if (call.name == "copy_file_range" || call.name == "splice") {
      in = file(Arg(call, 0));
      out = file(Arg(call, 2));
      if (copied(in, out)) return;
    } else if (OneOf(call.name, kReads)) {
      in = file(Arg(call, 0));
    } else {
      out = file(Arg(call, 0));
    }
    // A write (or a splice out of a pipe) of what the process read last.
    const auto last = read_.find(call.pid);
    if (out != nullptr && last != read_.end() && last->second.second == moved) {
      copied(&last->second.first, out);
    }
    if (in != nullptr && last != read_.end() && last->second.first.path == in->path && moved >= 0) {
      last->second.second += moved;
      return;
    }
    read_.erase(call.pid);
    if (in != nullptr && moved > 0 && UsersFile(*in)) read_[call.pid] = {*in, moved};
  }

  // The person root starts programs for: the display's owner when that is an ordinary user,
  // else the user.
  long Person() const {
    const uid_t owner = rules_.display_owner.value_or(0);
    return owner != 0 ? owner : user_.uid;
  }

  // A process root made for the person runs as the person; any other uid but root's is an
  // offence.
  void Switched(const Call& call) {
    for (const std::string& id : call.args) {
      const long uid = Number(id);
      if (uid > 0 && uid != Person()) {
        const Program* running = Running(call.pid);
        Offend(call.name, running != nullptr ? running->path : "pid " + std::to_string(call.pid),
               "runs as uid " + std::to_string(uid) + ", not the person's");
        return;
      }
    }
  }

  // The program a process runs, as the record shows it started (in it or in its creators).
  const Program* Running(long pid) const {
    for (int depth = 0; depth < 1000; ++depth) {
      if (const auto started = running_.find(pid); started != running_.end()) return &started->second;
      const auto creator = processes_.CreatorOf(pid);
      if (!creator) break;
      pid = creator->pid;
    }
    return nullptr;
  }

  void ProgramStarted(const Call& call, const Table& table, bool root) {
    Program program;
    program.uid = static_cast<uid_t>(processes_.UidAt(call.pid, call.start));
    const std::vector<PathName> names = PathNames(call, processes_);
    if (!names.empty()) program.path = Shown(names.front(), table);
    const std::size_t argv = call.name == "execve" ? 1 : 2;
    const std::vector<std::string> args = QuotedStrings(Arg(call, argv));
    if (!args.empty()) program.name = args.front();
    const std::vector<std::string> environment = QuotedStrings(Arg(call, argv + 1));
    const bool first = programs_.empty();
    const Program* starter = Running(call.pid);
    const bool by_the_installer = first || (starter != nullptr && installers_.count(starter->path) != 0);
    const bool by_root = starter != nullptr && starter->uid == 0;
    programs_.push_back(program);
    running_[call.pid] = program;
    if (!first && (root || by_root)) HeldAtTheStart(call, program, table);
    if (!root) {
      // A process of root's that switched to the person starts the person's program.
      if (by_root && program.uid == static_cast<uid_t>(Person())) {
        PersonsProgram(call, program, environment);
        if (rules_.made_as_the_person) MadeAsThePerson(call, program, table, names, QuotedStrings(Arg(call, argv)));
      }
      return;
    }
    if (by_the_installer && !first && rules_.own_sessions && own_session_.count(call.pid) == 0) {
      Offend(call.name, program.path, "root starts it in the person's terminal's session: no setsid before its start");
    }
    if (by_the_installer && (first || TakesOver(program.path))) {
      installers_.insert(program.path);
    } else if (by_the_installer) {
      RootsOwnProgram(call, program, environment);
    }
    if (auto why = ProgramOthersCanChange(program.path)) Offend(call.name, program.path, "root starts it: " + *why);
    if (first) return;
    const uid_t owner = rules_.display_owner.value_or(user_.uid);
    if (owner == 0) return;
    for (const std::string& variable : environment) {
      const std::size_t equals = variable.find('=');
      const std::string key = variable.substr(0, equals);
      if ((key != "DISPLAY" && key != "WAYLAND_DISPLAY") || equals + 1 >= variable.size()) continue;
      const auto& allowed = rules_.display_programs;
      if (std::find(allowed.begin(), allowed.end(), BaseName(program.path)) != allowed.end() ||
          std::find(allowed.begin(), allowed.end(), BaseName(program.name)) != allowed.end()) {
        return;
      }
      Offend(call.name, program.path,
             "root starts it on the display of uid " + std::to_string(owner) + ": " + variable);
      return;
    }
  }

  // A program root starts holds nothing beyond its standard streams that lies in the person's
  // space or on a mount root cannot vouch for: it would act there with root's rights, or wait on
  // the person's server.
  void HeldAtTheStart(const Call& call, const Program& program, const Table& table) {
    std::string held_there;
    for (const auto& [fd, held] : table) {
      if (fd <= 2 || held.cloexec) continue;
      std::optional<std::string> why;
      if (InThePersonsSpace(held.path)) {
        why = "the person's space";
      } else if (!held.path.empty() && held.path[0] == '/') {
        why = rules_.mounts.Untrusted(held.path);
      }
      if (why) held_there += (held_there.empty() ? "" : ", ") + ("descriptor " + std::to_string(fd) + " on " + held.path + " (" + *why + ")");
    }
    if (!held_there.empty()) Offend(call.name, program.path, "root starts it holding " + held_there);
  }

  // Descriptors a process received (SCM_RIGHTS), as the record shows them in the message:
  // "cmsg_data=[5</home/u>, 6</x>]".
  void Received(const Call& call, Table& table) {
    const bool cloexec = Has(Arg(call, 2), "MSG_CMSG_CLOEXEC");
    const std::string message = Arg(call, 1);
    for (std::size_t at = message.find("SCM_RIGHTS"); at != std::string::npos; at = message.find("SCM_RIGHTS", at + 1)) {
      const std::size_t data = message.find("cmsg_data=[", at);
      if (data == std::string::npos) return;
      const std::size_t end = message.find(']', data);
      const std::string list =
          message.substr(data + 11, end == std::string::npos ? std::string::npos : end - data - 11);
      for (std::size_t begin = 0; begin < list.size();) {
        std::size_t comma = list.find(", ", begin);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(begin, comma - begin);
        const long fd = Number(item);
        if (fd >= 0) table[static_cast<int>(fd)] = OnlyByItsPath(item, cloexec);
        begin = comma + 2;
      }
    }
  }

  // Whether a program root's installer starts takes the run over (a newer installer).
  bool TakesOver(const std::string& path) const {
    return std::any_of(rules_.takeover_folders.begin(), rules_.takeover_folders.end(),
                       [&](const std::string& folder) { return path.rfind(folder + "/", 0) == 0; });
  }

  // A program the installer starts as root gets root's fixed environment: no other variable, no
  // other value.
  void RootsOwnProgram(const Call& call, const Program& program, const std::vector<std::string>& environment) {
    if (!rules_.root_environment) return;
    const std::vector<std::string>& fixed = *rules_.root_environment;
    std::string stray;
    for (const std::string& variable : environment) {
      if (std::find(fixed.begin(), fixed.end(), variable) != fixed.end()) continue;
      stray += (stray.empty() ? "" : ", ") + variable;
    }
    if (!stray.empty()) Offend(call.name, program.path, "root starts it with what is not root's own: " + stray);
  }

  // A program root starts as the person has the person's session, and nothing of root's home or
  // runtime folder.
  void PersonsProgram(const Call& call, const Program& program, const std::vector<std::string>& environment) {
    if (rules_.person_environment.empty()) return;
    std::string wrong;
    auto add = [&](const std::string& what) { wrong += (wrong.empty() ? "" : ", ") + what; };
    for (const std::string& wanted : rules_.person_environment) {
      const std::string key = wanted.substr(0, wanted.find('=') + 1);
      const auto has = std::find_if(environment.begin(), environment.end(),
                                    [&](const std::string& variable) { return variable.rfind(key, 0) == 0; });
      if (has == environment.end()) {
        add("no " + wanted);
      } else if (*has != wanted) {
        add(*has + " for " + wanted);
      }
    }
    const std::vector<std::string>& session = rules_.person_session;
    for (const std::string& variable : environment) {
      const bool persons_own = std::find(session.begin(), session.end(), variable) != session.end();
      if (NamesRootsPlace(variable) && !persons_own && wrong.find(variable) == std::string::npos) add(variable);
    }
    if (!wrong.empty()) {
      Offend(call.name, program.path,
             "root starts it for uid " + std::to_string(program.uid) + " with what is not the person's: " + wrong);
    }
  }

  // How a process came to be what it is, from its own calls and its creator's before it was made
  // (ids, groups and no-new-privileges go with a new process and through a program's start).
  struct Making {
    std::vector<long> uids = {0, 0, 0};  // real, effective, saved
    std::vector<long> gids = {0, 0, 0};
    std::optional<std::vector<long>> groups;  // nothing: root's own, never set
    bool no_new_privileges = false;
    std::vector<std::string> capabilities_kept;  // the calls that kept or gave some
  };

  Making& MakingOf(long pid, int depth = 0) {
    const auto found = making_.find(pid);
    if (found != making_.end()) return found->second;
    const auto creator = processes_.CreatorOf(pid);
    Making made = creator && depth < 1000 ? MakingOf(creator->pid, depth + 1) : Making{};
    return making_.emplace(pid, std::move(made)).first->second;
  }

  // Ids as a call names them: -1 leaves one as it is.
  static void Take(std::vector<long>& ids, const std::vector<long>& given) {
    for (std::size_t i = 0; i < ids.size() && i < given.size(); ++i) {
      if (given[i] != -1) ids[i] = given[i];
    }
  }

  void NoteMaking(const Call& call) {
    const std::string& n = call.name;
    if (n == "exit_group") {
      ends_.emplace_back(call.pid, call.start);
      return;
    }
    // Root's SIGKILL through the process's pidfd ends it, as far as root can: a process that the
    // kernel still holds (the person's own server keeps a request of it) goes once that is
    // answered, and root waits for it no longer than its bound.
    if (n == "pidfd_open" && Succeeded(call)) {
      pidfds_[{ProcessOf(call.pid), Number(call.result)}] = Number(Arg(call, 0));
      return;
    }
    if (n == "pidfd_send_signal" && Succeeded(call) && Arg(call, 1) == "SIGKILL") {
      if (const auto target = pidfds_.find({ProcessOf(call.pid), Number(Arg(call, 0))}); target != pidfds_.end()) {
        ends_.emplace_back(target->second, call.start);
      }
      return;
    }
    if ((n == "clone" || n == "clone3") && Succeeded(call) && call.line.find("CLONE_THREAD") != std::string::npos) {
      thread_of_.emplace(Number(call.result), call.pid);
    }
    if (!Succeeded(call)) return;
    auto id = [&](std::size_t at) { return Number(Arg(call, at)); };
    Making& making = MakingOf(call.pid);
    if (n == "setresuid") {
      Take(making.uids, {id(0), id(1), id(2)});
    } else if (n == "setreuid" || n == "setregid") {
      std::vector<long>& ids = n == "setreuid" ? making.uids : making.gids;
      const long real = ids[0];
      Take(ids, {id(0), id(1)});
      // The saved id follows the effective one whenever the real one is set or the effective one
      // leaves it.
      if (id(0) != -1 || (id(1) != -1 && id(1) != real)) ids[2] = ids[1];
    } else if (n == "setuid" || n == "setgid") {
      std::vector<long>& ids = n == "setuid" ? making.uids : making.gids;
      // Root's switch sets all three; another process's only the effective one.
      if (making.uids[1] == 0) {
        ids = {id(0), id(0), id(0)};
      } else {
        ids[1] = id(0);
      }
    } else if (n == "setresgid") {
      Take(making.gids, {id(0), id(1), id(2)});
    } else if (n == "setgroups") {
      std::vector<long> groups;
      const std::string list = Arg(call, 1);
      for (std::size_t at = list.find_first_of("0123456789"); at != std::string::npos;
           at = list.find_first_of("0123456789", list.find_first_not_of("0123456789", at))) {
        groups.push_back(std::strtol(list.c_str() + at, nullptr, 10));
      }
      making.groups = std::move(groups);
    } else if (n == "prctl") {
      const std::string option = Arg(call, 0);
      if (option == "PR_SET_NO_NEW_PRIVS" && Number(Arg(call, 1)) > 0) making.no_new_privileges = true;
      if ((option == "PR_SET_KEEPCAPS" && Arg(call, 1) != "0") || (option == "PR_SET_SECUREBITS" && Arg(call, 1) != "0") ||
          (option == "PR_CAP_AMBIENT" && Arg(call, 1) == "PR_CAP_AMBIENT_RAISE")) {
        making.capabilities_kept.push_back(call.line.substr(call.line.find(' ') + 1));
      }
    } else if (n == "capset" && making.uids[1] != 0) {
      // Once out of uid 0 a process holds what it sets here.
      const std::string sets = Arg(call, 1);
      for (const char* field : {"effective=", "permitted=", "inheritable="}) {
        const std::size_t at = sets.find(field);
        if (at != std::string::npos && sets.compare(at + std::strlen(field), 1, "0") != 0) {
          making.capabilities_kept.push_back(call.line.substr(call.line.find(' ') + 1));
          break;
        }
      }
    }
  }

  // The person's groups, as far as the judge knows them (the user's when the person is the user);
  // else only root's group is known not to be theirs.
  bool PersonsGroup(long gid) const {
    if (Person() != static_cast<long>(user_.uid) || user_.groups.empty()) return gid > 0;
    return std::find(user_.groups.begin(), user_.groups.end(), static_cast<gid_t>(gid)) != user_.groups.end();
  }

  static std::string Ids(const std::vector<long>& ids, const char* between = "/") {
    std::string text;
    for (const long id : ids) text += (text.empty() ? "" : between) + std::to_string(id);
    return text;
  }

  // A program started as the person in a process of root's: made the person's for good, and
  // holding nothing of root's beyond what its launch names.
  void MadeAsThePerson(const Call& call, const Program& program, const Table& table, const std::vector<PathName>& names,
                       const std::vector<std::string>& args) {
    const Making& making = MakingOf(call.pid);
    std::string wrong;
    auto add = [&](const std::string& what) { wrong += (wrong.empty() ? "" : "; ") + what; };
    if (std::any_of(making.uids.begin(), making.uids.end(), [&](long uid) { return uid != Person(); })) {
      add("uids " + Ids(making.uids) + " (real/effective/saved), not the person's alone");
    }
    if (making.gids == std::vector<long>{0, 0, 0}) {
      add("left at gid 0, root's");
    } else if (!std::all_of(making.gids.begin(), making.gids.end(), [&](long gid) { return PersonsGroup(gid); })) {
      add("gids " + Ids(making.gids) + " (real/effective/saved), not the person's");
    }
    if (!making.groups) {
      add("root's supplementary groups kept (no setgroups)");
    } else if (!std::all_of(making.groups->begin(), making.groups->end(), [&](long gid) { return PersonsGroup(gid); })) {
      add("supplementary groups [" + Ids(*making.groups, ", ") + "], not the person's");
    }
    for (const std::string& kept : making.capabilities_kept) add("capabilities kept: " + kept);
    if (!making.no_new_privileges) add("no no-new-privileges (no prctl PR_SET_NO_NEW_PRIVS)");
    // What its launch names: its standard streams, its link to root, the file it starts from.
    const int own = !names.empty() && names.front().name.empty() ? names.front().fd : -1;
    for (const auto& [fd, held] : table) {
      if (held.cloexec || fd == own) continue;
      const bool stream = fd <= 2 && (held.path == "/dev/null" || held.path.empty() || held.path[0] != '/');
      const bool link = fd == 3 && held.path.rfind("socket:", 0) == 0;
      if (stream || link) continue;
      add("descriptor " + std::to_string(fd) + " of root's on " + (held.path.empty() ? "?" : held.path) +
          ", which its launch does not name");
    }
    if (!wrong.empty()) {
      Offend(call.name, program.path, "root starts it for uid " + std::to_string(program.uid) + " so: " + wrong);
    }
    // The person's and the UI process live no longer than the run of root's that keeps them.
    if (std::find(args.begin(), args.end(), "--person-process") != args.end() ||
        std::find(args.begin(), args.end(), "--ui-process") != args.end()) {
      kept_for_the_run_.push_back({call.pid, program.path});
    }
  }

 public:
  // The process a thread belongs to (its creator through CLONE_THREAD).
  long ProcessOf(long pid) const {
    for (int depth = 0; depth < 1000; ++depth) {
      const auto thread = thread_of_.find(pid);
      if (thread == thread_of_.end()) break;
      pid = thread->second;
    }
    return pid;
  }

  // Once every call was seen: the person's and the UI process each ended before root's process
  // that started them (`end_lines`: EndLines of the record).
  void Finish(const std::map<long, std::size_t>& end_lines) {
    auto process_of = [&](long pid) { return ProcessOf(pid); };
    auto end_of = [&](long process) {
      std::optional<std::size_t> end;
      if (const auto line = end_lines.find(process); line != end_lines.end()) end = line->second;
      for (const auto& [pid, line] : ends_) {
        if (process_of(pid) == process && (!end || line < *end)) end = line;
      }
      return end;
    };
    for (const auto& [pid, path] : kept_for_the_run_) {
      const auto creator = processes_.CreatorOf(pid);
      if (!creator) continue;
      const long root = process_of(creator->pid);
      const std::optional<std::size_t> roots_end = end_of(root);
      const std::optional<std::size_t> its_end = end_of(pid);
      if (!roots_end || (its_end && *its_end < *roots_end)) continue;
      const Program* roots = Running(root);
      Offend("exit_group", roots != nullptr ? roots->path : "pid " + std::to_string(root),
             "root's process " + std::to_string(root) + " ends while " + path + " (pid " + std::to_string(pid) +
                 "), which it started as the person, " + (its_end ? "still runs" : "runs on past the record"));
    }
  }

 private:
  const User& user_;
  const Rules& rules_;
  const Processes& processes_;
  Descriptors descriptors_;
  std::map<std::pair<std::string, std::string>, Offence> offences_;
  std::vector<Program> programs_;
  std::map<long, Program> running_;  // each process's program, from its last start
  std::set<std::string> installers_;  // the run's first program and those that took the run over
  std::set<long> own_session_;  // processes that made a session of their own
  std::map<long, std::pair<Descriptor, long>> read_;  // each process's last read of the user's bytes
  std::map<std::string, std::optional<std::string>> mount_points_;  // why the user can change each one's way
  std::map<long, Making> making_;  // each process's ids as made (with Rules::made_as_the_person)
  std::map<long, long> thread_of_;  // a thread -> its creator (CLONE_THREAD)
  std::vector<std::pair<long, std::size_t>> ends_;  // exit_group, or root's SIGKILL: whose end, its line
  std::map<std::pair<long, long>, long> pidfds_;    // (process, descriptor) -> the pid it was opened for
  std::vector<std::pair<long, std::string>> kept_for_the_run_;  // the person's and the UI process: pid, program
};

}  // namespace

std::string Program::Line() const { return "uid " + std::to_string(uid) + ' ' + path + " (" + name + ')'; }

std::string Judgement::Text() const {
  std::ostringstream out;
  out << "offences (count, call, path, why): " << offences.size() << '\n';
  for (const std::string& offence : offences) out << "  " << offence << '\n';
  out << "programs started (uid, path, argv[0]): " << programs.size() << '\n';
  for (const Program& program : programs) out << "  " << program.Line() << '\n';
  return out.str();
}

Judgement Judge(std::string_view record, const User& user, const Rules& rules) {
  const std::vector<Call> calls = ReadCalls(record);
  Processes processes;
  for (const Call& call : calls) processes.Note(call);
  Judging judging(user, rules, processes);
  // Each call's first and last lines, in the record's order (a call in one line starts first).
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // (line index * 2 + ended, call)
  for (std::size_t i = 0; i < calls.size(); ++i) {
    lines.push_back({calls[i].start * 2, i});
    lines.push_back({calls[i].end * 2 + 1, i});
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::optional<std::string>> untrusted(calls.size());
  for (const auto& [at, i] : lines) {
    if (at % 2 == 0) {
      untrusted[i] = judging.Started(calls[i]);
    } else {
      judging.Ended(calls[i], untrusted[i]);
    }
  }
  if (rules.made_as_the_person) judging.Finish(EndLines(record));
  return std::move(judging).Result();
}

std::vector<std::string> WritableByOthers(const std::vector<std::filesystem::path>& trees) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  auto judge = [&](const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) return;
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string entry = path.string();
    const std::vector<testing_support::AclEntry> acl = testing_support::AccessAclOf(path);
    unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    bool masked = false;  // with a mask, the mode's group bits are the mask's
    for (const testing_support::AclEntry& e : acl) {
      if (e.tag == ACL_MASK) {
        mask = e.perm;
        masked = true;
      }
    }
    bool group = !masked && (st.st_mode & S_IWGRP) != 0;
    for (const testing_support::AclEntry& e : acl) {
      if ((e.perm & mask & ACL_WRITE) == 0) continue;
      if (e.tag == ACL_GROUP_OBJ) group = true;
      if ((e.tag == ACL_USER || e.tag == ACL_GROUP) && e.id != 0) {
        found.push_back(entry + " is writable by " + (e.tag == ACL_USER ? "uid " : "group ") + std::to_string(e.id) +
                        " through its ACL");
      }
    }
    if (group) found.push_back(entry + " is writable by its group " + std::to_string(st.st_gid) + " (" + mode + ")");
    if ((st.st_mode & S_IWOTH) != 0) found.push_back(entry + " is writable by others (" + mode + ")");
  };
  for (const fs::path& tree : trees) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      judge(it->path());
    }
  }
  return found;
}

std::vector<std::string> RecordArguments(const std::string& record) {
  std::string raw;
  for (const char* call : kReads) raw += std::string(raw.empty() ? "" : ",") + call;
  for (const char* call : kWrites) raw += std::string(",") + call;
  std::string traced = TracedCalls() + ",close,close_range,dup,dup2,dup3,fcntl,fchown,fchmod,ftruncate,fsetxattr,"
                       "fremovexattr,sendfile,copy_file_range,splice,setsid,recvmsg,memfd_create," + raw +
                       ",setgroups,setresgid,setregid,setgid,prctl,capset,exit_group,"
                       "pidfd_open,pidfd_send_signal";
  // Each process's end shows ("+++ exited with", "+++ killed by"): a person's process that outlives root.
  return {"-f", "--quiet=attach,personality", "-y", "-e", "signal=none", "-s", "65536", "--seccomp-bpf", "-e", "trace=" + traced,
          "-e", "raw=" + raw, "-e", "abbrev=!execve,execveat", "-o", record};
}

}  // namespace root_run
