// Copies of the user's files found by their content. Before the run every regular file of the
// user's space gets a mark of its own ("kestrim-mark-" and 16 random bytes in hexadecimal), in
// a place that keeps it what the installer may read: a row of a table of its own in an SQLite
// database, a comment line ("# <mark>") at the end of any other file. A JSON file (its first
// byte not blank is '{' or '[') is left out, listed: no place in it is harmless to every reader.
// After the run, a file of a machine tree that holds a mark holds bytes of that user's file,
// however they were copied (through a mapping, in pieces, with bytes added or changed around
// them). Links are never followed, neither when marking nor when looking; only regular files
// are read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace root_run {

class UserMarks {
 public:
  // Marks the regular files at or below each of `places` (files or folders).
  static UserMarks Put(const std::vector<std::filesystem::path>& places);

  // "<file> holds the mark of the user's <file>", one per file and mark, for every regular file
  // at or below `trees`.
  std::vector<std::string> FoundIn(const std::vector<std::filesystem::path>& trees) const;

  struct Marked {
    std::filesystem::path file;
    std::string mark;
  };
  const std::vector<Marked>& marked() const { return marked_; }
  // "<file>: why", the user's files without a mark.
  const std::vector<std::string>& left_out() const { return left_out_; }

 private:
  std::vector<Marked> marked_;
  std::vector<std::string> left_out_;
};

}  // namespace root_run
