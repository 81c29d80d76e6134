#include "platform/process/user_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <pwd.h>

#include "platform/file/system_file.h"
#include "platform/file/trusted_file_system.h"
#include "platform/file/unique_fd.h"
#include "platform/file/user_space.h"
#include "platform/process/x_display.h"

extern char** environ;

namespace platform::process {
namespace fs = std::filesystem;

namespace {

// Variables that belong to the user's desktop session.
constexpr const char* kSessionVars[] = {
    "DISPLAY",         "WAYLAND_DISPLAY",     "XAUTHORITY",        "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",  "XDG_SESSION_DESKTOP",
    "XDG_DATA_DIRS",   "XDG_CONFIG_DIRS",     "DESKTOP_SESSION",   "LANG",
    "LANGUAGE",        "LC_ALL",              "LC_CTYPE",          "LC_MESSAGES",
};

// `path` held with O_PATH, every step's mount judged before it is asked anything: the person's
// runtime folder may be a mount of theirs whose server never answers. A refusal is told once
// and the path taken as missing (ENOENT).
UniqueFd JudgedPath(const fs::path& path, bool follow_last = true) {
  FileSystemTrust refused;
  fs::path at;
  UniqueFd held = OpenJudgedPath(path, follow_last, &refused, &at);
  if (!held && errno == EPERM && !refused.trusted()) {
    NoticeMountRefusal(refused, "files in " + at.string() + " unavailable: " + refused.Why());
    errno = ENOENT;
  }
  return held;
}

// Variables that show that a process runs inside a graphical session.
bool HasDesktop(const std::map<std::string, std::string>& env) {
  return env.count("DISPLAY") || env.count("WAYLAND_DISPLAY") || env.count("DBUS_SESSION_BUS_ADDRESS");
}

std::map<std::string, std::string> ReadEnviron(const fs::path& file) {
  std::map<std::string, std::string> env;
  std::ifstream in(file, std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// The environment of one of the user's processes that runs in a graphical session, if any.
std::map<std::string, std::string> SessionOf(uid_t uid, const fs::path& proc_root) {
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto env = ReadEnviron(it->path() / "environ");
    if (HasDesktop(env)) return env;
  }
  return {};
}

}  // namespace

std::vector<std::string> UserSessionEnvironment(const InteractiveUser& user, const fs::path& proc_root) {
  std::map<std::string, std::string> env;
  env["HOME"] = user.home.string();
  env["USER"] = user.name;
  env["LOGNAME"] = user.name;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_shell && *found->pw_shell) {
    env["SHELL"] = found->pw_shell;
  }

  const auto session = SessionOf(user.uid, proc_root);
  for (const char* var : kSessionVars) {
    const char* own = std::getenv(var);
    // The display variables of this process came from the user (sudo keeps them); the rest of
    // its session variables may be root's own.
    const bool display = std::string_view(var) == "DISPLAY" || std::string_view(var) == "WAYLAND_DISPLAY" ||
                         std::string_view(var) == "XAUTHORITY";
    if (display && own && *own) {
      env[var] = own;
    } else if (auto it = session.find(var); it != session.end()) {
      env[var] = it->second;
    }
  }
  // Without the session's values, the standard places, named without a look: the runtime
  // folder is the person's (root makes no call there), and the person's programs get on without
  // a folder or bus that is missing.
  const fs::path runtime = fs::path("/run/user") / std::to_string(user.uid);
  env.emplace("XDG_RUNTIME_DIR", runtime.string());
  env.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string());

  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

DisplayNames DisplayNames::FromEnvironment() {
  auto text = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  return {text("DISPLAY"), text("WAYLAND_DISPLAY"), text("XDG_RUNTIME_DIR")};
}

namespace {

// What a connection to one address of a display found.
struct Reached {
  bool decides = false;       // false: nobody is there, a client goes on to its next address
  bool entry = false;         // a name is there, whether or not anything listens on it
  std::optional<ucred> peer;  // the listener's credentials, when one answered
};

// The peer when it is an ordinary user.
std::optional<uid_t> OrdinaryUser(const Reached& reached) {
  if (!reached.peer || reached.peer->uid == 0 || reached.peer->uid == static_cast<uid_t>(-1)) return std::nullopt;
  return reached.peer->uid;
}

bool RootPeer(const Reached& reached) { return reached.peer && reached.peer->uid == 0; }

// Connects to `address` (without waiting: a server whose queue is full counts as there, for
// nobody), reads the peer's credentials and closes.
Reached AskPeer(const sockaddr_un& address, socklen_t length) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {true, true, std::nullopt};
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return {errno != ECONNREFUSED && errno != ENOENT, errno != ENOENT, std::nullopt};
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    return {true, true, std::nullopt};
  }
  return {true, true, peer};
}

// The abstract socket a client library tries first for the X socket file `path`.
Reached AskAbstract(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = path.native();
  if (name.size() + 1 > sizeof address.sun_path) return {};
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return AskPeer(address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
}

// The socket file `path`, its last step not followed: a link there decides, for nobody. Its
// folder is reached as a client reaches it, the name from the folder's descriptor (never by a
// whole path whose last step another user may own), and the connection goes through the
// descriptor that was opened, so the name is looked up once.
Reached AskFile(const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename()) return {};
  UniqueFd folder = JudgedPath(path.parent_path());
  if (!folder) return {errno != ENOENT, errno != ENOENT, std::nullopt};
  UniqueFd file(openat(folder.get(), path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return {errno != ENOENT, errno != ENOENT, std::nullopt};
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {true, true, std::nullopt};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "/proc/self/fd/" + std::to_string(file.get());
  std::memcpy(address.sun_path, name.data(), name.size());
  Reached reached = AskPeer(address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1));
  reached.entry = true;
  return reached;
}

void Tell(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

// The effective uid (the one SO_PEERCRED gives for a listener) of the running process `pid`;
// nothing when no such process runs (a zombie's sockets are closed: it has ended too).
std::optional<uid_t> RunningUid(pid_t pid) {
  const std::optional<std::string> status = ReadProcFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  std::optional<uid_t> uid;
  std::string_view rest = *status;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.starts_with("State:")) {
      const std::string_view state = TrimBlanks(line.substr(6));
      if (state.starts_with('Z') || state.starts_with('X')) return std::nullopt;
    } else if (line.starts_with("Uid:")) {
      // Real, effective, saved and file-system uids: the second.
      std::string_view fields = TrimBlanks(line.substr(4));
      fields = TrimBlanks(fields.substr(std::min(fields.size(), fields.find_first_of(" \t"))));
      fields = fields.substr(0, fields.find_first_of(" \t"));
      uid_t value = 0;
      const auto [end, error] = std::from_chars(fields.data(), fields.data() + fields.size(), value);
      if (error == std::errc() && end == fields.data() + fields.size() && !fields.empty()) uid = value;
    }
  }
  return uid;
}

// The ordinary user whose X server holds the display's lock file `lock` (".X<n>-lock" beside the
// sockets' folder, where an X server, or a compositor for the X server it starts, writes its
// process id as text when it takes the display). The folder is writable by anyone, so the file
// counts only as its writer left it: not a link (never followed), a regular file, read without
// blocking and only its first bytes, written by the process's own uid and by nobody else (no
// write for group or others). The process must run; root's is root's display. Nothing, and
// why, otherwise.
std::optional<uid_t> LockHolder(const fs::path& lock, std::string* why) {
  const std::string at = lock.string();
  const UniqueFd file(OpenNoFollow(lock, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    Tell(why, errno == ENOENT ? "no X server holds the lock file " + at
              : errno == ELOOP ? "the lock file " + at + " is a link"
                               : "the lock file " + at + " cannot be read");
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Tell(why, "the lock file " + at + " is not a regular file");
    return std::nullopt;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Tell(why, "the lock file " + at + " may be written by others than its owner");
    return std::nullopt;
  }
  // An X server writes ten columns and a line end.
  const std::optional<std::string> text = ReadAll(file.get(), 64);
  const std::string_view number = text ? TrimBlanks(*text) : std::string_view();
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), pid);
  if (number.empty() || error != std::errc() || end != number.data() + number.size() || pid <= 0) {
    Tell(why, "the lock file " + at + " names no process");
    return std::nullopt;
  }
  const std::optional<uid_t> uid = RunningUid(pid);
  if (!uid) {
    Tell(why, "the X server of the lock file " + at + " (process " + std::to_string(pid) + ") is not running");
    return std::nullopt;
  }
  if (*uid == 0) {
    Tell(why, "root's X server holds the lock file " + at);
    return std::nullopt;
  }
  if (st.st_uid != *uid) {
    Tell(why, "the lock file " + at + " was not written by its process's user");
    return std::nullopt;
  }
  return uid;
}

}  // namespace

std::optional<uid_t> DisplayOwner(const DisplayNames& names, const fs::path& x_sockets, std::string* why) {
  if (!names.wayland_display.empty()) {
    fs::path socket = names.wayland_display;
    if (socket.is_relative()) socket = names.runtime_dir.empty() ? fs::path() : fs::path(names.runtime_dir) / socket;
    if (const Reached reached = AskFile(socket); reached.decides) {
      if (RootPeer(reached)) Tell(why, "root's compositor listens at " + socket.string());
      return OrdinaryUser(reached);
    }
  }
  if (names.display.empty()) return std::nullopt;
  // The names and the lock a client reaches for the number as its library reads it.
  const std::optional<XDisplay> display = ParseXDisplay(names.display, why);
  if (!display) return std::nullopt;
  if (!display->local) {
    Tell(why, "the X display \"" + names.display + "\" has no socket on this machine");
    return std::nullopt;
  }
  const std::string number = std::to_string(display->number);
  const fs::path socket = x_sockets / ("X" + number);
  const Reached abstract = AskAbstract(socket);
  const Reached file = AskFile(socket);
  // Root's own server listening at either address is root's display, whoever holds the other.
  if (RootPeer(abstract) || RootPeer(file)) {
    Tell(why, "root's X server listens at " + std::string(RootPeer(file) ? "" : "@") + socket.string());
    return std::nullopt;
  }
  // A client library tries the abstract name first and the socket file only when nothing listens
  // there, and the abstract name is anyone's to bind, also after this look. So the display is
  // trusted only while one server holds both (the same uid and pid): then the name a window
  // reaches first is that server's for as long as it runs. Alone, either address says nothing.
  const std::string at = socket.string();
  if (abstract.peer && file.peer && abstract.peer->uid == file.peer->uid && abstract.peer->pid == file.peer->pid) {
    const std::optional<uid_t> listener = OrdinaryUser(file);
    if (!listener) return std::nullopt;
    // Both names are free to bind beside a server that listens on TCP only, so the listener
    // alone says nothing of whose server it is: the display is the user's only when the server
    // that holds its lock runs as that user too (an X server, or the compositor that listens for
    // the X server it starts, holds both the lock and the sockets). Root's server on TCP holds
    // the lock as root.
    const std::optional<uid_t> holder = LockHolder(x_sockets.parent_path() / (".X" + number + "-lock"), why);
    if (!holder) return std::nullopt;
    if (*holder != *listener) {
      Tell(why, "the X server that holds the lock of " + at + " is not the user's who listens there");
      return std::nullopt;
    }
    // Root's server may listen on TCP alone, without a lock, beside the user's names; the same
    // DISPLAY reaches it, and a connection on TCP tells nothing of whose it is.
    if (const std::uint16_t port = XTcpPort(display->number); RootListensOnTcp(port)) {
      Tell(why, "root's X server listens on TCP port " + std::to_string(port));
      return std::nullopt;
    }
    return listener;
  }
  if (!file.entry) {
    Tell(why, abstract.decides ? "only the abstract socket @" + at + " answers, with no socket file beside it"
                               : "no X server listens at " + at + " nor at its abstract socket");
  } else if (!file.peer) {
    Tell(why, "no X server listens at the socket file " + at);
  } else if (!abstract.decides) {
    Tell(why, "the socket file " + at + " has no listener at its abstract socket, which anyone may bind");
  } else {
    Tell(why, "the abstract socket and the socket file " + at + " have different listeners");
  }
  return std::nullopt;
}

std::optional<InteractiveUser> UserForPrograms(std::string* why) {
  InteractiveUser user = GetInteractiveUser();
  if (SandboxRoot() || user.uid != 0) return user;
  std::string found;
  const std::optional<uid_t> owner = DisplayOwner(DisplayNames::FromEnvironment(), "/tmp/.X11-unix", &found);
  if (!owner) {
    if (why != nullptr) {
      const std::string what = found.empty() ? "" : " (" + found + ")";
      *why = "no ordinary user owns the display" + what + ", and root draws for no one";
    }
    return std::nullopt;
  }
  std::optional<InteractiveUser> drawer = AccountUser(*owner);
  if (!drawer && why != nullptr) *why = "the display's owner (uid " + std::to_string(*owner) + ") has no account";
  return drawer;
}

std::vector<std::string> RootProgramEnvironment() {
  const std::optional<InteractiveUser> self = AccountUser(geteuid());
  std::string home = self && self->home.is_absolute() ? self->home.string() : std::string();
  if (home.empty()) home = geteuid() == 0 ? "/root" : "/";
  std::vector<std::string> out = {std::string("PATH=") + kRootProgramPath, std::string("LANG=") + kRootProgramLocale,
                                  "HOME=" + home};
  // A sandbox root is a test's or the demo's: its programs find the sandbox, and the test's
  // build (sanitizer settings, stand-in libraries) and controls of the demo product reach them.
  if (SandboxRoot()) {
    for (const char* name : kSandboxCarriedVariables) {
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
        out.push_back(std::string(name) + "=" + value);
      }
    }
  }
  return out;
}

std::vector<std::string> UiEnvironment(const InteractiveUser& user, const fs::path& proc_root) {
  constexpr std::string_view kCarried[] = {"DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=",
                                           "DBUS_SESSION_BUS_ADDRESS=", "LANG="};
  std::vector<std::string> source;
  if (geteuid() == user.uid) {
    for (char** e = environ; *e != nullptr; ++e) source.emplace_back(*e);
  } else {
    source = UserSessionEnvironment(user, proc_root);
  }
  std::vector<std::string> out;
  for (const std::string& entry : source) {
    for (std::string_view name : kCarried) {
      if (entry.starts_with(name) && entry.size() > name.size()) out.push_back(entry);
    }
  }
  out.push_back("HOME=" + user.home.string());
  // Under a sandbox root the UI process runs with our own ids, and the tests stand in libraries.
  if (SandboxRoot()) {
    if (const char* path = std::getenv("LD_LIBRARY_PATH"); path != nullptr && *path != '\0') {
      out.push_back(std::string("LD_LIBRARY_PATH=") + path);
    }
  }
  return out;
}

}  // namespace platform::process
