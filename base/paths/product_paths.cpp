/*
 * Builds the product's registry keys and folder paths from the six fields that Init fills. A
 * kind's names come from the kKinds table, and versioned kinds add the machine hive's Version
 * value as one more folder level. Machine folders are made through MakeMachineFolder, which keeps
 * the first refusal in a mutex-guarded global that FirstRefusedFolder reads and
 * ForgetRefusedFolders clears. User-side folders go through EnsureDirectory instead.
 */
#include "base/paths/product_paths.h"

#include <sys/stat.h>

#include "base/log/logger.h"
#include "base/registry/registry_access.h"
#include "platform/file/person_reach.h"
#include "platform/file/root_tree.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/thread/mutex.h"

namespace base {
namespace fs = std::filesystem;

namespace {

// This is the fallback for a missing Version value. IsClientInstalled treats this exact text as
// "not installed".
constexpr const char* kDefaultVersion = "1.0.0.0";

struct KindNames {
  ComponentKind kind;
  std::string_view registry_name;
  std::string_view folder_name;
};

// Kinds not listed here, such as 8 to 11 or any other number, find no entry, so both of their
// names are empty. kOther and kKestrimBox have empty registry names; ComponentRegistryKey chooses
// their keys directly.
constexpr KindNames kKinds[] = {
    {ComponentKind::kOther, "", "Data"},
    {ComponentKind::kKestrim, "Kestrim", "Application"},
    {ComponentKind::kKestrimBox, "", ""},
    {ComponentKind::kImage, "Image", "Image"},
    {ComponentKind::kOrvaneRuntime, "OrvaneRuntime", "OrvaneRuntime"},
    {ComponentKind::kZefyrGamer, "ZefyrGamer", "ZEFYRGamer"},
    {ComponentKind::kPellowApplet, "PellowApplet", "PellowApplet"},
    {ComponentKind::kVerazaRazuzIvidora, "VerazaRazuzIvidora", "ZIDAzoriv"},
    {ComponentKind::kOrdekEngine, "OrdekEngine", "OrdekEngine"},
    {ComponentKind::kKnowledgebase, "Knowledgebase", "Knowledgebase"},
    {ComponentKind::kQuillet, "Quillet", "Quillet"},
};

const KindNames* FindKind(ComponentKind kind) {
  for (const KindNames& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// These kinds keep their current files one level below their install folder, in a folder named by
// the version.
bool VersionedFolder(ComponentKind kind) {
  switch (kind) {
    case ComponentKind::kKestrim:
    case ComponentKind::kOrvaneRuntime:
    case ComponentKind::kPellowApplet:
    case ComponentKind::kKnowledgebase:
    case ComponentKind::kQuillet: return true;
    default: return false;
  }
}

// A version names one folder below the component's folder, never a way out of it.
bool PlainFolderName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// JoinKey("SOFTWARE", "KestrimBox") gives "SOFTWARE\KestrimBox".
std::string JoinKey(std::string_view a, std::string_view b) {
  std::string key(a);
  key += '\\';
  key += b;
  return key;
}

// A folder in the user's space (the user's data and temporary folders).
void CreateOnRequest(const fs::path& path, bool create) {
  // An empty path is skipped, so callers whose user has no folder pass through without making
  // anything.
  if (create && !path.empty()) EnsureDirectory(path);
}

// g_refused is read, set and cleared only under this mutex.
platform::Mutex g_refused_mutex;
std::optional<RefusedFolder> g_refused GUARDED_BY(g_refused_mutex);

// A folder of the install or data tree: root installs and runs programs there, so it is made
// only below parents nobody else can change (platform/file/root_tree.h). On a refusal the path is
// given all the same: what is then looked for or written there fails, and the refusal is kept
// for the run (FirstRefusedFolder).
void MakeMachineFolder(const fs::path& path, bool create) {
  if (!create || path.empty()) return;
  const platform::RootFolder made = platform::RootFolder::Make(path, 0755);
  if (made) return;
  // errno is taken right after the failed Make, before the logging and locking below can overwrite
  // it.
  const int error = errno;
  // The person reads the log: nothing of what stands beyond their reach.
  const std::string why = platform::ForPerson(path, made.why(), platform::InteractivePerson());
  WriteLogLine("folder {} not made: {}", path.string(), why);
  platform::MutexLock lock(g_refused_mutex);
  // Only the first refusal since the last ForgetRefusedFolders is kept; later ones are only
  // logged.
  if (!g_refused) g_refused = RefusedFolder{path, why, error};
}

// Indexed by UserDataFolder, so the order must match the enum's values: 0 is "..", 1 is ".".
constexpr std::string_view kUserDataNames[] = {
    "..", ".", "apps", "config", "db", "offline-page", "web-engine-cache", "orvane", "resources", "context_menu", "cef",
};

// Indexed by TempFolder. The empty name at index 0 makes the root path end with a separator.
constexpr std::string_view kTempNames[] = {
    "", "resources/tips", "install-resources", "mode-maps", "cache", "boot-animation", "caton", "crash",
};

// The machine hive's alone: a version names the folder below the component's that root makes,
// writes the desktop link's and handler's targets into and starts the store from, and the user
// may write anything into the user hive.
std::string ReadVersion(const std::string& key) {
  return RegReadStringAsUser(Hive::kLocalMachine, key, "Version", kDefaultVersion);
}

}  // namespace

std::string_view ComponentRegistryName(ComponentKind kind) {
  const KindNames* k = FindKind(kind);
  return k ? k->registry_name : std::string_view();
}

std::string_view ComponentFolderName(ComponentKind kind) {
  const KindNames* k = FindKind(kind);
  return k ? k->folder_name : std::string_view();
}

ProductPaths& ProductPaths::Instance() {
  static ProductPaths paths;
  return paths;
}

void ProductPaths::Init(std::string_view name) {
  // product_name is set first because default_install_dir is built from it. For "Kestrim",
  // product_key becomes "SOFTWARE\Quorvix\Kestrim".
  product_name = std::string(name);
  box_key = JoinKey("SOFTWARE", "KestrimBox");
  box_dir = GetProgramFilesDir() / "KestrimBox";
  product_key = JoinKey("SOFTWARE", JoinKey("Quorvix", name));
  default_install_dir = GetProgramFilesDir() / "Quorvix" / product_name;
  // The user's known application data folder is used first, else the platform default. An empty
  // result leaves user_data_dir empty, and UserDataPath then returns empty paths.
  const fs::path app_data = GetKnownFolderAsUser(kCsidlAppData).value_or(platform::FolderPath(platform::Folder::kUserAppData));
  user_data_dir = app_data.empty() ? app_data : app_data / "Quorvix" / product_name;
}

std::string ProductPaths::ComponentRegistryKey(ComponentKind kind) const {
  // kOther uses the product key itself, and kKestrimBox uses its own key outside the product.
  // Other kinds get a sub-key; for example, kImage gives "SOFTWARE\Quorvix\Kestrim\Image".
  if (kind == ComponentKind::kOther) return product_key;
  if (kind == ComponentKind::kKestrimBox) return box_key;
  return JoinKey(product_key, ComponentRegistryName(kind));
}

std::string ProductPaths::EnvRegistryKey() const { return JoinKey(product_key, "Env"); }

std::string ProductPaths::StoreSettingsRegistryKey() const { return JoinKey(product_key, "Settings\\KestrimStore"); }

fs::path ProductPaths::InstallPath(bool create) const {
  const fs::path path = RegReadStringAsUser(Hive::kLocalMachine, product_key, "InstallPath", default_install_dir.string());
  MakeMachineFolder(path, create);
  return path;
}

fs::path ProductPaths::DataRoot() const {
  // DataRoot and AppDataDir read the same KestrimData value, and both always ask for their folder
  // to be made.
  const fs::path path = RegReadStringAsUser(Hive::kLocalMachine, product_key, "KestrimData",
                                            platform::FolderPath(platform::Folder::kDataRootDefault).string());
  MakeMachineFolder(path, true);
  return path;
}

fs::path ProductPaths::AppDataDir() const {
  const fs::path root = RegReadStringAsUser(Hive::kLocalMachine, product_key, "KestrimData",
                                            platform::FolderPath(platform::Folder::kDataRootDefault).string());
  const fs::path path = root / "app";
  MakeMachineFolder(path, true);
  return path;
}

fs::path ProductPaths::ComponentInstallDir(ComponentKind kind, bool create) const {
  // kKestrimBox lives in box_dir, outside the install folder. A kind with an empty folder name
  // yields the install folder itself with a trailing separator.
  fs::path path = kind == ComponentKind::kKestrimBox ? box_dir : InstallPath(create) / ComponentFolderName(kind);
  MakeMachineFolder(path, create);
  return path;
}

fs::path ProductPaths::ComponentPath(ComponentKind kind, bool create) const {
  fs::path path;
  if (VersionedFolder(kind)) {
    // The version is checked before it becomes a folder name, so a Version value of ".." gives the
    // empty path and no folder is made.
    const std::string version = ComponentVersion(kind);
    if (!PlainFolderName(version)) return {};
    path = ComponentInstallDir(kind, create) / version;
  } else if (kind == ComponentKind::kKestrimBox || kind == ComponentKind::kImage || kind == ComponentKind::kZefyrGamer) {
    path = ComponentInstallDir(kind, create);
  } else {
    return {};
  }
  MakeMachineFolder(path, create);
  return path;
}

std::string ProductPaths::ComponentVersion(ComponentKind kind) const { return ReadVersion(ComponentRegistryKey(kind)); }

std::string ProductPaths::ProductVersion() const { return ReadVersion(product_key); }

fs::path ProductPaths::UserDataPath(UserDataFolder index, bool create) const {
  const auto i = static_cast<size_t>(index);
  if (i >= std::size(kUserDataNames)) return {};
  if (user_data_dir.empty()) return {};
  fs::path path = user_data_dir / kUserDataNames[i];
  // Only kRoot is normalized, so "data/." becomes "data/". kParent keeps its "..".
  if (index == UserDataFolder::kRoot) path = path.lexically_normal();
  // User folders go through EnsureDirectory rather than the machine-folder rule, so failures here
  // are not recorded as refusals.
  CreateOnRequest(path, create);
  return path;
}

std::optional<RefusedFolder> FirstRefusedFolder() {
  platform::MutexLock lock(g_refused_mutex);
  return g_refused;
}

void ForgetRefusedFolders() {
  platform::MutexLock lock(g_refused_mutex);
  g_refused.reset();
}

bool ProductPaths::IsClientInstalled() const {
  // A missing Version value reads as the default text, which counts as not installed even when the
  // files exist.
  if (ComponentVersion(ComponentKind::kKestrim) == kDefaultVersion) return false;
  const fs::path folder = ComponentPath(ComponentKind::kKestrim, false);
  if (folder.empty()) return false;
  // Both executables must exist in the versioned folder.
  for (const char* file : {"KestrimStore.exe", "Kestrim.exe"}) {
    if (!FileExists(folder / file)) return false;
  }
  return true;
}

uint8_t ProductPaths::ImageFileState() const {
  const fs::path folder = ComponentInstallDir(ComponentKind::kImage, false);
  const bool data_vhd = FileExists(folder / "data.vhd");
  const bool system_vhd = FileExists(folder / "system.vhd");
  const bool data_vdi = FileExists(folder / "data.vdi");
  const bool system_vdi = FileExists(folder / "system.vdi");
  // Example: only "system.vhd" gives 1, and both vhd files give 3. Only vdi files give 0, since
  // they set no bit.
  if (!data_vhd && !system_vhd && !data_vdi && !system_vdi) return 0xFF;
  return static_cast<uint8_t>((system_vhd ? 1 : 0) | (data_vhd ? 2 : 0));
}

fs::path GetProgramFilesDir() {
  return GetKnownFolderAsUser(kCsidlProgramFiles).value_or(platform::FolderPath(platform::Folder::kProgramFiles));
}

fs::path GetVendorTempDir() {
  const fs::path temp = platform::FolderPath(platform::Folder::kUserTemp);
  if (temp.empty()) return {};
  const fs::path path = temp / "Quorvix";
  // The folder is made with mode 0700 so that only the user can enter it.
  platform::EnsureUserFolder(path, 0700);
  return path;
}

fs::path GetProductTempPath(TempFolder index) {
  const auto i = static_cast<size_t>(index);
  const fs::path vendor = GetVendorTempDir();
  // An index outside kTempNames, or a user with no temporary folder, gives the empty path.
  if (i >= std::size(kTempNames) || vendor.empty()) return {};
  const fs::path path = vendor / "Kestrim" / kTempNames[i];
  EnsureDirectory(path);
  return path;
}

bool EnsureDirectory(const fs::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // In the person's home only the person's own walk looks (user_space.h): a step there may be a
  // mount of theirs.
  if (!platform::InUserHome(path) && fs::is_directory(path, ec)) return true;
  // Inside the home, or when the path is missing or not a directory, the user-space walk decides,
  // using mode 0755.
  return platform::EnsureUserFolder(path, 0755);
}

bool FileExists(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link reports false.
  return stat(path.c_str(), &st) == 0;
}

}  // namespace base
