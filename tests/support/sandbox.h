// A fresh sandbox root per test process: every machine-wide and per-user location of the
// installer lives below it (KESTRIM_SYSROOT), and it is removed at exit.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class Sandbox {
 public:
  // Makes a new root under the system temporary folder and points KESTRIM_SYSROOT at it.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::string previous_;
  bool had_previous_ = false;
};

// The sandbox root of the running test process.
const std::filesystem::path& SandboxRootOfTest();

// A program of this build's bin folder (or of KESTRIM_BIN_DIR), for tests that start real programs.
std::filesystem::path BinPath(const std::string& name);

// A shared library of this build's lib folder.
std::filesystem::path LibPath(const std::string& name);

// A file below the source tree (or below KESTRIM_SOURCE_DIR).
std::filesystem::path SourcePath(const std::string& relative);

}  // namespace testing_support
