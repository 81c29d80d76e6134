// An archive file given as an open descriptor, served to libarchive's reader. Every read is a
// pread(2) at the source's own position, so the descriptor's file offset is neither used nor
// moved: the caller's descriptor (and any other reader of it, such as the decoder threads) reads
// the same file undisturbed, and the file is never opened again by a name. Only a regular file
// can be served (its size is taken once, when the source is made). One source per reader; one
// thread at a time.
#pragma once

#include <archive.h>

#include <cstdint>
#include <memory>

namespace k7z {

class DescriptorSource {
 public:
  // `fd` stays the caller's; `size` is the file's size when it was checked.
  DescriptorSource(int fd, uint64_t size);
  ~DescriptorSource();
  DescriptorSource(const DescriptorSource&) = delete;
  DescriptorSource& operator=(const DescriptorSource&) = delete;

  // Opens `reader` (formats already chosen) on this source; ARCHIVE_OK or libarchive's error.
  // The source must outlive the reader's use.
  int Open(archive* reader);

 private:
  static la_ssize_t Read(archive* a, void* data, const void** block);
  static la_int64_t Seek(archive* a, void* data, la_int64_t offset, int whence);
  static la_int64_t Skip(archive* a, void* data, la_int64_t request);

  int fd_;
  int64_t size_;
  int64_t position_ = 0;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace k7z
