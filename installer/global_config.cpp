#include "installer/global_config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <variant>

#include "base/install/install_flags.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/text/text_utils.h"
#include "base/text/url_query.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "installer/from_source.h"
#include "installer/install_trailer.h"
#include "installer/auto_continue_install.h"
#include "platform/file/root_tree.h"
#include "platform/folders.h"
#include "kits/jsonio/bounded_parse.h"

namespace {

using nlohmann::json;

// The declared options besides "force-channel" (unsigned 64-bit); "from-source" and
// "auto-continue-install" are read by InitInstallConfig, the others by ParseCmd.
constexpr const char* kIntOptions[] = {
    "pullup-type",         "mode",           "show-install-tips",      "disable-self-update",
    "full-install",        "auto-start-market", "client-type",         "create-desktop-link",
    "create-start-menu-link", "app-install-mode", "auto-authorize",    "engine-type",
    "install-action",      "install-ui",     "from",                   "auto-continue-install"};
constexpr const char* kTextOptions[] = {"app-id",      "pseudo-protocol", "download-directory",
                                        "sdk-product", "window-config",   "from-source"};

// The Windows build writes "<letter>:\Program Files\Quorvix\Kestrim" and "<letter>:\KestrimData";
// on the system volume these are the usual folders, on another volume the same layout under
// its mount point.
bool IsSystemVolume(const std::filesystem::path& letter, const base::DiskFacts& facts) {
  if (letter.empty()) return true;
  const auto volume = facts.VolumeOf(letter);
  return !volume || volume->system;
}

std::filesystem::path InstallDirOn(const std::filesystem::path& letter, const base::DiskFacts& facts) {
  if (IsSystemVolume(letter, facts)) {
    return platform::FolderPath(platform::Folder::kProgramFiles) / "Quorvix" / "Kestrim";
  }
  return letter / "opt" / "Quorvix" / "Kestrim";
}

std::filesystem::path DataDirOn(const std::filesystem::path& letter, const base::DiskFacts& facts) {
  if (IsSystemVolume(letter, facts)) return platform::FolderPath(platform::Folder::kDataRootDefault);
  return letter / "KestrimData";
}

// Root installs and runs programs only in a tree nobody else can change: a volume whose folder
// fails that rule (its top folder given to a user, say) is passed over for the next one. The
// system volume's default folders are the last resort. Only checked here; made at the install.
std::optional<std::filesystem::path> FirstRootOnly(
    const std::vector<std::filesystem::path>& volumes, const base::DiskFacts& facts,
    std::filesystem::path (*folder_on)(const std::filesystem::path&, const base::DiskFacts&)) {
  for (const auto& volume : volumes) {
    const std::filesystem::path folder = folder_on(volume, facts);
    const std::string why = platform::CheckRootTree(folder);
    if (why.empty()) return volume;
    base::WriteLogLine("folder {} passed over: {}", folder.string(), why);
  }
  return std::nullopt;
}

}  // namespace

GlobalConfig::GlobalConfig() {
  option_parser.Add<uint64_t>("force-channel", '\0', "", true, 0);
  for (const char* name : kIntOptions) option_parser.Add<int32_t>(name, '\0', "", true, 0);
  for (const char* name : kTextOptions) option_parser.Add<std::string>(name, '\0', "", true, "");
}

void GlobalConfig::ParseCommandLine(int argc, const char* const* argv) { option_parser.Parse(argc, argv); }

void GlobalConfig::ParseCommandLine(const std::vector<std::string>& args) { option_parser.Parse(args); }

std::optional<int32_t> GlobalConfig::GetOptionInt(std::string_view name) const {
  if (!option_parser.HasType<int32_t>(name)) return std::nullopt;
  return option_parser.Get<int32_t>(name);
}

std::optional<std::string> GlobalConfig::GetOptionString(std::string_view name) const {
  if (!option_parser.HasType<std::string>(name)) return std::nullopt;
  return option_parser.Get<std::string>(name);
}

bool GlobalConfig::Init() {
  InitInstallConfig();
  ComputeInstallPaths();
  ParseCmd();
  ReadRidFromPseudoProtocol();
  base::WriteLogLine("install version: {}", install_config.version.value_or(""));
  if (!IsRjfInstalled()) {
    const uint64_t channel = install_config.channel();
    base::WriteLogLine("set channel id: {}", channel);
    WriteStartupRegistryValues(channel);
  }
  return true;
}

void GlobalConfig::ReadInstallConfig() {
  auto result = installer::trailer::ReadInstallText(executable);
  if (auto* failure = std::get_if<installer::trailer::ReadFailure>(&result)) {
    base::WriteLogLine("{}", failure->message);
    return;
  }
  install_source = std::move(std::get<std::string>(result));
  merged_install_source = install_source;
}

bool GlobalConfig::InitInstallConfig() {
  if (option_parser.Exist("auto-continue-install")) {
    resume_or_app_source = true;
    const auto task = TryGetContinueInstallTaskInfo();
    if (!task || (task->count != 1 && task->count != 2)) {
      base::WriteLogLine("auto continue install but not find task info. abort!!");
      ReportAutoContinueInstall(5, 0, task ? task->installer_param : "", task ? task->count : 0, 0);
      return false;
    }
    install_source = task->installer_param;
    merged_install_source = install_source;
    continue_count = task->count;
    RemoveContinueInstallTask(install_source, continue_count, 0);
  } else {
    ReadInstallConfig();
  }
  base::WriteLogLine("install source: {}", install_source);

  json install_json;
  try {
    install_json = jsonio::ParseBounded(install_source);
  } catch (const json::exception& e) {
    base::WriteLogLine("parse install json failed: {} raw: {}", e.what(), install_source);
    install_json = nullptr;
  }

  if (option_parser.Exist("from-source")) {
    const std::string from_source = option_parser.Get<std::string>("from-source");
    base::WriteLogLine("from source cmd: {}", from_source);
    try {
      const json patch = jsonio::ParseBounded(from_source);
      if (patch.is_object() && patch.contains("app_id")) resume_or_app_source = true;
      installer::MergeFromSource(install_json, patch);
    } catch (const std::exception&) {
      base::WriteLogLine("merge install json failed. raw: {}", from_source);
    }
  }

  try {
    InstallConfig fresh;
    from_json(install_json, fresh);
    std::string text = install_json.dump();
    install_config = std::move(fresh);
    install_source = std::move(text);
    merged_install_source = install_source;
  } catch (const std::exception&) {
    base::WriteLogLine("json to struct error");
  }
  base::WriteLogLine("install source after merge: {}", install_source);

  carousel_images.Update([&](std::vector<CarouselImage>& images) {
    for (const std::string& url : install_config.carousel_image_url.value_or(std::vector<std::string>{})) {
      images.push_back(CarouselImage{0, url, {}});
    }
  });

  // The caller's store command stays out of the texts handed on; its member is kept, emptied.
  const std::string protocol = install_config.client_pseudo_protocol.value_or("");
  if (!protocol.empty() && install_json.is_object()) {
    auto it = install_json.find("client_pseudo_protocol");
    if (it != install_json.end() && it->is_string() && it->get<std::string>() == protocol) {
      *it = "";
      install_source = install_json.dump();
      merged_install_source = install_source;
    }
  }

  FillMainVersion();
  flags = install_config.ctrl_code.value_or(0);
  return true;
}

void GlobalConfig::ParseCmd() {
  const cmdline::Parser& p = option_parser;
  const auto given = [&p](const char* name) { return p.Exist(name); };
  const auto number = [&p](const char* name) { return p.Get<int32_t>(name); };
  const auto text = [&p](const char* name) { return p.Get<std::string>(name); };
  InstallConfig& c = install_config;

  if (given("force-channel")) {
    const uint64_t forced = p.Get<uint64_t>("force-channel");
    base::WriteLogLine("[ForceChannel][Origin]:{} [Force]: {}", c.channel(), forced);
    c.channel_id = forced;
  }
  if (given("pullup-type")) c.pullup_type = number("pullup-type");
  if (given("mode")) c.install_mode = number("mode");
  if (given("show-install-tips")) show_install_tips = number("show-install-tips") != 0;
  if (given("disable-self-update")) disable_self_update = number("disable-self-update") != 0;
  if (given("full-install")) full_install = number("full-install") != 0;
  if (given("auto-start-market")) c.auto_start_market = static_cast<uint32_t>(number("auto-start-market"));
  if (given("client-type")) c.client_type = number("client-type");
  if (given("create-desktop-link")) c.create_desktop_link = static_cast<uint32_t>(number("create-desktop-link"));
  if (given("create-start-menu-link")) {
    c.create_start_menu_link = static_cast<uint32_t>(number("create-start-menu-link"));
  }
  if (given("app-id")) c.app_id = text("app-id");
  if (given("app-install-mode")) flags |= base::kFlagShowProgress;  // a bit, so that it cannot carry into bit 8
  if (given("pseudo-protocol")) c.client_pseudo_protocol = text("pseudo-protocol");
  if (given("auto-authorize")) c.auto_authorize = static_cast<uint32_t>(number("auto-authorize"));
  if (given("download-directory")) component_dir = text("download-directory");
  if (given("engine-type")) engine_type = number("engine-type");
  if (given("install-action")) install_action = number("install-action");
  if (given("install-ui")) install_ui = number("install-ui");
  if (given("sdk-product")) sdk_product = text("sdk-product");
  if (given("window-config")) window_config = text("window-config");
  if (given("from")) from = number("from");
  base::WriteLogLine("[PullupType]: {} [InstallMode]: {}", c.pullup_type.value_or(1), c.install_mode.value_or(0));
}

void GlobalConfig::ReadRidFromPseudoProtocol() {
  const std::string protocol = install_config.client_pseudo_protocol.value_or("");
  if (protocol.empty()) return;
  const base::ParsedUrl url = base::ParseUrlQuery(protocol);
  const auto it = url.params.find("rid");
  rid = it != url.params.end() ? it->second : std::string();
}

bool GlobalConfig::IsSourceTraceRjfSdk() const { return install_config.source_trace.value_or("") == "RuzidEzo"; }

bool GlobalConfig::IsAppInstallRequest() const {
  const std::string app_id = install_config.app_id.value_or("");
  if (app_id.empty() || IsSelfInstallId(app_id)) return false;
  return !install_config.app_pullup_type || *install_config.app_pullup_type != 2;
}

namespace {

// The flag of the flow whose task runs on this thread.
thread_local const std::atomic<bool>* t_task_left = nullptr;

}  // namespace

void GlobalConfig::BindTaskThread(const std::atomic<bool>* left) { t_task_left = left; }

void GlobalConfig::LeaveTask(std::atomic<bool>& left) {
  std::lock_guard lock(result_mutex_);
  left = true;
}

bool GlobalConfig::RecordResult(InstErrorCode code, const ResultDetails& details,
                                std::initializer_list<InstErrorCode> only_over) {
  std::lock_guard lock(result_mutex_);
  if (t_task_left && t_task_left->load()) return false;
  if (only_over.size() == 0) {
    error_code = code;
  } else {
    int32_t current = error_code.load();
    for (;;) {
      bool replaceable = false;
      for (InstErrorCode over : only_over) replaceable = replaceable || current == over;
      if (!replaceable) return false;
      if (error_code.compare_exchange_weak(current, code)) break;
    }
  }
  if (details.detail_code_0) detail_code_0 = *details.detail_code_0;
  if (details.detail_code_1) detail_code_1 = *details.detail_code_1;
  if (details.detail_code_2) detail_code_2 = *details.detail_code_2;
  if (details.detail_code_3) detail_code_3 = *details.detail_code_3;
  if (details.error_message) error_message.Set(*details.error_message);
  if (details.error_message_1) error_message_1.Set(*details.error_message_1);
  return true;
}

void GlobalConfig::HoldFolder(platform::RootFolder folder) {
  auto held = std::make_shared<const platform::RootFolder>(std::move(folder));
  held_folders.Update([&](std::vector<std::shared_ptr<const platform::RootFolder>>& folders) {
    std::erase_if(folders, [&](const auto& f) { return f->path() == held->path(); });
    folders.push_back(std::move(held));
  });
}

std::optional<GlobalConfig::FolderFault> GlobalConfig::UnsoundFolder() const {
  namespace fs = std::filesystem;
  const auto folders = held_folders.Get();
  for (const auto& folder : folders) {
    if (std::string moved = folder->Moved(); !moved.empty()) {
      const int error = errno;
      return FolderFault{folder->path(), "swapped: " + moved, error};
    }
  }
  if (const auto refused = base::FirstRefusedFolder()) {
    return FolderFault{refused->path, "refused: " + refused->why, refused->error};
  }
  // The whole install or data folder a held folder lies in, else the held folder itself.
  const auto below = [](const fs::path& path, const fs::path& top) {
    const fs::path relative = path.lexically_normal().lexically_relative(top.lexically_normal());
    return !top.empty() && !relative.empty() && *relative.begin() != "..";
  };
  const fs::path tops[] = {install_dir.Get(), data_dir};
  std::vector<fs::path> trees;
  for (const auto& folder : folders) {
    fs::path tree = folder->path();
    for (const fs::path& top : tops) {
      if (below(tree, top)) tree = top;
    }
    if (std::find(trees.begin(), trees.end(), tree) == trees.end()) trees.push_back(tree);
  }
  for (const fs::path& tree : trees) {
    const platform::RootFolder held = platform::RootFolder::Open(tree);
    std::string fault = held ? held.CheckTree() : held.why();
    if (!fault.empty()) {
      const int error = errno;
      return FolderFault{tree, "fails the root-only rule below: " + fault, error};
    }
  }
  return std::nullopt;
}

kestrim_report::RunFacts GlobalConfig::RunFactsForReports() {
  kestrim_report::RunFacts f;
  f.app_id = install_config.app_id;
  f.app_type = install_config.app_type;
  f.channel_id = install_config.channel();
  f.build_id = install_config.build_id;
  f.version = install_config.version;
  f.merged_install_source = merged_install_source;
  f.rjf_installed = IsRjfInstalled();
  f.experiment_id = GetExperimentId();
  f.sdk_product = sdk_product;
  f.engine_type = engine_type;
  f.disk_strategy = disk_strategy;
  f.flags = flags;
  f.from = from;
  f.install_ui = install_ui;
  f.agreement_accepted = agreement_accepted.load();
  f.create_start_menu_link = install_config.create_start_menu_link.value_or(1);
  f.create_desktop_link = install_config.create_desktop_link.value_or(1);
  f.auto_start_market = install_config.auto_start_market.value_or(1);
  f.current_component = current_component.Get();
  f.error_code = error_code.load();
  f.detail_codes = {detail_code_0.load(), detail_code_1.load(), detail_code_2.load(), detail_code_3.load()};
  f.error_message = error_message.Get();
  f.error_message_1 = error_message_1.Get();
  f.error_message_2 = error_message_2.Get();
  f.duration_ticks = duration_ticks.load();
  return f;
}

GlobalConfig& GetGlobalConfig() {
  static GlobalConfig config;
  return config;
}

CheckEnvFlags GetCheckEnvFlags() {
  static const CheckEnvFlags flags = MakeCheckEnvFlags(GetGlobalConfig().flags);
  return flags;
}


void GlobalConfig::ComputeInstallPaths(const base::DiskFacts& facts) {
  base::PhysicalDriveLetterMap map(facts);
  const auto best_ssd = map.BestSsdDrive(true);
  ssd_letters.clear();
  for (const auto& letter : map.ssd_letters) {
    if (!base::IsUsbDrive(letter, facts) && base::IsNtfsOrRefs(letter, facts)) ssd_letters.push_back(letter);
  }
  std::vector<std::filesystem::path> by_free_space;
  for (const auto& drive : base::FixedDrivesByFreeSpace(facts)) by_free_space.push_back(drive.letter);
  // The solid-state volume with room first, then by free space.
  std::vector<std::filesystem::path> install_volumes = by_free_space;
  const bool ssd_first = best_ssd && best_ssd->second > 20;
  if (ssd_first) {
    std::erase(install_volumes, best_ssd->first);
    install_volumes.insert(install_volumes.begin(), best_ssd->first);
  }
  preferred_ssd_letter.clear();
  const auto install_volume = FirstRootOnly(install_volumes, facts, InstallDirOn);
  if (ssd_first && install_volume == best_ssd->first) preferred_ssd_letter = best_ssd->first;
  install_dir.Set(InstallDirOn(install_volume.value_or(std::filesystem::path()), facts));
  data_dir = DataDirOn(FirstRootOnly(by_free_space, facts, DataDirOn).value_or(std::filesystem::path()), facts);
  component_dir = data_dir / "Component";
}

void GlobalConfig::WriteStartupRegistryValues(uint64_t channel) {
  const std::string& key = base::ProductPaths::Instance().product_key;
  base::RegWriteBatch batch(base::Hive::kLocalMachine);
  batch.WriteQword(key, "ChannelId", channel & 0xFFFFFFFFu);
  batch.WriteString(key, "InstallSource", install_source);
  batch.Commit();
}

void GlobalConfig::FillMainVersion() {
  const auto& version = install_config.kestrim_main_version;
  if ((!version || *version == "1.0.0.0") && IsRjfInstalled()) {
    install_config.kestrim_main_version = base::ProductPaths::Instance().ProductVersion();
  }
}

bool GlobalConfig::IsRjfInstalled() {
  std::call_once(installed_once_, [this] {
    installed_ = base::ProductPaths::Instance().IsClientInstalled();
    // The files and the version are not enough: a failed install takes its machine
    // registration (the install folder with the version) back.
    if (installed_ && !base::HasMachineRegistration()) {
      base::WriteLogLine("no machine registration, install again");
      installed_ = false;
    }
    // An earlier install that stopped before its last registration step is installed again.
    if (installed_ && base::IsRegistrationPending()) {
      base::WriteLogLine("registration unfinished, install again");
      installed_ = false;
    }
  });
  return installed_;
}

void GlobalConfig::AdoptInstallState(bool installed, bool fully) {
  std::call_once(installed_once_, [&] { installed_ = installed; });
  std::call_once(fully_once_, [&] { fully_ = fully; });
}

bool GlobalConfig::IsInstalledFully() {
  std::call_once(fully_once_, [this] {
    if (!IsRjfInstalled()) return;
    const base::ProductPaths& paths = base::ProductPaths::Instance();
    const auto client = base::ComponentKind::kKestrim;
    const std::filesystem::path folder = paths.ComponentPath(client, false);
    const bool has_ui_library = !folder.empty() && base::FileExists(folder / "store_ui_dll.dll");
    const uint64_t brand =
        base::RegReadQwordAsUser(base::Hive::kCurrentUser, paths.ComponentRegistryKey(client), "BrandCode", 0);
    fully_ = has_ui_library || (brand != 10 && base::CompareVersion(paths.ProductVersion(), "3.0.87.0") < 0);
  });
  return fully_;
}

bool GlobalConfig::IsReinstall() { return IsRjfInstalled() && !IsInstalledFully(); }
