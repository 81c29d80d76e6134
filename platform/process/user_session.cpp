#include "platform/process/user_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <pwd.h>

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
  const fs::path runtime = fs::path("/run/user") / std::to_string(user.uid);
  std::error_code ec;
  if (!env.count("XDG_RUNTIME_DIR") && fs::is_directory(runtime, ec)) env["XDG_RUNTIME_DIR"] = runtime.string();
  if (!env.count("DBUS_SESSION_BUS_ADDRESS") && fs::exists(runtime / "bus", ec)) {
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime / "bus").string();
  }

  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

DisplayNames DisplayNames::FromEnvironment() {
  auto text = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  return {text("DISPLAY"), text("WAYLAND_DISPLAY"), text("XDG_RUNTIME_DIR"), text("XAUTHORITY")};
}

namespace {

// The X server's number in DISPLAY when the server is this machine's by its socket: ":n",
// "unix:n", with an optional ".screen".
std::optional<std::string> LocalXNumber(std::string_view display) {
  if (display.starts_with("unix:")) display.remove_prefix(4);
  if (!display.starts_with(':')) return std::nullopt;
  display.remove_prefix(1);
  const std::string_view number = display.substr(0, display.find('.'));
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view screen = display.substr(number.size());
  if (!screen.empty() && (screen.size() == 1 || screen.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
    return std::nullopt;
  }
  return std::string(number);
}

// The owner of `path` when it is an entry of `type` (not followed when a link) owned by an
// ordinary user.
std::optional<uid_t> OrdinaryOwner(const fs::path& path, mode_t type) {
  struct stat st {};
  if (!path.is_absolute() || lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid == 0) {
    return std::nullopt;
  }
  return st.st_uid;
}

}  // namespace

std::optional<uid_t> DisplayOwner(const DisplayNames& names, const fs::path& x_sockets) {
  if (!names.wayland_display.empty()) {
    fs::path socket = names.wayland_display;
    if (socket.is_relative() && !names.runtime_dir.empty()) socket = fs::path(names.runtime_dir) / socket;
    if (const auto owner = OrdinaryOwner(socket, S_IFSOCK)) return owner;
  }
  if (const auto number = LocalXNumber(names.display)) {
    if (const auto owner = OrdinaryOwner(x_sockets / ("X" + *number), S_IFSOCK)) return owner;
  }
  if (!names.xauthority.empty()) return OrdinaryOwner(names.xauthority, S_IFREG);
  return std::nullopt;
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
