// The test device-id library (tests/fixtures/dovix) in a test: placed as "dovix.dll" in a
// folder with a chosen mode, and driven through its control interface. The controls reach the
// instance the installer's loader uses because both load the same file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testing_support {

class DovixLibrary {
 public:
  // Copies build/lib/<variant>.dll to folder/"dovix.dll" with `mode` and returns its path.
  static std::filesystem::path Place(const std::filesystem::path& folder, const std::string& variant = "dovix",
                                     mode_t mode = 0644);

  // Loads the placed file for its controls (never unloaded).
  explicit DovixLibrary(const std::filesystem::path& file);
  // Waits for the library's answer threads.
  ~DovixLibrary();
  DovixLibrary(const DovixLibrary&) = delete;
  DovixLibrary& operator=(const DovixLibrary&) = delete;

  void SetIds(const std::string& first, const std::string& second);
  void FailInit(int count, int code);
  void FailRead(int count);
  void SetUnterminated(bool on);
  void SetAsync(int delay_ms, int answers);
  void Join();
  int Calls(const std::string& name);
  std::string LastAppKey();
  std::string LastParams();
  int LastFlag();

 private:
  template <typename F>
  F Fn(const char* name);
  void* handle_ = nullptr;
};

// The folder where the device-id code looks for the library while this lives: a fresh 0755
// folder below the sandbox root, with the product paths set up for the registry copy.
class LibraryFolder {
 public:
  LibraryFolder();
  ~LibraryFolder();
  LibraryFolder(const LibraryFolder&) = delete;
  LibraryFolder& operator=(const LibraryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
