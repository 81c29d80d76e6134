#include "platform/file/kernel_file_system.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <utility>

namespace platform {

namespace {

// The kernel's file systems without a constant in <linux/magic.h>.
constexpr int64_t kConfigfsMagic = 0x62656570;
constexpr int64_t kMqueueMagic = 0x19800202;
constexpr int64_t kFusectlMagic = 0x65735543;
constexpr int64_t kRpcPipefsMagic = 0x67596969;
constexpr int64_t kNfsdMagic = 0x6e667364;

struct KernelType {
  int64_t magic;
  const char* name;
};
// File systems whose entries are the kernel's objects or its interfaces: nothing of a run's
// belongs there. (autofs is not one: it stands where a disk or a share is mounted on demand.)
constexpr KernelType kKernelTypes[] = {
    {PROC_SUPER_MAGIC, "proc"},         {SYSFS_MAGIC, "sysfs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},     {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {kConfigfsMagic, "configfs"},       {TRACEFS_MAGIC, "tracefs"},
    {DEBUGFS_MAGIC, "debugfs"},         {BPF_FS_MAGIC, "bpf"},
    {SECURITYFS_MAGIC, "securityfs"},   {PSTOREFS_MAGIC, "pstore"},
    {EFIVARFS_MAGIC, "efivarfs"},       {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},           {DEVPTS_SUPER_MAGIC, "devpts"},
    {BINFMTFS_MAGIC, "binfmt_misc"},    {NSFS_MAGIC, "nsfs"},
    {HUGETLBFS_MAGIC, "hugetlbfs"},     {RDTGROUP_SUPER_MAGIC, "resctrl"},
    {USBDEVICE_SUPER_MAGIC, "usbfs"},   {kMqueueMagic, "mqueue"},
    {kFusectlMagic, "fusectl"},
    {kRpcPipefsMagic, "rpc_pipefs"},    {kNfsdMagic, "nfsd"},
    {XENFS_SUPER_MAGIC, "xenfs"},       {AAFS_MAGIC, "apparmorfs"},
};

std::optional<int64_t> StatfsType(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return std::nullopt;
  // f_type is a signed word on some ABIs: the magic numbers are 32-bit.
  return static_cast<int64_t>(static_cast<uint32_t>(fs.f_type));
}

detail::FileSystemTypeOf& TypeOf() {
  static detail::FileSystemTypeOf type_of;
  return type_of;
}

}  // namespace

std::string KernelFileSystem(int fd) {
  const std::optional<int64_t> type = TypeOf() ? TypeOf()(fd) : StatfsType(fd);
  if (!type) return "unknown";
  for (const KernelType& kernel : kKernelTypes) {
    if (kernel.magic == *type) return kernel.name;
  }
  return {};
}

namespace detail {
void SetFileSystemTypeOf(FileSystemTypeOf type_of) { TypeOf() = std::move(type_of); }
}  // namespace detail

}  // namespace platform
