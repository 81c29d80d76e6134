// The C++ side of the archive plugin ("7za.dll"): the loaded library, an extractor for 7z
// archives and a compressor. Failures throw BitException with the plugin's native code.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace bit7z {

class BitException : public std::runtime_error {
 public:
  BitException(const std::string& message, int native_code)
      : std::runtime_error(message), native_code_(native_code) {}
  int nativeCode() const { return native_code_; }

 private:
  int native_code_;
};

// Maps the libraries the plugin is linked with (libarchive, with libxml2 and ICU behind it)
// ahead of the plugin and keeps them for the process, so that the plugin's own load finds them
// mapped: they take some 5 ms to load. Once per process, any thread; a library that cannot be
// loaded shows when the plugin is.
void MapPluginLibraries();

// The plugin loaded with dlopen from a path (for example "/proc/self/fd/N" of the descriptor
// that wrote it); unloaded with the object.
class Bit7zLibrary {
 public:
  explicit Bit7zLibrary(const std::string& path);
  ~Bit7zLibrary();
  Bit7zLibrary(const Bit7zLibrary&) = delete;
  Bit7zLibrary& operator=(const Bit7zLibrary&) = delete;

 private:
  friend class BitExtractor;
  friend class BitCompressor;
  using ExtractFn = int (*)(int, const char*, char*, size_t);
  using CompressFn = int (*)(const char*, const char* const*, const char* const*, size_t, char*, size_t);
  void* handle_ = nullptr;
  ExtractFn extract_ = nullptr;
  CompressFn compress_ = nullptr;
};

class BitExtractor {
 public:
  explicit BitExtractor(const Bit7zLibrary& library) : library_(library) {}
  // Extracts the whole archive open on `archive_fd` (a regular file) into the folder, reading
  // only through that descriptor: what the caller checked through it is what is extracted. The
  // descriptor stays the caller's and its offset does not move.
  void Extract(int archive_fd, const std::string& folder) const;
  // The same for an archive named by a path, opened here once (for archives nobody checked).
  void Extract(const std::string& archive_path, const std::string& folder) const;

 private:
  const Bit7zLibrary& library_;
};

class BitCompressor {
 public:
  explicit BitCompressor(const Bit7zLibrary& library) : library_(library) {}
  // Creates the archive; each file is stored under its name without folders.
  void Compress(const std::vector<std::string>& files, const std::string& archive_path) const;

 private:
  const Bit7zLibrary& library_;
};

}  // namespace bit7z
