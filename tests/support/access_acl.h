// POSIX access and default ACLs for tests, set as setfacl sets them (through the
// "system.posix_acl_access" and "system.posix_acl_default" attributes, so no ACL tool is needed).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct AclEntry {
  uint16_t tag;   // ACL_USER or ACL_GROUP (linux/posix_acl.h); any tag as read
  uint16_t perm;  // ACL_READ | ACL_WRITE | ACL_EXECUTE bits
  uint32_t id;
};

// Sets the access ACL of `path`: the owner rwx, the owning group r-x, others r-x, the `named`
// entries (in id order within a tag) and `mask`; an ACL_GROUP_OBJ or ACL_OTHER entry in `named`
// replaces the owning group's or others' r-x. False with errno set when refused (ENOTSUP: the
// file system keeps no ACLs).
bool SetAccessAcl(const std::filesystem::path& path, const std::vector<AclEntry>& named, uint16_t mask);

// Sets the default ACL of the folder `path`, what everything made in it inherits: as above, and
// an ACL_GROUP_OBJ or ACL_OTHER entry in `named` replaces the owning group's or others' r-x.
bool SetDefaultAcl(const std::filesystem::path& path, const std::vector<AclEntry>& named, uint16_t mask);

// The entries of the access ACL of `path` (its last step not followed), in the order kept;
// none when it has no ACL, or one that cannot be read or is not understood.
std::vector<AclEntry> AccessAclOf(const std::filesystem::path& path);

// The same for the default ACL of the folder `path`, which what is made below it inherits.
std::vector<AclEntry> DefaultAclOf(const std::filesystem::path& path);

// A user that is neither root nor this process's own (65534, or 65533 for a test run as 65534):
// the rule trusts those two, so an ACL entry meant for another user names this one.
uint32_t OtherUser();

// Whether the file system of the sandbox root keeps ACLs; when it does not, prints that `what`
// is skipped.
bool AclsKept(const std::string& what);

}  // namespace testing_support
