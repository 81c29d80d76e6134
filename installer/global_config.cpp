#include "installer/global_config.h"

#include <nlohmann/json.hpp>

#include <climits>

#include <algorithm>
#include <cerrno>
#include <span>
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
#include "platform/file/person_reach.h"
#include "platform/file/root_tree.h"
#include "platform/folders.h"
#include "platform/text/utf16.h"
#include "kits/jsonio/bounded_parse.h"

namespace {

using nlohmann::json;

// The numbers the person passes (an integer option, or a number of the install settings) keep
// the meaning their reader gives every value: a switch is on when not 0, "install-action" other
// than 0, 1 and 2 completes at once and installs nothing, "pullup-type" other than 0, 1 and 3
// starts the store with its main window and no tray, "mode" other than 1 and 2 is the plain
// window, "engine-type" other than 1 and 2 keeps the client alone, "install-ui" other than 1 is
// the plain window. Only a number no reader gives a meaning and that would reach the machine is
// refused: the client type, which becomes the machine's "ClientType". pkexec hands the
// arguments over unchanged, so such a value is refused, counts as not given, and the run keeps
// its default.
// -1 decided from the component list; 0 and 2 register the ".apk" association, 1 is the lite
// client, 4 the mini-game box (its applet and shortcut title).
constexpr int32_t kClientTypes[] = {-1, 0, 1, 2, 4};

struct IntOption {
  const char* name;
  std::span<const int32_t> offered;  // empty: any number has its meaning
};

// The declared options besides "force-channel" (unsigned 64-bit); "from-source" and
// "auto-continue-install" are read by InitInstallConfig, the others by ParseCmd. For
// "app-install-mode" and "auto-continue-install" only the presence counts.
constexpr IntOption kIntOptions[] = {
    {"pullup-type", {}},       {"mode", {}},           {"show-install-tips", {}},
    {"disable-self-update", {}}, {"full-install", {}},  {"auto-start-market", {}},
    {"client-type", kClientTypes}, {"create-desktop-link", {}}, {"create-start-menu-link", {}},
    {"app-install-mode", {}},  {"auto-authorize", {}}, {"engine-type", {}},
    {"install-action", {}},    {"install-ui", {}},     {"from", {}},
    {"auto-continue-install", {}}};
constexpr const char* kTextOptions[] = {"app-id",      "pseudo-protocol", "download-directory",
                                        "sdk-product", "window-config",   "from-source"};

bool Offers(std::span<const int32_t> offered, int64_t value) {
  return offered.empty() || std::find(offered.begin(), offered.end(), value) != offered.end();
}

// A settings number the installer does not offer goes back to the field's default, in the record
// and in the settings' text handed on (the window, the continue-install task, the machine's
// "InstallSource").
template <typename T>
void KeepOffered(json& settings, const char* key, std::optional<T>& field, const std::optional<T>& fallback,
                 bool offered) {
  if (!field || offered) return;
  base::WriteLogLine("install setting {} refused: {} is not one the installer offers, {} used", key, *field,
                     fallback.value_or(T{}));
  field = fallback;
  if (fallback) {
    settings[key] = *fallback;
  } else {
    settings.erase(key);
  }
}

template <typename T>
bool Offered(const std::optional<T>& field, std::span<const int32_t> offered) {
  return !field || Offers(offered, static_cast<int64_t>(*field));
}

// The settings' numbers no reader gives every value a meaning that reach the machine: the
// machine's client type, and the flag bits (a bit without a meaning is refused with the whole
// word: the take-back of a failed install hangs on it). The others keep their meaning whatever
// the value, as the options do: "install_mode" and "pullup_type" as above, "auto_start_market"
// on when not 0, "create_desktop_link" and "create_start_menu_link" made only for 1.
void KeepOfferedSettings(json& settings, InstallConfig& c) {
  const InstallConfig d;
  KeepOffered(settings, "client_type", c.client_type, d.client_type, Offered(c.client_type, kClientTypes));
  KeepOffered(settings, "ctrl_code", c.ctrl_code, d.ctrl_code, (c.ctrl_code.value_or(0) & ~base::kKnownFlags) == 0);
}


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
    base::WriteLogLine("folder {} passed over: {}", folder.string(),
                       platform::ForPerson(folder, why, platform::InteractivePerson()));
  }
  return std::nullopt;
}

// The folder the person named for the downloads ("download-directory"), when it is one root may
// look at: no longer than a path may be, UTF-8 and absolute; else logged, and empty (the default
// folder). Whether it exists and passes the root-only rule is the download stage's to find.
std::filesystem::path NamedDownloadFolder(const std::string& text) {
  namespace fs = std::filesystem;
  if (text.size() >= PATH_MAX) {
    base::WriteLogLine("download directory not used: longer than {} bytes", PATH_MAX - 1);
  } else if (platform::Utf16ToUtf8(platform::Utf8ToUtf16(text)) != text) {
    base::WriteLogLine("download directory not used: not UTF-8");
  } else if (!fs::path(text).is_absolute()) {
    base::WriteLogLine("download directory {} not used: not an absolute folder", text);
  } else {
    fs::path folder = fs::path(text).lexically_normal();
    if (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
    return folder;
  }
  return {};
}

}  // namespace

GlobalConfig::GlobalConfig() {
  option_parser.Add<uint64_t>("force-channel", '\0', "", true, 0);
  for (const IntOption& option : kIntOptions) option_parser.Add<int32_t>(option.name, '\0', "", true, 0);
  for (const char* name : kTextOptions) option_parser.Add<std::string>(name, '\0', "", true, "");
}

void GlobalConfig::ParseCommandLine(int argc, const char* const* argv) { option_parser.Parse(argc, argv); }

void GlobalConfig::ParseCommandLine(const std::vector<std::string>& args) { option_parser.Parse(args); }

std::optional<int32_t> GlobalConfig::GetOptionInt(std::string_view name) const {
  if (!option_parser.HasType<int32_t>(name)) return std::nullopt;
  return option_parser.Get<int32_t>(name);
}

std::optional<int32_t> GlobalConfig::OfferedOption(std::string_view name) const {
  if (!option_parser.Exist(name)) return std::nullopt;
  const int32_t value = option_parser.Get<int32_t>(name);
  for (const IntOption& option : kIntOptions) {
    if (option.name != name) continue;
    if (Offers(option.offered, value)) return value;
    base::WriteLogLine("option {} refused: {} is not one the installer offers", name, value);
    return std::nullopt;
  }
  return std::nullopt;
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
  CaptureInstallState();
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
  if (OfferedOption("auto-continue-install")) {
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
    KeepOfferedSettings(install_json, fresh);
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
  const auto text = [&p](const char* name) { return p.Get<std::string>(name); };
  InstallConfig& c = install_config;

  if (given("force-channel")) {
    const uint64_t forced = p.Get<uint64_t>("force-channel");
    base::WriteLogLine("[ForceChannel][Origin]:{} [Force]: {}", c.channel(), forced);
    c.channel_id = forced;
  }
  if (const auto v = OfferedOption("pullup-type")) c.pullup_type = *v;
  if (const auto v = OfferedOption("mode")) c.install_mode = *v;
  if (const auto v = OfferedOption("show-install-tips")) show_install_tips = *v != 0;
  if (const auto v = OfferedOption("disable-self-update")) disable_self_update = *v != 0;
  if (const auto v = OfferedOption("full-install")) full_install = *v != 0;
  if (const auto v = OfferedOption("auto-start-market")) c.auto_start_market = static_cast<uint32_t>(*v);
  if (const auto v = OfferedOption("client-type")) c.client_type = *v;
  if (const auto v = OfferedOption("create-desktop-link")) c.create_desktop_link = static_cast<uint32_t>(*v);
  if (const auto v = OfferedOption("create-start-menu-link")) c.create_start_menu_link = static_cast<uint32_t>(*v);
  if (given("app-id")) c.app_id = text("app-id");
  if (OfferedOption("app-install-mode")) flags |= base::kFlagShowProgress;  // a bit, so that it cannot carry into bit 8
  if (given("pseudo-protocol")) c.client_pseudo_protocol = text("pseudo-protocol");
  if (const auto v = OfferedOption("auto-authorize")) c.auto_authorize = static_cast<uint32_t>(*v);
  if (given("download-directory")) download_directory = NamedDownloadFolder(text("download-directory"));
  if (const auto v = OfferedOption("engine-type")) engine_type = *v;
  if (const auto v = OfferedOption("install-action")) install_action = *v;
  if (const auto v = OfferedOption("install-ui")) install_ui = *v;
  if (given("sdk-product")) sdk_product = text("sdk-product");
  if (given("window-config")) window_config = text("window-config");
  if (const auto v = OfferedOption("from")) from = *v;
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

// Whether the flow whose task runs on this thread left it.
thread_local std::function<bool()> t_task_left;

}  // namespace

void GlobalConfig::BindTaskThread(std::function<bool()> left) { t_task_left = std::move(left); }

bool GlobalConfig::LeaveTask(const std::function<bool()>& leave) {
  std::lock_guard lock(result_mutex_);
  return leave();
}

bool GlobalConfig::RecordResult(InstErrorCode code, const ResultDetails& details,
                                std::initializer_list<InstErrorCode> only_over) {
  std::lock_guard lock(result_mutex_);
  if (t_task_left && t_task_left()) return false;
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
  // The faults go to the person's log: nothing of what stands beyond their reach.
  const platform::Person person = platform::InteractivePerson();
  for (const auto& folder : folders) {
    if (std::string moved = folder->Moved(); !moved.empty()) {
      const int error = errno;
      return FolderFault{folder->path(), "swapped: " + platform::ForPerson(folder->path(), moved, person), error};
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
      return FolderFault{tree, "fails the root-only rule below: " + platform::ForPerson(tree, fault, person), error};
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
  component_dir.Set(data_dir / "Component");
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

void GlobalConfig::ReadInstallState() {
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  installed_ = paths.IsClientInstalled();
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
  fully_ = false;
  if (installed_) {
    const auto client = base::ComponentKind::kKestrim;
    const std::filesystem::path folder = paths.ComponentPath(client, false);
    const bool has_ui_library = !folder.empty() && base::FileExists(folder / "store_ui_dll.dll");
    const uint64_t brand =
        base::RegReadQwordAsUser(base::Hive::kCurrentUser, paths.ComponentRegistryKey(client), "BrandCode", 0);
    fully_ = has_ui_library || (brand != 10 && base::CompareVersion(paths.ProductVersion(), "3.0.87.0") < 0);
  }
  install_state_known_ = true;
}

void GlobalConfig::CaptureInstallState() {
  platform::MutexLock lock(install_state_mutex_);
  ReadInstallState();
}

bool GlobalConfig::IsRjfInstalled() {
  platform::MutexLock lock(install_state_mutex_);
  if (!install_state_known_) ReadInstallState();
  return installed_;
}

void GlobalConfig::AdoptInstallState(bool installed, bool fully) {
  platform::MutexLock lock(install_state_mutex_);
  installed_ = installed;
  fully_ = fully;
  install_state_known_ = true;
}

bool GlobalConfig::IsInstalledFully() {
  platform::MutexLock lock(install_state_mutex_);
  if (!install_state_known_) ReadInstallState();
  return fully_;
}

bool GlobalConfig::TakeBackAllowed() { return !IsRjfInstalled() && (flags & base::kFlagRollbackOnFailure) != 0; }

bool GlobalConfig::IsReinstall() { return IsRjfInstalled() && !IsInstalledFully(); }
