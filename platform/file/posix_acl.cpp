/*
 * Reads a POSIX ACL extended attribute from a descriptor as raw entries. fgetxattr is asked first
 * for the size, then for the bytes. The result must be a version header followed by whole entries
 * before it is copied out. The caller decodes the little-endian fields.
 */
#include "platform/file/posix_acl.h"

#include <endian.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string ReadAcl(int fd, const char* attribute, std::vector<posix_acl_xattr_entry>* list) {
  list->clear();
  std::vector<unsigned char> acl;
  ssize_t size = -1;
  // The ACL may grow between the size and the read: a few tries, then it counts as unreadable.
  for (int attempt = 0; attempt < 3; ++attempt) {
    size = ::fgetxattr(fd, attribute, nullptr, 0);
    if (size < 0) break;
    acl.resize(static_cast<std::size_t>(size));
    size = ::fgetxattr(fd, attribute, acl.data(), acl.size());
    if (size >= 0 || errno != ERANGE) break;
  }
  if (size < 0) {
    // A missing attribute, or a file system without ACLs, counts as an empty ACL rather than an
    // error.
    if (errno == ENODATA || errno == ENOTSUP) return {};
    return std::string("its ACL cannot be read: ") + std::strerror(errno);
  }
  acl.resize(static_cast<std::size_t>(size));
  posix_acl_xattr_header header {};
  // Example: a 4-byte header plus three 8-byte entries is 28 bytes, so entries is 3. A 30-byte
  // buffer also gives 3, and the size check below then rejects it.
  const std::size_t entries = acl.size() < sizeof header ? 0 : (acl.size() - sizeof header) / sizeof(posix_acl_xattr_entry);
  if (acl.size() < sizeof header || sizeof header + entries * sizeof(posix_acl_xattr_entry) != acl.size()) {
    return "its ACL is not understood";
  }
  std::memcpy(&header, acl.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return "its ACL is not understood";
  list->resize(entries);
  if (entries != 0) std::memcpy(list->data(), acl.data() + sizeof header, entries * sizeof(posix_acl_xattr_entry));
  return {};
}

}  // namespace platform
