#include "platform/file/replace_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/identity.h"
#include "platform/text/hex.h"

namespace platform {
namespace {

// ".<name>.<16 random hex digits>.tmp": hidden, and never the name of a file the caller owns.
std::string FreshName(std::string_view name) {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    const unsigned long long seed = (static_cast<unsigned long long>(::getpid()) << 32) ^ ++counter ^
                                    static_cast<unsigned long long>(::time(nullptr));
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  return "." + std::string(name) + "." + BytesToHex(bytes, HexCase::kLower) + ".tmp";
}

bool IsOneComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

int PendingFile::OpenAt(int dir_fd, std::string_view name, const ReplaceOptions& options) {
  Discard();
  if (!IsOneComponent(name)) return EINVAL;
  UniqueFd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return errno;
  for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
    temp_ = FreshName(name);
    file_.reset(::openat(dir.get(), temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_ && errno != EEXIST) return errno;
  }
  if (!file_) return EEXIST;
  dir_ = std::move(dir);
  name_ = std::string(name);
  options_ = options;
  return 0;
}

int PendingFile::Open(const std::filesystem::path& path, const ReplaceOptions& options) {
  if (!path.has_filename()) return EINVAL;
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  return OpenAt(dir.get(), path.filename().native(), options);
}

int PendingFile::Commit(UniqueFd* written) {
  if (!file_) return EBADF;
  int error = 0;
  if (::fchmod(file_.get(), options_.mode) != 0) error = errno;
  if (error == 0 && options_.hand_to_user && !HandToUser(file_.get())) error = errno;
  if (error == 0 && options_.sync && ::fsync(file_.get()) != 0) error = errno;
  if (error == 0 && ::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) error = errno;
  if (error != 0) {
    Discard();
    return error;
  }
  if (written != nullptr) *written = std::move(file_);
  file_.reset();
  dir_.reset();
  return 0;
}

void PendingFile::Discard() {
  if (!file_) return;
  file_.reset();
  ::unlinkat(dir_.get(), temp_.c_str(), 0);
  dir_.reset();
}

int ReplaceFileAt(int dir_fd, std::string_view name, std::string_view bytes, const ReplaceOptions& options,
                  UniqueFd* written) {
  PendingFile file;
  if (const int error = file.OpenAt(dir_fd, name, options); error != 0) return error;
  if (!WriteAll(file.fd(), bytes)) return errno;
  return file.Commit(written);
}

}  // namespace platform
