/*
 * Checks base::ProductPaths, set up by Init from a product name, with every expected folder below
 * the per-test root from SandboxRootOfTest(). The tests pin each ComponentKind's registry key,
 * install folder and current path, and which calls create folders. Versions come only from the
 * machine hive: a value in the current user's hive, or one that would lead outside its component
 * folder, never picks a folder. Registry values are written through base::RegWriteStringAsUser and
 * platform::registry::Key. The client counts as installed only when the machine version and both
 * programs in its version folder exist.
 */
#include "base/paths/product_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/registry/registry_access.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using base::ComponentKind;
using base::Hive;

fs::path Root() { return testing_support::SandboxRootOfTest(); }

// Builds a fresh object rather than using the shared Instance(), so each test starts from Init's
// values.
base::ProductPaths Paths() {
  base::ProductPaths paths;
  paths.Init("Kestrim");
  return paths;
}

// Creates the parent folders first. The content does not matter, since only the file's existence
// is checked.
void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

TEST(ProductPaths, InitFillsTheRootFields) {
  const auto paths = Paths();
  // The product key nests the name under a vendor key, the box key and box folder append "Box" to
  // the name, and the install, user-data and box folders sit at fixed places below the root.
  EXPECT_EQ(paths.product_key, "SOFTWARE\\Quorvix\\Kestrim");
  EXPECT_EQ(paths.product_name, "Kestrim");
  EXPECT_EQ(paths.box_key, "SOFTWARE\\KestrimBox");
  EXPECT_EQ(paths.default_install_dir, Root() / "opt/Quorvix/Kestrim");
  EXPECT_EQ(paths.user_data_dir, Root() / "home/.local/share/Quorvix/Kestrim");
  EXPECT_EQ(paths.box_dir, Root() / "opt/KestrimBox");
  EXPECT_EQ(paths.EnvRegistryKey(), "SOFTWARE\\Quorvix\\Kestrim\\Env");
  EXPECT_EQ(paths.StoreSettingsRegistryKey(), "SOFTWARE\\Quorvix\\Kestrim\\Settings\\KestrimStore");
  EXPECT_EQ(&base::ProductPaths::Instance(), &base::ProductPaths::Instance());
}

TEST(ProductPaths, ComponentKindTable) {
  const auto paths = Paths();
  const fs::path install = paths.default_install_dir;
  struct Case {
    int kind;
    const char* key;
    fs::path folder;
    fs::path current;
  };
  const Case cases[] = {
      {0, "SOFTWARE\\Quorvix\\Kestrim", install / "Data", {}},
      {1, "SOFTWARE\\Quorvix\\Kestrim\\Kestrim", install / "Application", install / "Application/1.0.0.0"},
      {2, "SOFTWARE\\KestrimBox", Root() / "opt/KestrimBox", Root() / "opt/KestrimBox"},
      {3, "SOFTWARE\\Quorvix\\Kestrim\\Image", install / "Image", install / "Image"},
      {4, "SOFTWARE\\Quorvix\\Kestrim\\OrvaneRuntime", install / "OrvaneRuntime", install / "OrvaneRuntime/1.0.0.0"},
      {5, "SOFTWARE\\Quorvix\\Kestrim\\ZefyrGamer", install / "ZEFYRGamer", install / "ZEFYRGamer"},
      {6, "SOFTWARE\\Quorvix\\Kestrim\\PellowApplet", install / "PellowApplet", install / "PellowApplet/1.0.0.0"},
      {7, "SOFTWARE\\Quorvix\\Kestrim\\VerazaRazuzIvidora", install / "ZIDAzoriv", {}},
      {8, "SOFTWARE\\Quorvix\\Kestrim\\", install / "", {}},
      {9, "SOFTWARE\\Quorvix\\Kestrim\\", install / "", {}},
      {11, "SOFTWARE\\Quorvix\\Kestrim\\", install / "", {}},
      {12, "SOFTWARE\\Quorvix\\Kestrim\\OrdekEngine", install / "OrdekEngine", {}},
      {13, "SOFTWARE\\Quorvix\\Kestrim\\Knowledgebase", install / "Knowledgebase", install / "Knowledgebase/1.0.0.0"},
      {201, "SOFTWARE\\Quorvix\\Kestrim\\Quillet", install / "Quillet", install / "Quillet/1.0.0.0"},
  };
  for (const auto& c : cases) {
    const auto kind = static_cast<ComponentKind>(c.kind);
    EXPECT_EQ(paths.ComponentRegistryKey(kind), c.key) << c.kind;
    EXPECT_EQ(paths.ComponentInstallDir(kind, false), c.folder) << c.kind;
    EXPECT_EQ(paths.ComponentPath(kind, false), c.current) << c.kind;
  }
  // Queries made with create false must leave the install folder uncreated.
  EXPECT_FALSE(fs::exists(install));  // nothing asked for creation
}

TEST(ProductPaths, CreationOnlyWhereAsked) {
  const auto paths = Paths();
  // Kinds with no current path stay empty even with create true and make no folder, while Image
  // with create true does make its folder.
  EXPECT_TRUE(paths.ComponentPath(ComponentKind::kVerazaRazuzIvidora, true).empty());
  EXPECT_TRUE(paths.ComponentPath(ComponentKind::kOrdekEngine, true).empty());
  EXPECT_FALSE(fs::exists(paths.default_install_dir / "ZIDAzoriv"));
  EXPECT_FALSE(fs::exists(paths.default_install_dir / "OrdekEngine"));
  EXPECT_TRUE(fs::is_directory(paths.ComponentPath(ComponentKind::kImage, true)));
  EXPECT_TRUE(fs::is_directory(paths.default_install_dir / "Image"));
  // The install folder follows the registry.
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, paths.product_key, "InstallPath",
                                         (Root() / "elsewhere").string()));
  // Once InstallPath is set in the machine hive, the versioned path moves below the new folder and
  // is created there.
  EXPECT_EQ(paths.ComponentPath(ComponentKind::kKestrim, true), Root() / "elsewhere/Application/1.0.0.0");
  EXPECT_TRUE(fs::is_directory(Root() / "elsewhere/Application/1.0.0.0"));
  // Data root: default below the machine root, always created.
  EXPECT_EQ(paths.DataRoot(), Root() / "var/lib/KestrimData");
  EXPECT_TRUE(fs::is_directory(Root() / "var/lib/KestrimData"));
  EXPECT_EQ(paths.AppDataDir(), Root() / "var/lib/KestrimData/app");
  EXPECT_TRUE(fs::is_directory(Root() / "var/lib/KestrimData/app"));
}

TEST(ProductPaths, TheVersionIsTheMachineHives) {
  const auto paths = Paths();
  const std::string key = paths.ComponentRegistryKey(ComponentKind::kKestrim);
  EXPECT_EQ(paths.ProductVersion(), "1.0.0.0");
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, key, "Version", "3.0.0.1"));
  EXPECT_EQ(paths.ComponentVersion(ComponentKind::kKestrim), "1.0.0.0");
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, key, "Version", "2.1.0.5"));
  EXPECT_EQ(paths.ComponentVersion(ComponentKind::kKestrim), "2.1.0.5");
  // An empty machine text is returned as empty ("" written as a lone NUL).
  platform::registry::Key k;
  ASSERT_EQ(platform::registry::Key::Open(Hive::kLocalMachine, key, platform::registry::Access::kWrite, &k), 0);
  const uint8_t nul[2] = {0, 0};
  ASSERT_EQ(k.SetValue("Version", platform::registry::kRegSz, nul, 2), 0);
  EXPECT_EQ(paths.ComponentVersion(ComponentKind::kKestrim), "");
  // The product version reads the product key itself; the box its own key.
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, paths.product_key, "Version", "5.0"));
  EXPECT_EQ(paths.ProductVersion(), "5.0");
  // The box key behaves the same way: the user's "7.1" is ignored and the machine's "7.2" is used.
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, "SOFTWARE\\KestrimBox", "Version", "7.1"));
  EXPECT_EQ(paths.ComponentVersion(ComponentKind::kKestrimBox), "1.0.0.0");
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, "SOFTWARE\\KestrimBox", "Version", "7.2"));
  EXPECT_EQ(paths.ComponentVersion(ComponentKind::kKestrimBox), "7.2");
}

TEST(ProductPaths, VersionCannotLeadOutOfTheComponentFolder) {
  const auto paths = Paths();
  const std::string key = paths.ComponentRegistryKey(ComponentKind::kKestrim);
  // Each value is ".." or contains a separator. ComponentPath returns empty instead of joining it,
  // and no etc folder appears under the root.
  for (const char* version : {"..", "../../../etc", "2.0/x"}) {
    ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, key, "Version", version));
    EXPECT_TRUE(paths.ComponentPath(ComponentKind::kKestrim, true).empty()) << version;
  }
  EXPECT_FALSE(fs::exists(Root() / "etc"));
}

// Whatever the user's hive says, the version folder, the client's presence and the product
// version are the machine's: no folder the user named is made or looked at.
TEST(ProductPaths, TheUsersVersionNamesNoFolder) {
  const auto paths = Paths();
  const std::string client = paths.ComponentRegistryKey(ComponentKind::kKestrim);
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, client, "Version", "1.0.1.0"));
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, paths.product_key, "Version", "1.0.1.0"));
  const fs::path application = paths.default_install_dir / "Application";
  // The machine version's folder holds both programs, so the client counts as installed in every
  // round below.
  Touch(application / "1.0.1.0/KestrimStore.exe");
  Touch(application / "1.0.1.0/Kestrim.exe");
  // A copy of the client where the user's version would point.
  for (const char* planted : {"kh-chose-this", "x"}) {
    Touch(application / planted / "KestrimStore.exe");
    Touch(application / planted / "Kestrim.exe");
  }
  const std::string not_utf8 = "\xff\xfe";
  // A name that exists as a folder, a relative path, an absolute path, a 64 KiB string and bytes
  // that are not text. Each is written as Version under both the client key and the product key in
  // the user hive.
  const std::vector<std::string> hostile = {"kh-chose-this", "../x", "/etc", std::string(64 * 1024, 'k'), not_utf8};
  for (const std::string& version : hostile) {
    for (const std::string& key : {client, paths.product_key}) {
      platform::registry::Key k;
      ASSERT_EQ(platform::registry::Key::Create(Hive::kCurrentUser, key, &k), 0);
      if (version == not_utf8) {
        const uint8_t lone_surrogate[4] = {0x00, 0xD8, 0, 0};  // no text in any encoding
        ASSERT_EQ(k.SetValue("Version", platform::registry::kRegSz, lone_surrogate, 4), 0);
      } else {
        ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, key, "Version", version));
      }
    }
    EXPECT_EQ(paths.ComponentVersion(ComponentKind::kKestrim), "1.0.1.0") << version.substr(0, 20);
    EXPECT_EQ(paths.ProductVersion(), "1.0.1.0") << version.substr(0, 20);
    EXPECT_EQ(paths.ComponentPath(ComponentKind::kKestrim, true), application / "1.0.1.0") << version.substr(0, 20);
    EXPECT_TRUE(paths.IsClientInstalled());
  }
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(application)) folders.push_back(entry.path().filename().string());
  std::sort(folders.begin(), folders.end());
  // Only the three folders the test made may exist, so no call created a folder from a user value.
  EXPECT_EQ(folders, (std::vector<std::string>{"1.0.1.0", "kh-chose-this", "x"}));
  EXPECT_FALSE(fs::exists(Root() / "etc"));
  // Without the machine's version the client is not there, whatever the user's says.
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, client, "Version", "kh-chose-this"));
  platform::registry::Key machine;
  ASSERT_EQ(platform::registry::Key::Open(Hive::kLocalMachine, client, platform::registry::Access::kWrite, &machine), 0);
  ASSERT_EQ(machine.DeleteValue("Version"), 0);
  EXPECT_FALSE(paths.IsClientInstalled());
}

TEST(ProductPaths, ClientInstalledNeedsVersionAndBothPrograms) {
  const auto paths = Paths();
  // No version means not installed. A version with only Kestrim.exe is still not installed, and
  // adding KestrimStore.exe makes it installed.
  EXPECT_FALSE(paths.IsClientInstalled());
  const std::string key = paths.ComponentRegistryKey(ComponentKind::kKestrim);
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, key, "Version", "3.1.0.0"));
  const fs::path folder = paths.default_install_dir / "Application/3.1.0.0";
  Touch(folder / "Kestrim.exe");
  EXPECT_FALSE(paths.IsClientInstalled());
  Touch(folder / "KestrimStore.exe");
  EXPECT_TRUE(paths.IsClientInstalled());
}

TEST(ProductPaths, ImageFileState) {
  const auto paths = Paths();
  const fs::path image = paths.default_install_dir / "Image";
  // Traced values: no image files gives 0xFF, data.vdi alone gives 0, adding data.vhd gives 2, and
  // adding system.vhd gives 3.
  EXPECT_EQ(paths.ImageFileState(), 0xFF);
  Touch(image / "data.vdi");
  EXPECT_EQ(paths.ImageFileState(), 0);
  Touch(image / "data.vhd");
  EXPECT_EQ(paths.ImageFileState(), 2);
  Touch(image / "system.vhd");
  EXPECT_EQ(paths.ImageFileState(), 3);
}

TEST(ProductPaths, UserDataAndTemporaryFolders) {
  const auto paths = Paths();
  // kRoot gives the user data folder with a trailing slash, kParent appends "..", and kDb with
  // create true makes the db folder.
  const fs::path root_folder = paths.UserDataPath(base::UserDataFolder::kRoot, false);
  EXPECT_EQ(root_folder.string(), paths.user_data_dir.string() + "/");
  EXPECT_EQ(paths.UserDataPath(base::UserDataFolder::kParent, false), paths.user_data_dir / "..");
  EXPECT_EQ(paths.UserDataPath(base::UserDataFolder::kDb, true), paths.user_data_dir / "db");
  EXPECT_TRUE(fs::is_directory(paths.user_data_dir / "db"));
  EXPECT_EQ(paths.UserDataPath(base::UserDataFolder::kContextMenu, false), paths.user_data_dir / "context_menu");

  // The temp root also ends in a slash and exists after the call. The mode check targets the
  // vendor folder one level above the product folder.
  const fs::path temp = base::GetProductTempPath(base::TempFolder::kRoot);
  EXPECT_EQ(temp.string(), (Root() / "home/.cache/Quorvix/Kestrim").string() + "/");
  EXPECT_TRUE(fs::is_directory(temp));
  struct stat st {};
  ASSERT_EQ(stat((Root() / "home/.cache/Quorvix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // the vendor temporary folder is private
  EXPECT_EQ(base::GetProductTempPath(base::TempFolder::kInstallResources),
            Root() / "home/.cache/Quorvix/Kestrim/install-resources");
  EXPECT_EQ(base::GetProductTempPath(base::TempFolder::kTips), Root() / "home/.cache/Quorvix/Kestrim/resources/tips");
}

}  // namespace
