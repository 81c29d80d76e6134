#include "tests/support/display_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace testing_support {

std::unique_ptr<DisplayServer> DisplayServer::Start(const std::filesystem::path& name, Kind kind, uid_t uid,
                                                    bool listening) {
  const bool abstract = kind == Kind::kAbstract;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = name.native();
  if (text.size() + 1 > sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), text.data(), text.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::unique_ptr<DisplayServer> server(new DisplayServer(fd, abstract ? std::filesystem::path() : name));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    server->file_.clear();  // someone else's name
    return nullptr;
  }
  if (!abstract && uid != geteuid() && lchown(text.c_str(), uid, static_cast<gid_t>(-1)) != 0) return nullptr;
  if (!listening) return server;
  if (uid == geteuid()) {
    if (listen(fd, 8) != 0) return nullptr;
    return server;
  }
  // The listener's credentials are those of the process that calls listen(): a child with the
  // uid does, and the socket stays ours.
  const pid_t child = fork();
  if (child < 0) return nullptr;
  if (child == 0) _exit(setresuid(uid, uid, uid) == 0 && listen(fd, 8) == 0 ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  return server;
}

DisplayServer::~DisplayServer() {
  close(fd_);
  if (!file_.empty()) unlink(file_.c_str());
}

}  // namespace testing_support
