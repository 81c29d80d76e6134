// A file's POSIX ACL as the kernel keeps it (the "system.posix_acl_access" and
// "system.posix_acl_default" attributes), read on a held descriptor: the one reader for the
// root-only rule (who may write) and for what the person may reach (who may search).
#pragma once

#include <linux/posix_acl_xattr.h>

#include <string>
#include <vector>

namespace platform {

// Reads the ACL kept in `attribute` of `fd` into `list` (tags, permissions and ids in the
// kernel's little-endian order); "" when read (none at all on a file system without ACLs, or
// when the file has none), else why it cannot be used.
std::string ReadAcl(int fd, const char* attribute, std::vector<posix_acl_xattr_entry>* list);

}  // namespace platform
