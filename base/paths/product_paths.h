// Where the product lives: its registry keys, install folder and component folders, the
// per-user data folder, the temporary folders and the version of each installed component.
//
// `ProductPaths::Instance()` is filled once at start-up by `Init("Kestrim")`. Nothing beyond
// the six root fields is cached: every query reads the registry and the file system afresh.
// Registry keys are "\"-joined texts relative to a hive; folders are native paths (the
// Program Files folder is /opt, the roaming application data ~/.local/share, see
// platform/folders.h). Folders that root creates inside the interactive user's home are handed
// to that user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The distribution channel of a copy whose install settings and registry name none.
inline constexpr std::uint64_t kDefaultChannelId = 2000;

// A part of the installed product; each kind names a registry key and a folder. 8 to 11 have
// empty names.
enum class ComponentKind : int {
  kOther = 0,
  kKestrim = 1,  // the app-store client: "KestrimStore.exe" and "Kestrim.exe"
  kKestrimBox = 2,
  kImage = 3,    // the virtual-disk files
  kOrvaneRuntime = 4,
  kZefyrGamer = 5,
  kPellowApplet = 6,
  kVerazaRazuzIvidora = 7,
  kOrdekEngine = 12,
  kKnowledgebase = 13,
  kQuillet = 201,
};

// Sub-folders of the user data folder.
enum class UserDataFolder : int {
  kParent = 0,  // ".."
  kRoot = 1,    // "." (the user data folder itself)
  kApps = 2,
  kConfig = 3,
  kDb = 4,
  kOfflinePage = 5,
  kWebEngineCache = 6,
  kOrvane = 7,
  kResources = 8,
  kContextMenu = 9,
  kCef = 10,
};

// Sub-folders of the product temporary folder.
enum class TempFolder : int {
  kRoot = 0,
  kTips = 1,  // "resources/tips"
  kInstallResources = 2,
  kModeMaps = 3,
  kCache = 4,
  kBootAnimation = 5,
  kCaton = 6,
  kCrash = 7,
};

// The kind's registry key name and folder name; empty for kinds 0, 2 and 8 to 11 and for
// kinds outside the table.
std::string_view ComponentRegistryName(ComponentKind kind);
std::string_view ComponentFolderName(ComponentKind kind);

class ProductPaths {
 public:
  static ProductPaths& Instance();

  // Fills the six fields; once, on the main thread, before any other use.
  void Init(std::string_view name);

  std::string ComponentRegistryKey(ComponentKind kind) const;
  std::string EnvRegistryKey() const;
  std::string StoreSettingsRegistryKey() const;

  // HKLM "InstallPath" of the product key, else default_install_dir; created on request.
  std::filesystem::path InstallPath(bool create) const;
  // HKLM "KestrimData" of the product key, else the default data root; always created.
  std::filesystem::path DataRoot() const;
  std::filesystem::path AppDataDir() const;
  std::filesystem::path ComponentInstallDir(ComponentKind kind, bool create) const;
  // The component's current folder: for kinds 1, 4, 6, 13 and 201 its folder joined with its
  // version; kinds 2, 3 and 5 their folder; empty for the others. A version that is not a
  // plain folder name ("..", or one holding "/") gives the empty path too.
  std::filesystem::path ComponentPath(ComponentKind kind, bool create) const;
  // "Version" of the kind's key in the machine hive, "1.0.0.0" when missing. The user hive's
  // copy is never read: it would name a machine folder (docs/person-side-values.md).
  std::string ComponentVersion(ComponentKind kind) const;
  std::string ProductVersion() const;
  // Empty when the user has no application data folder.
  std::filesystem::path UserDataPath(UserDataFolder index, bool create) const;
  bool IsClientInstalled() const;
  // Bit 0 "system.vhd", bit 1 "data.vhd" in the Image folder; 0xFF when none of "data.vhd",
  // "system.vhd", "data.vdi", "system.vdi" is there.
  uint8_t ImageFileState() const;

  // Product registry values (base/registry/product_values.cpp).
  int32_t ChannelId() const;
  // "api_debug_mode" of the machine hive is 1: the services' test host is asked. It chooses
  // where root fetches the programs it runs, so the user hive's copy is not read.
  bool IsApiDebugMode() const;
  bool SetExperimentId(std::string_view experiment_id) const;

  std::string product_key;  // "SOFTWARE\Quorvix\Kestrim"
  std::string product_name;
  std::string box_key;  // "SOFTWARE\KestrimBox"
  std::filesystem::path default_install_dir;
  std::filesystem::path user_data_dir;  // empty when the user has no application data folder
  std::filesystem::path box_dir;
};

// A machine folder (install or data tree) this process was to make and refused by the rule of
// platform/file/root_tree.h, with why and its errno.
struct RefusedFolder {
  std::filesystem::path path;
  std::string why;
  int error = 0;
};
// The first such refusal since ForgetRefusedFolders. A run that met one fails: a program it
// starts afterwards would make the folder where root would not. Any thread.
std::optional<RefusedFolder> FirstRefusedFolder();
void ForgetRefusedFolders();

// The Program Files folder (known folder 38).
std::filesystem::path GetProgramFilesDir();
// <user temporary folder>/Quorvix, created (private to the user); empty when the user has no
// temporary folder (no home).
std::filesystem::path GetVendorTempDir();
// <user temporary folder>/Quorvix/Kestrim/<sub-folder>, created. Index 0 ends with "/". Empty
// when the user has no temporary folder.
std::filesystem::path GetProductTempPath(TempFolder index);
// Creates the folder with its parents when missing; true when it exists afterwards.
bool EnsureDirectory(const std::filesystem::path& path);
// True when the file system reports the path (links followed).
bool FileExists(const std::filesystem::path& path);

}  // namespace base
