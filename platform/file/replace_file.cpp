/*
 * Replaces a file atomically within a held folder. PendingFile::OpenAt duplicates the folder
 * descriptor and creates a temporary under an exclusive fresh name, and the caller writes to it.
 * Commit then sets the mode, optionally fsyncs, and renames the temporary over the target in that
 * same folder. FreshName and MakerOf share the temporary name's shape, which lets RemoveLeftovers
 * find temporaries whose maker has exited. ReplaceFileAt runs the open, write and commit steps for
 * a whole buffer.
 */
#include "platform/file/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/text/hex.h"

namespace platform {
namespace {

// ".<name>.<pid>.<16 random hex digits>.tmp": hidden, never the name of a file the caller owns,
// and naming the process that made it, so that one left by a process killed midway can be told
// from one still being written.
std::string FreshName(std::string_view name) {
  unsigned char bytes[8] = {};
  // When getrandom cannot give all eight bytes, they come from the pid, a counter and the time.
  // O_EXCL in OpenAt still keeps a name clash from touching another file.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    const unsigned long long seed = (static_cast<unsigned long long>(::getpid()) << 32) ^ ++counter ^
                                    static_cast<unsigned long long>(::time(nullptr));
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  return "." + std::string(name) + "." + std::to_string(::getpid()) + "." + BytesToHex(bytes, HexCase::kLower) +
         ".tmp";
}

// The process that made the fresh name `entry` for `name`; 0 when `entry` is not one.
pid_t MakerOf(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kHexDigits = 16;
  // The shortest fresh name is prefix, one pid digit, a dot, 16 hex digits and the suffix. For
  // name "a" that is 3 + 2 + 16 + 4 = 25 characters.
  if (entry.size() < prefix.size() + 2 + kHexDigits + kSuffix.size() || !entry.starts_with(prefix) ||
      !entry.ends_with(kSuffix)) {
    return 0;
  }
  entry.remove_prefix(prefix.size());
  entry.remove_suffix(kSuffix.size());
  // After the cuts, what remains is "<pid>.<hex>", so the dot sits 17 characters from the end.
  // Example: "123." plus 16 digits is 20 long, with the dot at index 3.
  const std::size_t dot = entry.size() - kHexDigits - 1;
  if (entry[dot] != '.' || entry.substr(dot + 1).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return 0;
  }
  pid_t pid = 0;
  // from_chars must consume everything before the dot, so a pid part such as "12x", or an empty
  // one, gives 0.
  const auto [end, ec] = std::from_chars(entry.data(), entry.data() + dot, pid);
  return ec == std::errc() && end == entry.data() + dot && pid > 0 ? pid : 0;
}

// Removes the fresh files for `name` that processes no longer running left behind (killed
// between making one and renaming it); a live process's, another name's and anything else stay.
void RemoveLeftovers(int dir_fd, std::string_view name) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t maker = MakerOf(entry->d_name, name);
    // This process's own temporaries stay, since one may belong to a PendingFile still being
    // written.
    if (maker == 0 || maker == ::getpid()) continue;
    // Signal 0 only probes the process. ESRCH means no such process exists; EPERM means a process
    // runs under another user, and its file stays.
    if (::kill(maker, 0) != 0 && errno == ESRCH) ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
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
  // Up to 16 fresh names are tried. Only EEXIST moves on to the next name; any other error returns
  // at once.
  for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
    temp_ = FreshName(name);
    // The file is 0600 while partly written; Commit gives it the requested mode.
    file_.reset(::openat(dir.get(), temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_ && errno != EEXIST) return errno;
  }
  if (!file_) return EEXIST;
  // Members are set only on success, so a failed OpenAt leaves the object discarded, with is_open
  // false.
  dir_ = std::move(dir);
  name_ = std::string(name);
  options_ = options;
  return 0;
}

int PendingFile::Open(const std::filesystem::path& path, const ReplaceOptions& options) {
  if (!path.has_filename()) return EINVAL;
  // A bare name such as "out.txt" has an empty parent, which is taken as the current folder.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  return OpenAt(dir.get(), path.filename().native(), options);
}

int PendingFile::Commit(UniqueFd* written) {
  if (!file_) return EBADF;
  int error = 0;
  if (::fchmod(file_.get(), options_.mode) != 0) error = errno;
  if (error == 0 && options_.sync && ::fsync(file_.get()) != 0) error = errno;
  // Both names resolve against the one held folder descriptor, so the rename lands where the
  // temporary was made even if the folder's path has changed.
  if (error == 0 && ::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) error = errno;
  if (error != 0) {
    Discard();
    return error;
  }
  // Leftovers are cleared only after a successful rename, and failures while clearing them are
  // ignored.
  RemoveLeftovers(dir_.get(), name_);
  if (written != nullptr) *written = std::move(file_);
  file_.reset();
  dir_.reset();
  return 0;
}

void PendingFile::Discard() {
  if (!file_) return;
  // The held folder descriptor keeps the unlink in the folder where the temporary was made.
  file_.reset();
  ::unlinkat(dir_.get(), temp_.c_str(), 0);
  dir_.reset();
}

int ReplaceFileAt(int dir_fd, std::string_view name, std::string_view bytes, const ReplaceOptions& options,
                  UniqueFd* written) {
  PendingFile file;
  if (const int error = file.OpenAt(dir_fd, name, options); error != 0) return error;
  // On a failed write, the PendingFile destructor removes the temporary.
  if (!WriteAll(file.fd(), bytes)) return errno;
  return file.Commit(written);
}

}  // namespace platform
