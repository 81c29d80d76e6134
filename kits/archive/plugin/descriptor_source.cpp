/*
 * Serves an archive on a caller's descriptor to libarchive through three static callbacks that
 * share one position. Read fills a 64 KiB buffer with pread at that position and advances it, and
 * Seek and Skip only move the position within [0, size]. Open registers this object as the
 * callback data, so the source must stay alive and in place while the reader is used.
 */
#include "kits/archive/plugin/descriptor_source.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

namespace k7z {
namespace {

constexpr std::size_t kBlock = 1 << 16;

}  // namespace

// A size above INT64_MAX is clamped to it, so the signed sums in Seek and Skip stay in range.
DescriptorSource::DescriptorSource(int fd, uint64_t size)
    : fd_(fd),
      size_(size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(size)),
      buffer_(new char[kBlock]) {}

DescriptorSource::~DescriptorSource() = default;

int DescriptorSource::Open(archive* reader) {
  archive_read_set_callback_data(reader, this);
  archive_read_set_read_callback(reader, &DescriptorSource::Read);
  archive_read_set_seek_callback(reader, &DescriptorSource::Seek);
  archive_read_set_skip_callback(reader, &DescriptorSource::Skip);
  return archive_read_open1(reader);
}

la_ssize_t DescriptorSource::Read(archive* a, void* data, const void** block) {
  auto* self = static_cast<DescriptorSource*>(data);
  *block = self->buffer_.get();
  for (;;) {
    // A short count is returned as it is, and 0 at end of file tells libarchive the data ended;
    // only EINTR retries.
    const ssize_t got = ::pread(self->fd_, self->buffer_.get(), kBlock, self->position_);
    if (got >= 0) {
      self->position_ += got;
      return got;
    }
    if (errno != EINTR) {
      archive_set_error(a, errno, "cannot read the archive");
      return -1;
    }
  }
}

la_int64_t DescriptorSource::Seek(archive* a, void* data, la_int64_t offset, int whence) {
  auto* self = static_cast<DescriptorSource*>(data);
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->position_ : self->size_;
  // Only positions inside [0, size], with no arithmetic that could overflow.
  const bool outside = (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
                       (offset > 0 && base > self->size_ - offset) ||
                       (offset < 0 && (offset == std::numeric_limits<int64_t>::min() || base < -offset));
  if (outside) {
    archive_set_error(a, EINVAL, "seek outside the archive");
    return ARCHIVE_FATAL;
  }
  self->position_ = base + offset;
  return self->position_;
}

la_int64_t DescriptorSource::Skip(archive*, void* data, la_int64_t request) {
  auto* self = static_cast<DescriptorSource*>(data);
  if (request <= 0 || self->position_ >= self->size_) return 0;
  // The step is clamped to the bytes left: at position 90 of 100, a request of 30 moves 10 and
  // returns 10.
  const int64_t step = request < self->size_ - self->position_ ? request : self->size_ - self->position_;
  self->position_ += step;
  return step;
}

}  // namespace k7z
