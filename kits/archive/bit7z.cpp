/*
 * Loads the archive plugin with dlopen, checks its ABI version and resolves its extract and
 * compress entry points. Extractor and compressor objects call those entry points and turn a
 * nonzero plugin code into BitException carrying the plugin's message. The extractor and
 * compressor hold references to the library object, which must outlive them. MapPluginLibraries
 * preloads the plugin's dependency once per process and never unloads it.
 */
#include "kits/archive/bit7z.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "kits/archive/plugin/k7z.h"

namespace bit7z {

void MapPluginLibraries() {
  static std::once_flag once;
  // The handle is neither checked nor kept; a missing library shows up when the plugin itself is
  // loaded.
  std::call_once(once, [] { dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL); });  // never closed
}

Bit7zLibrary::Bit7zLibrary(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* error = dlerror();
    // dlerror can return null, in which case the message is only "cannot load <path>".
    throw BitException("cannot load " + path + (error ? std::string(": ") + error : ""), ENOENT);
  }
  auto version = reinterpret_cast<int (*)()>(dlsym(handle_, "k7z_abi_version"));
  extract_ = reinterpret_cast<ExtractFn>(dlsym(handle_, "k7z_extract_fd"));
  compress_ = reinterpret_cast<CompressFn>(dlsym(handle_, "k7z_compress"));
  // The version is checked before any entry point is trusted. The handle is closed here because a
  // throwing constructor never runs the destructor.
  if (version == nullptr || version() != K7Z_ABI_VERSION || extract_ == nullptr || compress_ == nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
    throw BitException("not an archive plugin: " + path, ENOEXEC);
  }
}

Bit7zLibrary::~Bit7zLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void BitExtractor::Extract(int archive_fd, const std::string& folder) const {
  // Zeroed so the exception message is empty, not garbage, when the plugin writes none.
  char message[1024] = {};
  const int code = library_.extract_(archive_fd, folder.c_str(), message, sizeof message);
  if (code != 0) throw BitException(message, code);
}

void BitExtractor::Extract(const std::string& archive_path, const std::string& folder) const {
  // Non-blocking: a FIFO under the name never holds the open (the plugin then refuses it).
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    throw BitException("cannot open archive " + archive_path + ": " + std::strerror(error), error);
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  Extract(fd, folder);
}

void BitCompressor::Compress(const std::vector<std::string>& files, const std::string& archive_path) const {
  std::vector<std::string> names;
  std::vector<const char*> file_ptrs, name_ptrs;
  names.reserve(files.size());
  // "/tmp/a/log.txt" is stored as "log.txt"; two files with the same name keep the same name.
  for (const std::string& f : files) names.push_back(std::filesystem::path(f).filename().string());
  // Pointers are taken only after names is fully built, so no later push_back can move the strings
  // they point into.
  for (std::size_t i = 0; i < files.size(); ++i) {
    file_ptrs.push_back(files[i].c_str());
    name_ptrs.push_back(names[i].c_str());
  }
  char message[1024] = {};
  const int code = library_.compress_(archive_path.c_str(), file_ptrs.data(), name_ptrs.data(), files.size(), message,
                                      sizeof message);
  if (code != 0) throw BitException(message, code);
}

}  // namespace bit7z
