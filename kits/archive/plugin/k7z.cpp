/*
 * Implements the plugin's exported C calls. k7z_extract_fd checks the descriptor and the
 * destination, then tries the parallel extractor. When that declines, it extracts one entry after
 * another. libarchive reads through a DescriptorSource, each name and type is checked, the mode is
 * replaced, and libarchive's disk writer writes the entry below the resolved folder. k7z_compress
 * writes named regular files into a new 7z archive. Every error goes through Fail or ArchiveFail,
 * which fill the caller's message buffer and return an errno-style code.
 */
#include "kits/archive/plugin/k7z.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kits/archive/plugin/descriptor_source.h"
#include "kits/archive/plugin/parallel_extract.h"

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;
using Writer = std::unique_ptr<archive, WriteDeleter>;

// snprintf truncates the text to the buffer. A zero code becomes EIO, so no failure returns 0, the
// success value.
int Fail(char* message, size_t size, int code, const std::string& text) {
  if (message != nullptr && size > 0) std::snprintf(message, size, "%s", text.c_str());
  return code != 0 ? code : EIO;
}

// libarchive's errno is used only when positive, and its error string, when present, is appended
// after a colon.
int ArchiveFail(archive* a, char* message, size_t size, const std::string& what) {
  const char* detail = archive_error_string(a);
  return Fail(message, size, archive_errno(a) > 0 ? archive_errno(a) : EIO,
              what + (detail ? ": " + std::string(detail) : std::string()));
}

// Creates each prefix ending before a slash, then the whole path, so "a/b" makes "a" then "a/b".
// Empty prefixes from a leading or doubled slash are skipped. EEXIST is accepted at every level,
// so the final stat is what checks that a folder, not a file, stands there.
bool MakeFolders(const std::string& folder) {
  std::string path;
  std::size_t start = 0;
  while (start <= folder.size()) {
    const std::size_t end = std::min(folder.find('/', start), folder.size());
    path = folder.substr(0, end);
    if (!path.empty() && mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    start = end + 1;
  }
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int k7z_abi_version(void) { return K7Z_ABI_VERSION; }

__attribute__((visibility("default"))) int k7z_extract_fd(int archive_fd, const char* folder, char* message,
                                                          size_t message_size) {
  if (archive_fd < 0 || folder == nullptr || *folder == '\0') {
    return Fail(message, message_size, EINVAL, "no archive or folder");
  }
  struct stat archive_st {};
  if (fstat(archive_fd, &archive_st) != 0) return Fail(message, message_size, errno, "cannot read archive");
  if (!S_ISREG(archive_st.st_mode)) return Fail(message, message_size, EINVAL, "archive is not a regular file");
  // The size is taken once here, and both extraction paths use it.
  const uint64_t archive_size = static_cast<uint64_t>(archive_st.st_size);
  if (!MakeFolders(folder)) return Fail(message, message_size, errno, "cannot create folder " + std::string(folder));
  // The prefix is resolved once, so the link checks below only look inside the archive's names.
  char real[PATH_MAX];
  if (realpath(folder, real) == nullptr) return Fail(message, message_size, errno, "cannot resolve folder");
  const std::string base = real;
  // Archives the parallel path declines (damaged, hostile or unusual) are extracted one entry
  // after another, which gives their refusal or error.
  std::string damage;
  std::vector<std::string> names;
  // names is filled only on some declines and left empty otherwise, in which case the fallback
  // lookup below finds nothing.
  switch (k7z::ExtractInParallel(archive_fd, archive_size, base, &damage, &names)) {
    case k7z::ParallelResult::kDone: return 0;
    case k7z::ParallelResult::kFailed: return Fail(message, message_size, EILSEQ, "corrupt archive: " + damage);
    case k7z::ParallelResult::kDeclined: break;
  }

  k7z::DescriptorSource source(archive_fd, archive_size);
  Reader in(archive_read_new());
  // The format must be chosen before Open, which opens the reader at once.
  archive_read_support_format_7zip(in.get());
  if (source.Open(in.get()) != ARCHIVE_OK) {
    return ArchiveFail(in.get(), message, message_size, "cannot open archive");
  }
  Writer out(archive_write_disk_new());
  // The secure options make libarchive itself also refuse paths through symlinks and ".."
  // components.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ArchiveFail(in.get(), message, message_size, "corrupt archive");
    const char* raw = archive_entry_pathname(entry);
    // A name libarchive cannot convert (a lone UTF-16 surrogate) as the layout reader gave it.
    if (raw == nullptr && index < names.size()) raw = names[index].c_str();
    const std::string name = raw ? raw : "";
    const mode_t type = archive_entry_filetype(entry);
    if (!k7z::SafeName(name)) return Fail(message, message_size, EPERM, "unsafe entry name: " + name);
    if (!k7z::NameFits(name)) return Fail(message, message_size, ENAMETOOLONG, "File name too long");
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr) {
      return Fail(message, message_size, EPERM, "entry is not a file or folder: " + name);
    }
    // No owner, no set-id bits, no write for group or others; a folder that exists keeps its
    // mode (and times).
    const std::string path = base + "/" + name;
    struct stat existing {};
    // An existing folder is skipped before the writer sees it, so nothing of it is changed.
    if (type == AE_IFDIR && lstat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) continue;
    // ExtractedMode gives 0755 to folders and to files with any execute bit, and 0644 to other
    // files.
    archive_entry_set_perm(entry, k7z::ExtractedMode(archive_entry_perm(entry), type == AE_IFDIR));
    // The checked name is joined to the resolved folder, so the writer gets a full path below
    // base.
    archive_entry_set_pathname(entry, path.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return ArchiveFail(out.get(), message, message_size, "cannot write " + name);
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
          // Closing the writer would pad the file to its declared size: it is removed instead.
          const int code = ArchiveFail(in.get(), message, message_size, "corrupt data in " + name);
          out.reset();
          unlink(path.c_str());
          return code;
        }
        // The block's offset is passed on, so data that libarchive skips over lands at its place
        // in the file.
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return ArchiveFail(out.get(), message, message_size, "cannot write " + name);
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return ArchiveFail(out.get(), message, message_size, "cannot finish " + name);
    }
  }
  // Closing flushes the writer. If it fails, the entries already written stay.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return ArchiveFail(out.get(), message, message_size, "cannot close");
  return 0;
}

__attribute__((visibility("default"))) int k7z_compress(const char* archive_path, const char* const* files,
                                                        const char* const* names, size_t count, char* message,
                                                        size_t message_size) {
  // A count of 0 with null arrays is accepted and makes an archive with no entries.
  if (archive_path == nullptr || (count > 0 && (files == nullptr || names == nullptr))) {
    return Fail(message, message_size, EINVAL, "no archive or files");
  }
  Writer out(archive_write_new());
  archive_write_set_format_7zip(out.get());
  if (archive_write_open_filename(out.get(), archive_path) != ARCHIVE_OK) {
    return ArchiveFail(out.get(), message, message_size, "cannot create archive");
  }
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  for (size_t i = 0; i < count; ++i) {
    const int fd = open(files[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(message, message_size, errno, std::string("cannot open ") + files[i]);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return Fail(message, message_size, EINVAL, std::string("not a regular file: ") + files[i]);
    }
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), names[i]);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), st.st_mode & 0777);
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    // rc is 0 while all goes well, a positive errno when reading the file fails, and -1 when
    // libarchive fails; the two returns below tell these apart.
    int rc = archive_write_header(out.get(), entry.get()) == ARCHIVE_OK ? 0 : -1;
    // read returns 0 at end of file, which ends the loop, and EINTR retries.
    for (ssize_t n; rc == 0 && (n = read(fd, buffer.get(), 1 << 16)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        rc = errno;
        break;
      }
      // A short write from libarchive counts as its failure.
      if (archive_write_data(out.get(), buffer.get(), static_cast<size_t>(n)) != n) rc = -1;
    }
    // The descriptor is closed before either return below, so no path out of the loop leaks it.
    close(fd);
    if (rc > 0) return Fail(message, message_size, rc, std::string("cannot read ") + files[i]);
    if (rc < 0) return ArchiveFail(out.get(), message, message_size, std::string("cannot add ") + names[i]);
  }
  // Closing writes the archive's header. Until it succeeds the archive is incomplete, and a
  // failure is reported as such.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return ArchiveFail(out.get(), message, message_size, "cannot close");
  return 0;
}

}  // extern "C"
