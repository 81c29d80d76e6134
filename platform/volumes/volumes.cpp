#include "platform/volumes/volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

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

// A line of the mount table, and whether root may look at its paths: it lies on a file system
// root trusts, and so does every mount it stands in (a path below another user's FUSE mount is
// looked up by that user's server). Nothing of one it may not look at is asked (a stat, a
// statvfs): its server may never answer.
struct Mount : MountEntry {
  bool looked_at = false;
};

std::vector<Mount> ReadMountInfo(const fs::path& proc_root) {
  const std::vector<MountEntry> all =
      ParseMountTable(ReadProcFile(proc_root / "self/mountinfo", kMaxMountInfoBytes).value_or(""));
  std::map<uint64_t, const MountEntry*> by_id;
  for (const MountEntry& e : all) by_id.emplace(e.id, &e);
  std::vector<Mount> mounts;
  for (const MountEntry& e : all) {
    Mount mount{e, true};
    const MountEntry* at = &e;
    for (std::size_t depth = 0; at != nullptr && depth <= all.size(); ++depth) {
      if (!JudgeMount(*at).trusted()) mount.looked_at = false;
      const auto parent = by_id.find(at->parent_id);
      at = parent == by_id.end() || parent->second == at ? nullptr : parent->second;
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
  struct statvfs st {};
  if (statvfs(e.mount_point.c_str(), &st) == 0) {
    v.free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if (st.f_flag & ST_RDONLY) v.read_only = true;
  }
  v.system = e.mount_point == "/";
  return v;
}

// The mount that holds a path: the last (most recent) entry among the longest mount points.
const Mount* MountOf(const std::vector<Mount>& mounts, const fs::path& path) {
  const Mount* best = nullptr;
  size_t best_len = 0;
  for (const Mount& e : mounts) {
    if (!IsBelowMount(path, e.mount_point)) continue;
    const size_t len = e.mount_point.lexically_normal().string().size();
    if (best == nullptr || len >= best_len) {
      best = &e;
      best_len = len;
    }
  }
  return best;
}

fs::path Resolve(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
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
  const std::vector<Mount> mounts = ReadMountInfo(proc_root_);
  if (confine_to_) {
    auto v = VolumeOf(*confine_to_);
    if (!v) return {};
    v->mount_point = *confine_to_;
    v->system = true;
    return {*v};
  }
  // Only the mount on top at its place counts.
  std::vector<const Mount*> visible;
  for (const Mount& e : mounts) {
    if (e.looked_at && MountOf(mounts, e.mount_point) == &e) visible.push_back(&e);
  }
  std::stable_sort(visible.begin(), visible.end(),
                   [](const Mount* a, const Mount* b) { return a->mount_point < b->mount_point; });
  std::vector<Volume> volumes;
  std::set<std::string> devices;
  for (const Mount* e : visible) {
    struct stat st {};
    if (stat(e->mount_point.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) continue;  // a file bind mount
    auto v = VolumeFromMount(sys_root_, *e);
    if (!v) continue;
    // A device mounted at several places is one volume: its first mount point.
    if (!devices.insert(v->disk + "|" + v->device).second) continue;
    volumes.push_back(std::move(*v));
  }
  return volumes;
}

std::optional<Volume> SystemDiskFacts::VolumeOf(const fs::path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  const std::vector<Mount> mounts = ReadMountInfo(proc_root_);
  // Resolving the path looks at each of its folders: not below a mount root may not look at.
  const Mount* named = MountOf(mounts, path.lexically_normal());
  if (named == nullptr || !named->looked_at) return std::nullopt;
  const fs::path resolved = Resolve(path);
  if (confine_to_ && !IsBelowMount(resolved, Resolve(*confine_to_))) return std::nullopt;
  const Mount* e = MountOf(mounts, resolved);
  if (e == nullptr || !e->looked_at) return std::nullopt;
  auto v = VolumeFromMount(sys_root_, *e);
  if (v && confine_to_) {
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
