/*
 * Builds and reads the binary form of POSIX ACLs kept in the "system.posix_acl_access" and
 * "system.posix_acl_default" extended attributes: a little-endian version header, then one
 * fixed-size tag, perm and id record per entry. SetAcl composes the whole entry list from fixed
 * defaults plus the caller's named entries and writes it with setxattr. AclOf reads it back with
 * lgetxattr, once for the size and once for the bytes, and rejects anything malformed. AclsKept
 * probes the sandbox's file system by setting an empty access ACL on a probe folder.
 */
#include "tests/support/access_acl.h"

#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "tests/support/sandbox.h"

namespace testing_support {

namespace {

// The owner rwx, the owning group r-x, others r-x unless `named` gives their entries, then the
// named entries (in id order within a tag) and the mask, as setfacl writes them to `attribute`.
bool SetAcl(const std::filesystem::path& path, const char* attribute, const std::vector<AclEntry>& named,
            uint16_t mask) {
  // Returns the first entry in `named` with this tag, or a default with id 0, so a named
  // ACL_USER_OBJ, ACL_GROUP_OBJ or ACL_OTHER entry replaces the matching default.
  const auto given = [&](uint16_t tag, uint16_t perm) {
    for (const AclEntry& entry : named) {
      if (entry.tag == tag) return entry;
    }
    return AclEntry{tag, perm, 0};
  };
  std::vector<AclEntry> entries{given(ACL_USER_OBJ, 7)};
  // Entries come out as owner, named users, owning group, named groups, then mask and others.
  // Named entries are not sorted here; within a tag they keep their order in `named`.
  for (uint16_t tag : {ACL_USER, ACL_GROUP_OBJ, ACL_GROUP}) {
    // The owning group is added once, through `given`, and the inner loop skips ACL_GROUP_OBJ. A
    // named {ACL_GROUP_OBJ, 7, 0} therefore yields one group entry with rwx.
    if (tag == ACL_GROUP_OBJ) entries.push_back(given(ACL_GROUP_OBJ, 5));
    for (const AclEntry& entry : named) {
      if (entry.tag == tag && tag != ACL_GROUP_OBJ) entries.push_back(entry);
    }
  }
  // The mask is written even when there are no named entries.
  entries.push_back({ACL_MASK, mask, 0});
  entries.push_back(given(ACL_OTHER, 5));
  // The header is 4 bytes and each entry is 8. With no named entries there are 4 entries (owner,
  // group, mask, others), giving 4 + 4*8 = 36 bytes.
  std::vector<unsigned char> value(sizeof(posix_acl_xattr_header) + entries.size() * sizeof(posix_acl_xattr_entry));
  const posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
  std::memcpy(value.data(), &header, sizeof header);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const posix_acl_xattr_entry entry{htole16(entries[i].tag), htole16(entries[i].perm), htole32(entries[i].id)};
    std::memcpy(value.data() + sizeof header + i * sizeof entry, &entry, sizeof entry);
  }
  // Unlike the reads, which use lgetxattr, this follows a symlink in its last step. On failure
  // errno is left for the caller.
  return ::setxattr(path.c_str(), attribute, value.data(), value.size(), 0) == 0;
}

std::vector<AclEntry> AclOf(const std::filesystem::path& path, const char* attribute) {
  // The first call only asks for the size; an error or an empty value both mean no ACL.
  const ssize_t needed = ::lgetxattr(path.c_str(), attribute, nullptr, 0);
  if (needed <= 0) return {};
  std::vector<unsigned char> value(static_cast<std::size_t>(needed));
  const ssize_t size = ::lgetxattr(path.c_str(), attribute, value.data(), value.size());
  posix_acl_xattr_header header{};
  // A value shorter than the header, or one whose remainder is not a whole number of entries, is
  // treated as no ACL.
  if (size < static_cast<ssize_t>(sizeof header) ||
      (static_cast<std::size_t>(size) - sizeof header) % sizeof(posix_acl_xattr_entry) != 0) {
    return {};
  }
  std::memcpy(&header, value.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return {};
  std::vector<AclEntry> entries;
  for (std::size_t at = sizeof header; at < static_cast<std::size_t>(size); at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry{};
    std::memcpy(&entry, value.data() + at, sizeof entry);
    entries.push_back({le16toh(entry.e_tag), le16toh(entry.e_perm), le32toh(entry.e_id)});
  }
  return entries;
}

}  // namespace

bool SetAccessAcl(const std::filesystem::path& path, const std::vector<AclEntry>& named, uint16_t mask) {
  return SetAcl(path, "system.posix_acl_access", named, mask);
}

bool SetDefaultAcl(const std::filesystem::path& path, const std::vector<AclEntry>& named, uint16_t mask) {
  return SetAcl(path, "system.posix_acl_default", named, mask);
}

std::vector<AclEntry> AccessAclOf(const std::filesystem::path& path) { return AclOf(path, "system.posix_acl_access"); }

std::vector<AclEntry> DefaultAclOf(const std::filesystem::path& path) { return AclOf(path, "system.posix_acl_default"); }

// 65534 unless this process already runs as that uid, in which case 65533.
uint32_t OtherUser() { return ::geteuid() == 65534 ? 65533 : 65534; }

bool AclsKept(const std::string& what) {
  const std::filesystem::path probe = SandboxRootOfTest() / "acl-probe";
  std::filesystem::create_directories(probe);
  // Only ENOTSUP counts as not kept; any other refusal still reports ACLs as kept. errno is read
  // only when the set failed.
  const bool kept = SetAccessAcl(probe, {}, 5) || errno != ENOTSUP;
  if (!kept) std::cout << "skipped " << what << ": the sandbox's file system keeps no ACLs\n";
  return kept;
}

}  // namespace testing_support
