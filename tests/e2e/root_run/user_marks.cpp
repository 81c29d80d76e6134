/*
 * Puts a fresh random mark into every regular file at or below the given places, then finds which
 * files in other trees hold any of those marks. Put walks each place, makes one mark per file and
 * writes it in: an SQLite database gets a row in a table of its own, a JSON file is refused, and
 * any other file gets a trailing "# mark" line. A marked file is kept with its mark; any other
 * file is kept with why it took none. FoundIn reads every regular file of the given trees and
 * reports each one holding a kept mark.
 */
#include "tests/e2e/root_run/user_marks.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace root_run {
namespace fs = std::filesystem;

namespace {

std::string NewMark() {
  unsigned char bytes[16];
  // Without random bytes the mark is empty, and Put then leaves the file out rather than write a
  // mark every file would hold.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  std::string mark = "kestrim-mark-";
  for (const unsigned char byte : bytes) {
    char hex[3];
    // Each byte gives two lowercase hex digits, so a mark is the prefix plus 32 characters; the
    // third char holds the terminating nul.
    std::snprintf(hex, sizeof hex, "%02x", byte);
    mark += hex;
  }
  return mark;
}

std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The regular files at or below `place`, links not followed.
std::vector<fs::path> RegularFiles(const fs::path& place) {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(place, ec);
  // A link at `place` itself is neither a regular file nor a folder here, so it gives nothing.
  if (fs::is_regular_file(status)) return {place};
  if (!fs::is_directory(status)) return files;
  // An error during the walk ends it, keeping the files found so far.
  for (auto it = fs::recursive_directory_iterator(place, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  return files;
}

// The SQLite side files a mark's write may leave, given back to the database's owner.
void KeepSideFilesTheOwners(const fs::path& database, const struct stat& owner) {
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    const std::string path = database.string() + side;
    // Best effort: a side file that stays root's only keeps the user from that database.
    if (access(path.c_str(), F_OK) == 0) (void)!lchown(path.c_str(), owner.st_uid, owner.st_gid);
  }
}

// Puts `mark` into `file`; "" when done, else why not.
std::string PutMark(const fs::path& file, const std::string& mark) {
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) return "gone";
  const std::string bytes = Contents(file);
  // The header's nul is part of it, hence the explicit length 16; a file shorter than that differs
  // and takes a text mark.
  if (bytes.compare(0, 16, std::string("SQLite format 3\0", 16)) == 0) {
    try {
      SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
      db.exec("CREATE TABLE IF NOT EXISTS kestrim_test_mark(mark BLOB)");
      SQLite::Statement insert(db, "INSERT INTO kestrim_test_mark(mark) VALUES (?)");
      insert.bind(1, mark.data(), static_cast<int>(mark.size()));
      insert.exec();
    } catch (const std::exception& e) {
      // Side files go back to the owner even when the write failed, since opening the database may
      // already have made them.
      KeepSideFilesTheOwners(file, st);
      return std::string("an SQLite database that takes no mark: ") + e.what();
    }
    KeepSideFilesTheOwners(file, st);
  } else {
    const std::size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (bytes[first] == '{' || bytes[first] == '[')) return "JSON";
    std::ofstream out(file, std::ios::binary | std::ios::app);
    // A file not ending in a newline gets one first, so "a=1" becomes "a=1\n# kestrim-mark-...\n".
    out << (bytes.empty() || bytes.back() == '\n' ? "" : "\n") << "# " << mark << '\n';
    if (!out.flush()) return "cannot be written";
  }
  // Rereading checks that the mark is in the file's own bytes, the place FoundIn will search.
  if (Contents(file).find(mark) == std::string::npos) return "the mark is not in its bytes";
  return {};
}

}  // namespace

UserMarks UserMarks::Put(const std::vector<fs::path>& places) {
  UserMarks marks;
  for (const fs::path& place : places) {
    for (const fs::path& file : RegularFiles(place)) {
      const std::string mark = NewMark();
      const std::string why = mark.empty() ? "no random bytes" : PutMark(file, mark);
      if (why.empty()) {
        marks.marked_.push_back({file, mark});
      } else {
        marks.left_out_.push_back(file.string() + ": " + why);
      }
    }
  }
  return marks;
}

std::vector<std::string> UserMarks::FoundIn(const std::vector<fs::path>& trees) const {
  std::vector<std::string> found;
  for (const fs::path& tree : trees) {
    for (const fs::path& file : RegularFiles(tree)) {
      const std::string bytes = Contents(file);
      for (const Marked& marked : marked_) {
        // One line per mark found, so a file holding two users' marks is reported twice.
        if (bytes.find(marked.mark) != std::string::npos) {
          found.push_back(file.string() + " holds the mark of the user's " + marked.file.string());
        }
      }
    }
  }
  return found;
}

}  // namespace root_run
