#include "platform/volumes/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/file/folder_below.h"
#include "platform/file/system_file.h"
#include "platform/file/trusted_file_system.h"
#include "platform/identity.h"
#include "platform/settings.h"
#include "platform/text/lines.h"

namespace platform::volumes {
namespace fs = std::filesystem;

namespace {

// Thousands of mounts (containers) stay far below this.
constexpr std::size_t kMaxMountInfoBytes = 8 * 1024 * 1024;
// A fixture names a handful of volumes.
constexpr std::size_t kMaxFixtureBytes = 1024 * 1024;

// A line of the mount table, and whether root may look at its mount point. Its way must lie on
// file systems root trusts: it and every mount it stands in (a path below another user's FUSE
// mount is looked up by that user's server, which may never answer). And no later mount may
// stand at its mount point or above it: a lookup of its path ends in that later mount, never in
// this one, and whatever the later mount's server is, it is asked. A mount left out is never
// looked at, not even to reach it.
struct Mount : MountEntry {
  bool trusted_way = false;
  bool hidden = false;
  bool looked_at() const { return trusted_way && !hidden; }
};

std::vector<Mount> JudgeMountTable(const std::vector<MountEntry>& all) {
  std::map<uint64_t, const MountEntry*> by_id;
  for (const MountEntry& e : all) by_id.emplace(e.id, &e);
  std::vector<Mount> mounts;
  for (std::size_t i = 0; i < all.size(); ++i) {
    Mount mount{all[i], true, false};
    const MountEntry* at = &all[i];
    for (std::size_t depth = 0; at != nullptr && depth <= all.size(); ++depth) {
      if (!JudgeMount(*at).trusted()) mount.trusted_way = false;
      const auto parent = by_id.find(at->parent_id);
      at = parent == by_id.end() || parent->second == at ? nullptr : parent->second;
    }
    for (std::size_t later = i + 1; later < all.size() && !mount.hidden; ++later) {
      mount.hidden = IsBelowMount(all[i].mount_point, all[later].mount_point);
    }
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

bool HasOption(const std::string& list, std::string_view option) {
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == option) return true;
  }
  return false;
}

std::optional<uint64_t> ReadNumber(const fs::path& file) {
  const auto value = ReadAttributeNumber(file);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<uint64_t>(*value);
}

std::string BusOf(const std::string& device_path) {
  for (const char* bus : {"usb", "nvme", "ata", "mmc"}) {
    if (device_path.find(std::string("/") + bus) != std::string::npos) return bus;
  }
  return {};
}

// The sysfs folder of a mount's block device, or nothing for mounts without one.
std::optional<fs::path> BlockDeviceDir(const fs::path& sys_root, const MountEntry& e) {
  std::error_code ec;
  fs::path candidate = sys_root / "dev/block" / e.dev;
  if (!fs::exists(candidate, ec)) {
    // btrfs and some others report an anonymous device number: go by the source's name.
    if (e.source.rfind("/dev/", 0) != 0) return std::nullopt;
    fs::path source = e.source;
    const fs::path resolved = fs::canonical(source, ec);
    if (!ec && resolved.string().rfind("/dev/", 0) == 0) source = resolved;
    candidate = sys_root / "class/block" / source.filename();
    if (!fs::exists(candidate, ec)) return std::nullopt;
  }
  const fs::path dir = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  return dir;
}

bool Excluded(const MountEntry& e, const fs::path& device_dir) {
  const std::string name = device_dir.filename().string();
  if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) return true;
  return e.fs_type == "squashfs";
}

std::optional<Volume> VolumeFromMount(const fs::path& sys_root, const MountEntry& e) {
  const auto device_dir = BlockDeviceDir(sys_root, e);
  if (!device_dir || Excluded(e, *device_dir)) return std::nullopt;
  std::error_code ec;
  const fs::path disk_dir = fs::exists(*device_dir / "partition", ec) ? device_dir->parent_path() : *device_dir;
  Volume v;
  v.mount_point = e.mount_point;
  v.device = e.source;
  v.disk = disk_dir.filename().string();
  v.fs_type = e.fs_type;
  v.removable = ReadNumber(disk_dir / "removable").value_or(0) != 0 || IsMemoryCard(disk_dir);
  v.read_only = HasOption(e.options, "ro") || HasOption(e.super_options, "ro");
  if (auto rot = ReadNumber(disk_dir / "queue/rotational")) v.rotational = *rot != 0;
  v.discard_max_bytes = ReadNumber(disk_dir / "queue/discard_max_bytes");
  v.bus = BusOf(disk_dir.string());
  v.system = e.mount_point == "/";
  return v;
}

// The root folder of the mount `e`, reached by judged steps from "/": each step held with O_PATH
// from the one above and its mount judged from the table before anything is asked of it (see
// trusted_file_system.h), no link followed. The folder reached must be the root of `e` itself by
// its mount id: a mount over it or above it, met since the table was read, ends the walk
// elsewhere. Invalid otherwise: the mount point is not looked at.
UniqueFd ReachMountPoint(const MountEntry& e) {
  // A mount in the person's space is left out by its name: even a disk of root's there is reached
  // only through the person's folders.
  if (!e.mount_point.is_absolute() || PersonsSpaceOf(e.mount_point)) return {};
  MountJudge judge;
  FileSystemTrust refused;
  UniqueFd dir = OpenJudgedFolder(AT_FDCWD, "/", O_PATH, judge, &refused);
  for (const fs::path& step : e.mount_point.relative_path()) {
    if (!dir) return {};
    if (step.empty() || step == "." || step == "..") return {};
    dir = OpenJudgedFolder(dir.get(), step.c_str(), O_PATH, judge, &refused);
  }
  if (!dir || MountIdOf(dir.get()) != e.id) return {};
  return UniqueFd(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The free space and the read-only flag of the mount whose root `held` is.
void FillFromHeld(int held, Volume& v) {
  struct statvfs st {};
  if (::fstatvfs(held, &st) == 0) {
    v.free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if (st.f_flag & ST_RDONLY) v.read_only = true;
  }
}

// The deepest folder on the way to `path` that exists, every step judged (links followed as
// they stand on judged mounts). Invalid when a step lies on a mount root does not trust, or in
// the person's space (OpenJudgedPath refuses it, with nothing looked up there).
UniqueFd HoldFolderOf(const fs::path& path) {
  for (fs::path at = path.lexically_normal();; at = at.parent_path()) {
    FileSystemTrust refused;
    UniqueFd held = OpenJudgedPath(at, true, &refused);
    if (held) {
      struct stat st {};
      if (::fstat(held.get(), &st) != 0) return {};
      if (S_ISDIR(st.st_mode)) return held;
    } else if (!refused.trusted() || (errno != ENOENT && errno != ENOTDIR)) {
      return {};
    }
    if (at == at.parent_path()) return {};
  }
}

// The mount that holds a path by its name: the last (most recent) entry among the longest
// mount points that no later mount hides.
const Mount* MountOf(const std::vector<Mount>& mounts, const fs::path& path) {
  const Mount* best = nullptr;
  size_t best_len = 0;
  for (const Mount& e : mounts) {
    if (e.hidden || !IsBelowMount(path, e.mount_point)) continue;
    const size_t len = e.mount_point.lexically_normal().string().size();
    if (best == nullptr || len >= best_len) {
      best = &e;
      best_len = len;
    }
  }
  return best;
}

// The table of this process ("/proc": the judged walks read the same one, or a test's fake of
// it), or of another tree's fixture.
bool OwnTable(const fs::path& proc_root) { return proc_root == "/proc"; }

std::vector<Mount> ReadMounts(const fs::path& proc_root) {
  if (OwnTable(proc_root)) return JudgeMountTable(ReadMountTable());
  return JudgeMountTable(
      ParseMountTable(ReadProcFile(proc_root / "self/mountinfo", kMaxMountInfoBytes).value_or("")));
}

std::optional<Volume> VolumeFromJson(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("mount_point") || !j["mount_point"].is_string()) return std::nullopt;
  for (const char* key : {"device", "disk", "fs_type", "bus"}) {
    if (j.contains(key) && !j[key].is_string()) return std::nullopt;
  }
  for (const char* key : {"removable", "read_only", "rotational", "system"}) {
    if (j.contains(key) && !j[key].is_boolean()) return std::nullopt;
  }
  for (const char* key : {"discard_max_bytes", "free_bytes"}) {
    if (j.contains(key) && !j[key].is_number_unsigned()) return std::nullopt;
  }
  Volume v;
  v.mount_point = j["mount_point"].get<std::string>();
  if (!v.mount_point.is_absolute()) return std::nullopt;
  v.device = j.value("device", "");
  v.disk = j.value("disk", "");
  v.fs_type = j.value("fs_type", "");
  v.removable = j.value("removable", false);
  v.read_only = j.value("read_only", false);
  if (j.contains("rotational")) v.rotational = j["rotational"].get<bool>();
  if (j.contains("discard_max_bytes")) v.discard_max_bytes = j["discard_max_bytes"].get<uint64_t>();
  v.bus = j.value("bus", "");
  if (j.contains("free_bytes")) v.free_bytes = j["free_bytes"].get<uint64_t>();
  v.system = j.value("system", false);
  return v;
}

}  // namespace

bool IsMemoryCard(const fs::path& disk_dir) {
  const std::string type{platform::Trim(ReadAttributeBytes(disk_dir / "device/type").value_or(""))};
  return (type == "SD" || type == "SDcombo") && BusOfDisk(disk_dir) == "mmc";
}

std::string BusOfDisk(const fs::path& disk_dir) {
  std::error_code ec;
  const fs::path real = fs::canonical(disk_dir, ec);
  return ec ? std::string() : BusOf(real.string());
}

bool IsBelowMount(const fs::path& path, const fs::path& mount) {
  if (!path.is_absolute() || !mount.is_absolute()) return false;
  std::string p = path.lexically_normal().string();
  std::string m = mount.lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  while (m.size() > 1 && m.back() == '/') m.pop_back();
  if (m == "/") return true;
  return p == m || (p.size() > m.size() && p.compare(0, m.size(), m) == 0 && p[m.size()] == '/');
}

SystemDiskFacts::SystemDiskFacts(fs::path proc_root, fs::path sys_root, std::optional<fs::path> confine_to)
    : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)), confine_to_(std::move(confine_to)) {}

std::vector<Volume> SystemDiskFacts::Volumes() const {
  if (confine_to_) {
    auto v = VolumeOf(*confine_to_);
    if (!v) return {};
    v->mount_point = *confine_to_;
    v->system = true;
    return {*v};
  }
  std::vector<Mount> mounts = ReadMounts(proc_root_);
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const Mount& a, const Mount& b) { return a.mount_point < b.mount_point; });
  std::vector<Volume> volumes;
  std::set<std::string> devices;
  for (const Mount& e : mounts) {
    if (!e.looked_at()) continue;
    auto v = VolumeFromMount(sys_root_, e);
    if (!v) continue;
    if (OwnTable(proc_root_)) {
      // A file bind mount, or one not reached, is no volume.
      const UniqueFd held = ReachMountPoint(e);
      if (!held) continue;
      FillFromHeld(held.get(), *v);
    }
    // A device mounted at several places is one volume: its first mount point.
    if (!devices.insert(v->disk + "|" + v->device).second) continue;
    volumes.push_back(std::move(*v));
  }
  return volumes;
}

std::optional<Volume> SystemDiskFacts::VolumeOf(const fs::path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  const std::vector<Mount> mounts = ReadMounts(proc_root_);
  const Mount* e = nullptr;
  UniqueFd held;
  if (OwnTable(proc_root_)) {
    // The path is followed by judged steps, never looked up by its name: a step on a mount root
    // does not trust ends it, and its mount is the one the kernel names for what was reached.
    held = HoldFolderOf(path);
    if (!held) return std::nullopt;
    if (confine_to_) {
      const UniqueFd root = HoldFolderOf(*confine_to_);
      if (!root || !SameOrBelow(held.get(), root.get())) return std::nullopt;
    }
    const std::optional<uint64_t> id = MountIdOf(held.get());
    for (const Mount& m : mounts) {
      if (id && m.id == *id) e = &m;
    }
  } else {
    // Another tree's table names another machine's paths: they are taken as they are written.
    if (confine_to_ && !IsBelowMount(path, *confine_to_)) return std::nullopt;
    e = MountOf(mounts, path.lexically_normal());
  }
  if (e == nullptr || !e->looked_at()) return std::nullopt;
  auto v = VolumeFromMount(sys_root_, *e);
  if (!v) return std::nullopt;
  if (OwnTable(proc_root_)) {
    const UniqueFd root = ReachMountPoint(*e);
    if (!root) return std::nullopt;
    FillFromHeld(root.get(), *v);
  }
  if (confine_to_) {
    v->mount_point = *confine_to_;
    v->system = true;
  }
  return v;
}

FixtureDiskFacts::FixtureDiskFacts(std::vector<Volume> volumes) : volumes_(std::move(volumes)) {
  std::stable_sort(volumes_.begin(), volumes_.end(),
                   [](const Volume& a, const Volume& b) { return a.mount_point < b.mount_point; });
}

std::unique_ptr<FixtureDiskFacts> FixtureDiskFacts::FromJson(std::string_view text) {
  try {
    const auto doc = nlohmann::json::parse(text);
    if (!doc.is_object() || !doc.contains("volumes") || !doc["volumes"].is_array()) return nullptr;
    std::vector<Volume> volumes;
    for (const auto& item : doc["volumes"]) {
      auto v = VolumeFromJson(item);
      if (!v) return nullptr;
      volumes.push_back(std::move(*v));
    }
    return std::make_unique<FixtureDiskFacts>(std::move(volumes));
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

std::unique_ptr<FixtureDiskFacts> FixtureDiskFacts::FromFile(const fs::path& file) {
  const auto text = ReadProcFile(file, kMaxFixtureBytes);
  if (!text) return nullptr;
  return FromJson(*text);
}

std::vector<Volume> FixtureDiskFacts::Volumes() const { return volumes_; }

std::optional<Volume> FixtureDiskFacts::VolumeOf(const fs::path& path) const {
  const Volume* best = nullptr;
  for (const Volume& v : volumes_) {
    if (!IsBelowMount(path, v.mount_point)) continue;
    if (best == nullptr || v.mount_point.lexically_normal().string().size() >=
                               best->mount_point.lexically_normal().string().size()) {
      best = &v;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

const DiskFacts& MachineDiskFacts() {
  static const std::unique_ptr<DiskFacts> facts = []() -> std::unique_ptr<DiskFacts> {
    const std::string fixture = Setting("DISK_FACTS", "");
    if (!fixture.empty()) {
      if (auto f = FixtureDiskFacts::FromFile(fixture)) return f;
      return std::make_unique<FixtureDiskFacts>(std::vector<Volume>{});
    }
    return std::make_unique<SystemDiskFacts>("/proc", "/sys", SandboxRoot());
  }();
  return *facts;
}

}  // namespace platform::volumes
