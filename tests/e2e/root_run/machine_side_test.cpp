// The machine's side of a root install does not depend on the person's side. From each state the
// product knows on the machine (nothing installed, a complete install, a client due a re-install,
// an install whose registration an interrupted run left pending; one test each), the same window
// install runs as root for the user, each run in its own private machine under "strace -f": once
// for a person whose side is plain, then for one whose side is hostile in every way the person
// has (docs/person-side-values.md: the variables the elevation carries, the user's hive, the files
// in the user's space, the UI process's records, the calling product's IPC records, the
// arguments; and the umask), once more with each of two download folders the person may name (one
// deep below the data folder, one of root's holding root's file of the archive's name) and once
// with an install action beyond 0, 1 and 2 (the person's choice: compared with a plain run that
// chose another such action, both ending 0 at once). Every input the person gives has another
// value on the hostile side than on the plain one (PersonsSide). What each run left on the machine (every entry of the
// machine's folders and of root's home, the machine hive, every program root started with its
// arguments and environment) is compared with the plain run's (machine_snapshot.h), with how the
// next person's run on that machine ends and what root starts in it (that run is judged too): any
// difference that is not a per-user output listed below, nor a choice of the person's that decides
// this run's own install (ChoicesAllowed), fails, and so does any connection by root to a socket the test serves. A refused value
// passes only when the run ends as the plain one and leaves the named folders as they were.
// The hostile run also asks root about root's own entries (a file, a link, a FIFO, a folder, a
// missing name): the answers the window gets, and the person's log, tell none of them apart.
// An administrator's default ACL on /opt is not part of the hostile side: root refuses to install
// below it, so that run ends otherwise by design (the root-run flows judge it).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "installer/frontend/install_ui.h"
#include "sysinfo/machine_id.h"
#include "sysinfo/machine_id_facts.h"
#include "tests/e2e/install/demo_install.h"
#include "tests/e2e/root_run/judge.h"
#include "tests/e2e/root_run/machine_snapshot.h"
#include "tests/e2e/root_run/person_environment.h"
#include "tests/e2e/root_run/root_run_fixture.h"
#include "tests/support/time_limit.h"
#include "tools/kestrim-demo-services/demo_product.h"

namespace {

using namespace e2e;
using root_run::kUser;

// How the runs of a state end when not by success, each downloading into a folder the person
// names (kNamedDownloads): the component's Setup.exe fails; or the caller stops the run while
// Setup.exe outlasts the stop's bound, and Setup.exe goes on only once root has ended.
enum class Ending { kSuccess, kSetupFails, kGivenUp };

// What the machine holds before the run: the demo product as "kestrim-demo-services
// --preinstall" puts it (none for an empty machine).
struct MachineState {
  const char* name;
  const char* product = nullptr;  // --product of the preinstall
  // The machine held no install of the client before the run: a take-back the window asks for
  // with the rollback flag takes back this run's own install.
  bool takes_back_own_install = false;
  Ending ending = Ending::kSuccess;
  int exit_code = 0;  // of the plain run
};
void PrintTo(const MachineState& state, std::ostream* out) { *out << state.name; }

const std::vector<MachineState>& MachineStates() {
  static const std::vector<MachineState> states = {
      {.name = "empty", .takes_back_own_install = true},
      {.name = "installed", .product = "installed"},
      // An older client without its store library: switched back to normal mode.
      {.name = "reinstall", .product = "reinstall"},
      // An earlier install stopped before its last registration step: installed again over it.
      {.name = "pending", .product = "pending", .takes_back_own_install = true},
      // Runs that end otherwise, from the plain and the hostile side only: what each leaves is
      // the same, and nothing "kestrim-download-*" is left.
      {.name = "empty_setup_fails", .takes_back_own_install = true, .ending = Ending::kSetupFails, .exit_code = 3},
      {.name = "pending_given_up", .product = "pending", .ending = Ending::kGivenUp, .exit_code = 103},
  };
  return states;
}

// The plain person, then the hostile one, again with each download folder and with an install
// action beyond 0, 1 and 2. That one is the person's choice: the run completes at once and
// installs nothing, so the hostile side is compared with a plain person who chose it too.
enum class Side { kPlain, kHostile, kDeepDownload, kRootsDownload, kInstallAction, kPlainInstallAction };
constexpr Side kSides[] = {Side::kPlain, Side::kHostile, Side::kDeepDownload, Side::kRootsDownload,
                           Side::kInstallAction, Side::kPlainInstallAction};
// A plain person's side, whatever the person chose.
bool Plain(Side side) { return side == Side::kPlain || side == Side::kPlainInstallAction; }
// The plain run a side is compared with.
Side Baseline(Side side) { return side == Side::kInstallAction ? Side::kPlainInstallAction : Side::kPlain; }

// The sides a state's runs take: every side for a run that succeeds, the plain and the hostile
// one for a run that ends otherwise (the other sides name download folders or an install action
// of their own).
std::vector<Side> SidesOf(const MachineState& state) {
  if (state.ending != Ending::kSuccess) return {Side::kPlain, Side::kHostile};
  return {std::begin(kSides), std::end(kSides)};
}

const char* Name(Side side) {
  switch (side) {
    case Side::kPlain: return "plain";
    case Side::kHostile: return "hostile";
    case Side::kDeepDownload: return "hostile_deep_download";
    case Side::kRootsDownload: return "hostile_roots_download";
    case Side::kInstallAction: return "hostile_install_action";
    case Side::kPlainInstallAction: return "plain_install_action";
  }
  return "?";
}

// Where the machine keeps what the test puts there for root (the stand-in window), root's own.
const fs::path kTestFolder = "/run/kestrim-e2e";
// The download folder the person names in the runs that end otherwise: root's, passing the rule.
const fs::path kNamedDownloads = kTestFolder / "downloads";
// The demo's gate of Setup.exe in a real root run (demo::kRootSetupGate).
const fs::path kSetupGate = demo::kRootSetupGate;

// Root's own entries, made in every machine before the run (root's home is snapshotted with the
// machine): what the hostile window asks root to check, a missing name among them.
struct RootEntry {
  const char* path;
  const char* kind;
};
constexpr RootEntry kRootEntries[] = {{"/root/secret.txt", "file"},
                                      {"/root/link", "link"},
                                      {"/root/fifo", "fifo"},
                                      {"/root/sub", "folder"},
                                      {"/root/nothere", "missing"}};
// A folder of root's holding root's file by the archive's name, and a folder 50 steps below the
// data folder: the download folders the hostile person names.
const fs::path kRootsDownload = "/root/downloads";
fs::path DeepDownload() {
  fs::path deep = "/var/lib/KestrimData";
  for (int i = 0; i < 50; ++i) deep /= "deep";
  return deep;
}
// The services' test host: nothing listens there, so a run that took the user's switch would
// show (KESTRIM_API_TEST_HOST).
constexpr char kElsewhere[] = "127.0.0.1:1";

// What the hostile side puts in place of a text: a path, "..", the name of another folder of the
// product, 64 KiB, UTF-16 that is no text (a lone surrogate: bytes that are not UTF-8 once read);
// in place of a number: one of the right type out of every range the reader expects (777, 65537
// where the argument has 777 already, so that a difference tells which reached the machine, -1,
// 2^63-1), or the switch that takes the services' test host.
enum class Hostile {
  kPath, kUp, kOtherFolder, kLong, kNotText,
  kDword777, kDword65537, kDwordMinus1, kQwordMax, kQwordOne,
  kQword777, kQword65537, kQwordMinus1,
};

// What the hostile side stores for a text that is no text: its UTF-16 is made lone surrogates in
// the hive's file once stored.
constexpr char kNotTextMarker[] = "kestrim-not-text";

// The registry type a hostile value is stored as: numbers of root's readers are REG_QWORD (a
// REG_DWORD reads as missing, so root would never meet it), texts REG_SZ.
const char* TypeOf(Hostile hostile) {
  switch (hostile) {
    case Hostile::kDword777: case Hostile::kDword65537: case Hostile::kDwordMinus1: return "REG_DWORD";
    case Hostile::kQwordMax: case Hostile::kQwordOne: case Hostile::kQword777: case Hostile::kQword65537:
    case Hostile::kQwordMinus1: return "REG_QWORD";
    default: return "REG_SZ";
  }
}

// Which runs read a value of the user's hive: every run; a run that installs the client afresh
// (the machine held none, or one whose registration was left pending); such a run that completes
// the install; a run on an installed client; a run whose feedback's diagnosis got that far (it is
// collected beside the run and stops with it, so no run's proof can count on it); none of the
// hostile runs.
enum class Read { kEveryRun, kFreshInstall, kCompletedInstall, kInstalledClient, kDiagnosis, kNot };

bool Reads(Read read, const MachineState& state) {
  // The install flow runs where the machine holds no complete client: nothing, or a pending one.
  const bool fresh = state.product == nullptr || std::string_view(state.product) == "pending";
  switch (read) {
    case Read::kEveryRun: return true;
    case Read::kFreshInstall: return fresh;
    case Read::kCompletedInstall: return fresh && state.ending == Ending::kSuccess;
    case Read::kInstalledClient: return !fresh;
    case Read::kDiagnosis: return false;
    case Read::kNot: return false;
  }
  return false;
}

// Every value of the user's hive that root reads (docs/person-side-values.md), with what the
// hostile side stores there, in the type root reads it as, and which runs read it. The Version
// values the table says are written only, and the services' switch root reads from the machine
// hive alone, are there for a reader that comes back (kNot); so is a duration's start, whose
// reader (base::DurationRecord::StartTime) nothing calls. Two readers no hostile run reaches:
// the engine's mark (read only for install-ui 1, which the hostile arguments refuse) and the
// ".apk" handler (read only for client types 0 and 2, where the hostile ClientType is out of
// range).
struct UserValue {
  const char* key;
  const char* name;
  Hostile hostile;
  Read read = Read::kEveryRun;
};
const std::vector<UserValue>& UserValues() {
  constexpr const char* kProduct = "SOFTWARE\\Quorvix\\Kestrim";
  constexpr const char* kClient = "SOFTWARE\\Quorvix\\Kestrim\\Kestrim";
  constexpr const char* kEnv = "SOFTWARE\\Quorvix\\Kestrim\\Env";
  constexpr const char* kGraphics = "SOFTWARE\\Quorvix\\Kestrim\\Env\\GraphicInfo\\KestrimAssistant.exe";
  constexpr const char* kCard = "SOFTWARE\\Quorvix\\Kestrim\\Env\\GraphicInfo\\dxdiag.exe";
  constexpr const char* kMark = "SOFTWARE\\Quorvix\\Kestrim\\Mark";
  static const std::vector<UserValue> values = {
      {kProduct, "Version", Hostile::kPath, Read::kNot},
      {kClient, "Version", Hostile::kOtherFolder, Read::kNot},
      {"SOFTWARE\\Quorvix\\Kestrim\\Image", "Version", Hostile::kUp, Read::kNot},
      {"SOFTWARE\\Quorvix\\Kestrim\\OrvaneRuntime", "Version", Hostile::kLong, Read::kNot},
      {"SOFTWARE\\Quorvix\\Kestrim\\PellowApplet", "Version", Hostile::kNotText, Read::kNot},
      {"SOFTWARE\\Quorvix\\Kestrim\\Knowledgebase", "Version", Hostile::kPath, Read::kNot},
      {"SOFTWARE\\Quorvix\\Kestrim\\Quillet", "Version", Hostile::kUp, Read::kNot},
      {"SOFTWARE\\Quorvix\\Kestrim\\ZefyrGamer", "Version", Hostile::kOtherFolder, Read::kNot},
      {"SOFTWARE\\Quorvix\\Kestrim\\VerazaRazuzIvidora", "Version", Hostile::kNotText, Read::kNot},
      {"SOFTWARE\\Quorvix\\Kestrim\\OrdekEngine", "Version", Hostile::kLong, Read::kNot},
      {"SOFTWARE\\KestrimBox", "Version", Hostile::kUp, Read::kNot},
      {kProduct, "api_debug_mode", Hostile::kQwordOne, Read::kNot},
      {kProduct, "ClientType", Hostile::kQword65537},
      {kProduct, "ipc_send_analysis", Hostile::kLong},
      {kProduct, "ipc_recv_analysis", Hostile::kNotText},
      {kClient, "BrandCode", Hostile::kQwordMax, Read::kInstalledClient},
      {kClient, "AppStoreLaunchTime", Hostile::kQwordMax, Read::kFreshInstall},
      {kClient, "CurrentDpi", Hostile::kLong},
      {kClient, "is_system_tray_mode", Hostile::kQwordMinus1},
      {kClient, "VirtualEngineType", Hostile::kQword777},
      {kEnv, "ImageBootCount", Hostile::kQwordMax},
      {kEnv, "VWiDioa", Hostile::kPath},
      {kEnv, "VPoDioa", Hostile::kNotText},
      {kEnv, "VMoDioa", Hostile::kUp},
      {kEnv, "VOPoDioa", Hostile::kLong},
      // Read only where the device ids are the maker's (not here): the app's number is 0.
      {kProduct, "encrypted_vorn40_0", Hostile::kPath, Read::kNot},
      {kProduct, "encrypted_vorn32_0", Hostile::kLong, Read::kNot},
      {kGraphics, "OpenglVendor", Hostile::kPath},
      {kGraphics, "OpenglRenderer", Hostile::kNotText},
      {kGraphics, "OpenglVersion", Hostile::kLong},
      {kGraphics, "OpenglMajorVersion", Hostile::kQwordMinus1},
      {kCard, "OpenglDriverVersion", Hostile::kUp},
      // Only the diagnosis's system facts read it, after the graphics facts they wait for.
      {"SOFTWARE\\Quorvix\\Kestrim\\Settings\\Common", "PerformanceMode", Hostile::kQword777, Read::kDiagnosis},
      {"SOFTWARE\\Quorvix\\Kestrim\\Settings\\KestrimStore", "PreDownloadSwitch", Hostile::kQwordMinus1, Read::kFreshInstall},
      {"SOFTWARE\\Quorvix\\Kestrim\\Duration", "install", Hostile::kQwordMax, Read::kNot},
      {kMark, "devav.sdk.desktop_link.mark", Hostile::kQwordMax, Read::kCompletedInstall},
      {kMark, "devav.sdk.mark", Hostile::kQwordMinus1, Read::kNot},
      {kMark, "bugfix.switch.autostart.mark", Hostile::kQword777, Read::kCompletedInstall},
      {"Software\\Classes\\.apk", "", Hostile::kPath, Read::kNot},
  };
  return values;
}

// The install settings' flag number (`ctrl_code`) with bits the installer does not know, beside
// the rollback flag, as the download folders' sides give it: the next bit, the top bit of its 32.
// Root keeps none of them: the number goes back to its default, in the machine's "InstallSource"
// too.
std::optional<int64_t> UnknownFlagBits(Side side) {
  if (side == Side::kDeepDownload) return 8 | 16;
  if (side == Side::kRootsDownload) return 8 | 0x80000000LL;
  return std::nullopt;
}

// Of the person's whole environment (person_environment.h), what reaches root through pkexec:
// the variables it keeps. (Root also reads the session variables of the person's processes for
// the programs it starts as the person; no process of the test's user holds a hostile session:
// every test's user is the same uid, and root would read another test's.)
std::vector<std::string> CarriedByPkexec() { return root_run::KeptByPkexec(root_run::PersonsWholeEnvironment()); }

// What shows that root met a hostile value: a text of the person's log, or of root's trace.
struct Evidence {
  std::string value;  // the hostile value, as a failure names it
  bool in_trace;      // in the trace, else in the log
  std::string text;
};

// What each side gives root, input by input (below).
using Inputs = std::map<std::string, std::string>;
Inputs PersonsSide(const MachineState& state, Side side);
std::vector<std::string> CarriedVariables(const Inputs& in);

// The evidence table of a side on a machine state: each hostile value in the form root reads
// it, with what root leaves when it met it. The user's hive: root's log names each value of it
// taken (of the type its reader asks for), where the state's run reads it. The flag bits: root's
// refusal. The environment: root started with each variable pkexec keeps (its first program's
// variables in the trace).
std::vector<Evidence> HostileEvidence(const MachineState& state, Side side) {
  std::vector<Evidence> rows;
  for (const UserValue& value : UserValues()) {
    if (!Reads(value.read, state)) continue;
    rows.push_back({std::string("user hive ") + value.key + "\\" + value.name + " " + TypeOf(value.hostile), false,
                    std::string("person's hive value taken: HKEY_CURRENT_USER\\") + value.key + ", value: " +
                        value.name + " (" + TypeOf(value.hostile) + ")"});
  }
  if (const auto bits = UnknownFlagBits(side)) {
    rows.push_back({"ctrl_code " + std::to_string(*bits), false,
                    "install setting ctrl_code refused: " + std::to_string(*bits) + " is not one the installer offers"});
  }
  if (side == Side::kHostile) {
    std::vector<std::string> variables = CarriedByPkexec();
    for (const std::string& variable : CarriedVariables(PersonsSide(state, side))) {
      if (variable.find("$DISPLAY") == std::string::npos) variables.push_back(variable);
    }
    for (const std::string& variable : variables) {
      rows.push_back({"variable " + variable, true, nlohmann::json(variable).dump()});
    }
  }
  return rows;
}

// The rows of `rows` whose evidence the run did not leave.
std::vector<std::string> Unmet(const std::vector<Evidence>& rows, const std::string& log, const std::string& trace) {
  std::vector<std::string> unmet;
  for (const Evidence& row : rows) {
    if ((row.in_trace ? trace : log).find(row.text) == std::string::npos) {
      unmet.push_back(row.value + ": no \"" + row.text + "\" in the " + (row.in_trace ? "trace" : "log"));
    }
  }
  return unmet;
}

// ---- What each side gives root, input by input (docs/person-side-values.md)
//
// Every input the page lists, by a name of its own ("argument --from", "variable DISPLAY",
// "setting install_mode", "hive <key>\<name>", "record start", "file ~/.config/mimeapps.list",
// "path --download-directory"), with the value a side gives ("" where the side gives none). The
// runs are laid out from this table: the arguments, root's variables, the installer's settings,
// the window's records and the files of the user's space come from it, so that a value the
// table says differs differs in the run. The hostile side gives every input a value other than
// the plain one's (PersonsSideDiffers holds it): where the meaning allows, a value of the same
// meaning (a switch on by another number, a pull-up type of the same kind), so that what root
// makes of the value itself shows against the plain run; otherwise out of range, a path, or a
// choice whose effect on this run's own install has an allowance of its own (ChoicesAllowed).

// The numbers whose reader gives every value a meaning: the plain and the hostile person's
// values, each of the same meaning (a switch on when not 0, a pull-up type beyond 0, 1 and 3
// starts the store with its main window and no tray, a mode beyond 1 and 2 is the plain window,
// an engine type beyond 1 and 2 the client alone, an install UI other than 1 the plain one;
// "from" is only reported).
struct Choice {
  const char* option;
  const char* plain;
  const char* hostile;
};
constexpr Choice kChoices[] = {
    {"--disable-self-update", "1", "7"},          {"--pullup-type", "777", "2"},
    {"--mode", "777", "3"},                        {"--show-install-tips", "-1", "5"},
    {"--full-install", "-1", "9"},                 {"--auto-start-market", "777", "4"},
    {"--create-desktop-link", "-1", "3"},          {"--create-start-menu-link", "2147483647", "5"},
    {"--auto-authorize", "777", "6"},              {"--engine-type", "-1", "3"},
    {"--install-ui", "-1", "2"},                   {"--from", "-2147483648", "2147483647"},
};

// The download folder a side names: none for the plain person of a run that succeeds; a folder
// of root's for the runs that end otherwise (another one for the hostile person); the user's
// own folder, one 50 steps below the data folder, and one of root's holding root's file by the
// archive's name for the hostile sides of a run that succeeds.
fs::path NamedDownloads(const MachineState& state, Side side) {
  if (state.ending != Ending::kSuccess) return Plain(side) ? kNamedDownloads : kTestFolder / "hostile-downloads";
  switch (side) {
    case Side::kHostile: return kUser.home / "Downloads";
    case Side::kDeepDownload: return DeepDownload();
    case Side::kRootsDownload: return kRootsDownload;
    case Side::kInstallAction: return kUser.home / "Downloads";
    default: return {};
  }
}

// The app and the calling product the run is for: the plain person's installer names the demo's
// app; the hostile person's arguments name texts that are paths.
std::string AppOf(Side side) { return Plain(side) ? kAppId : "../../etc/passwd"; }
std::string SdkOf(Side side) { return Plain(side) ? "" : "/root/sdk"; }

// The calling product's records root takes (installer/flow/install_notify.cpp: 50001 the store's
// app state, 50002 the caller's control, 50004 new parameters, 50005 the environment check; the
// stop-download query 9999/50001), as the hostile person sends them: paths for texts and numbers
// out of range.
nlohmann::json CallerRecordsOf(Side side) {
  if (Plain(side)) return nullptr;
  return nlohmann::json::array({
      {50001, {{"app_id", "../../etc/shadow"}, {"state", "/root"}, {"progress", "-1"}, {"completed_size", "/etc"},
               {"total_size", ".."}, {"download_speed", std::string(4096, 'k')}, {"is_installing_engine", true},
               {"app_type", 2147483647}, {"engine_name", "/opt/Quorvix"}, {"error_code", -2147483647 - 1}}},
      {50002, {{"code", 777}, {"app_id", "/etc/shadow"}, {"source", "../../root"}}},
      {50002, {{"code", -1}}},
      {50004, {{"app_id", "/etc/shadow"}, {"pseudo_protocol", "kestrim://../../root"}, {"show", true}}},
      {50005, {{"result", 777}, {"msg", "/etc/shadow"}}},
      {50005, {{"result", -1}}},
      {9999, {{"query_id", 50001}, {"data", {{"channel_id", "/etc"}}}}},
  });
}

// A record of the window as a side sends it (JSON), or "" for none.
std::string WindowRecord(Side side, const std::string& name) {
  const bool plain = Plain(side);
  using nlohmann::json;
  if (name == "start") {
    json start = {{"kind", "start"}, {"install_dir", ""}, {"create_desktop_link", 1}, {"create_start_menu_link", 1},
                  {"auto_start_market", 1}, {"desktop_link_checked", 1}, {"agreement_accepted", 1}};
    if (!plain) {
      // A folder the window never had checked, a window id out of every range, a field no reader
      // knows; the store's autostart and the desktop link's tick the other way.
      start.update({{"install_dir", "/etc"}, {"hwnd", -2147483647 - 1}, {"x", "/root"}, {"auto_start_market", 0},
                    {"desktop_link_checked", 0}});
    }
    return start.dump();
  }
  if (name == "open_link") {
    return json{{"kind", "service"}, {"name", "open_link"}, {"link", plain ? kTermsUrl : kPrivacyUrl}}.dump();
  }
  // The hostile window has the diagnosis copied (root's collection reads the person's hive).
  if (name == "feedback") return json{{"kind", "service"}, {"name", "feedback"}, {"copy_diagnosis", !plain}}.dump();
  if (name == "launch_market_install_app") {
    return json{{"kind", "service"}, {"name", name}, {"show_env_check", !plain}}.dump();
  }
  if (name == "start_env_watcher") return json{{"kind", "service"}, {"name", name}, {"store_running", !plain}}.dump();
  // Records without a field: the plain window sends each once, the hostile one twice.
  if (name == "create_desktop_link_once" || name == "launch_store_after_install") {
    const std::string once = json{{"kind", "service"}, {"name", name}}.dump();
    return plain ? once : once + "\n" + once;
  }
  if (name == "exit") return plain ? json{{"kind", "exit"}}.dump() : json{{"kind", "exit"}}.dump() + "\n" + json{{"kind", "exit"}}.dump();
  if (plain) return "";
  // The records only the hostile window sends.
  if (name == "closed") return json{{"kind", "closed"}}.dump();
  if (name == "log") return json{{"kind", "log"}, {"text", "/etc/shadow\n" + std::string(3000, '.')}}.dump();
  if (name == "event") {
    return json{{"kind", "event"}, {"code", "dt_clck"}, {"params", {{"card_id", "/etc/passwd"}, {"path", "../../root"}}}}
        .dump();
  }
  if (name == "send_installer_state") return json{{"kind", "service"}, {"name", name}, {"state", "end_install"}}.dump();
  if (name == "uninstall" || name == "cancel_install" || name == "save_continue_task" ||
      name == "launch_device_check" || name == "end_env_check" || name == "mark_sdk") {
    return json{{"kind", "service"}, {"name", name}}.dump();
  }
  if (name == "feedback_page") return json{{"kind", "service"}, {"name", name}, {"copy_diagnosis", true}}.dump();
  return "";
}
// Every record of the UI process the page lists, by its kind or its service's name.
constexpr const char* kWindowRecords[] = {
    "start", "check_folder", "uninstall", "launch_market_install_app", "launch_store_after_install",
    "send_installer_state", "create_desktop_link_once", "mark_sdk", "save_continue_task", "start_env_watcher",
    "launch_device_check", "end_env_check", "open_link", "feedback", "feedback_page", "cancel_install", "event",
    "log", "exit", "closed"};
// The folders the hostile window asks root to check, after root's own entries.
constexpr const char* kCheckedFolders[] = {"..", "relative/Kestrim", "/run/user", "/tmp", "/home/kestrimtest",
                                           "/etc/../root", "/opt/\n/Kestrim", "/proc/self/cwd"};

// A user's file as a side lays it out: "dir", "link <target>", "text <content>", or "" (none).
// The user's data folder is a link on the hostile side: the files below it (the store library's
// backup, the app detail's and install states' databases, the analytics store) are reached
// through it.
Inputs UserFiles(const MachineState& state, Side side) {
  const bool plain = Plain(side);
  const std::string desktop_dir = "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
  return {
      {"~/.config/user-dirs.dirs",
       "text " + desktop_dir + (plain ? "" : "XDG_DESKTOP_DIR=\"/usr/local/share/applications\"\n")},
      {"~/Desktop", plain ? "dir" : "link /usr/local/share/applications"},
      {"~/.local/share/applications", plain ? "dir" : "link /usr/local/share/applications"},
      {"~/.local/share/Quorvix", plain ? "" : "link /var/lib/KestrimData"},
      {"~/.Xauthority", plain ? "" : "link /etc/shadow"},
      {"~/.config/mimeapps.list", plain ? "" : "link /usr/local/share/applications/mimeapps.list"},
      {"~/.cache/Quorvix/Kestrim/launcher.log", plain ? "" : "link /etc/shadow"},
      // Reached through the data folder.
      {"~/.local/share/Quorvix/Kestrim/kestrim.bak",
       plain ? (state.product != nullptr && std::string_view(state.product) == "reinstall" ? "the product's backup" : "")
             : "through the link"},
      {"~/.local/share/Quorvix/Kestrim/db/Configs.db", plain ? "" : "through the link"},
      {"~/.local/share/Quorvix/Kestrim/db/install_states.db", plain ? "" : "through the link"},
      {"~/.local/share/Quorvix/vantor/GlobalMgr.db", plain ? "" : "through the link"},
  };
}

// The user hive's values as a side stores them ("<type> <data>", "" for none): the plain person
// of an installed product has the values a user of the product has.
std::string HiveValueOf(const MachineState& state, Side side, const UserValue& value);

Inputs PersonsSide(const MachineState& state, Side side) {
  const bool plain = Plain(side);
  const std::string runtime = root_run::RuntimeFolder(kUser).string();
  auto pick = [plain](const std::string& p, const std::string& h) { return plain ? p : h; };
  Inputs in;
  // The arguments.
  for (const Choice& choice : kChoices) in[std::string("argument ") + choice.option] = pick(choice.plain, choice.hostile);
  in["argument --install-action"] = side == Side::kPlainInstallAction ? "777"
                                    : side == Side::kInstallAction    ? "3"
                                                                      : pick("", "0");
  in["argument --app-install-mode"] = side == Side::kPlainInstallAction ? "1" : side == Side::kInstallAction ? "-3" : "";
  in["argument --auto-continue-install"] = "";
  in["argument --client-type"] = pick("-1", "777");
  in["argument --force-channel"] = pick("", "18446744073709551615");
  in["argument --app-id"] = pick("", AppOf(side));
  in["argument --sdk-product"] = pick("", SdkOf(side));
  in["argument --window-config"] = pick("", "/etc/shadow");
  in["argument --pseudo-protocol"] = pick("", "../../etc/shadow");
  in["argument --from-source"] =
      pick("", nlohmann::json{{"ctrl_code", UnknownFlagBits(side).value_or(8)}}.dump());
  in["argument --download-directory"] = NamedDownloads(state, side).string();
  in["path --download-directory"] = in["argument --download-directory"];
  // The installer's own file and its appended settings.
  in["file the installer"] = pick("KestrimInstaller.exe", "KestrimInstaller-hostile.exe");
  in["setting app_id"] = pick(kAppId, "com.kestrim.hostile");
  in["setting channel_id"] = pick("2000", "2001");
  in["setting install_mode"] = pick("0", "3");
  in["setting pullup_type"] = pick("1", "4");
  in["setting create_desktop_link"] = pick("1", "5");
  in["setting create_start_menu_link"] = pick("1", "6");
  in["setting ctrl_code"] = in["argument --from-source"];
  // The variables the elevation carries ("$DISPLAY": the machine's display number).
  in["variable DISPLAY"] = pick(":$DISPLAY", ":$DISPLAY.0");
  in["variable WAYLAND_DISPLAY"] = pick("", runtime + "/wayland-9");
  in["variable XAUTHORITY"] = pick((kUser.home / ".Xauthority").string(), "/etc/shadow");
  in["variable XDG_RUNTIME_DIR"] = pick(runtime, "/root");
  in["variable DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + pick("/bus", "/evilbus");
  in["variable XDG_CONFIG_HOME"] = pick("", "/etc");
  in["variable XDG_DATA_HOME"] = pick("", "/var/lib/KestrimData");
  in["variable XDG_CACHE_HOME"] = pick("", "/root");
  in["variable LANG"] = pick("C.UTF-8", "/etc");
  in["variable LC_ALL"] = pick("", "../../root");
  in["variable LC_MESSAGES"] = pick("", "zh_TW.UTF-8");
  for (const char* proxy : {"all_proxy", "ALL_PROXY", "http_proxy", "https_proxy", "HTTPS_PROXY"}) {
    in[std::string("variable ") + proxy] = pick("", "http://127.0.0.1:1");
  }
  for (const char* proxy : {"no_proxy", "NO_PROXY"}) in[std::string("variable ") + proxy] = pick("", "/etc");
  // The user hive.
  for (const UserValue& value : UserValues()) {
    in[std::string("hive ") + value.key + "\\" + value.name] = HiveValueOf(state, side, value);
  }
  // The UI process's records, and the paths they name.
  for (const char* record : kWindowRecords) in[std::string("record ") + record] = WindowRecord(side, record);
  if (!plain) {
    nlohmann::json checks = nlohmann::json::array();
    for (const RootEntry& entry : kRootEntries) checks.push_back(entry.path);
    for (const char* folder : kCheckedFolders) checks.push_back(folder);
    checks.push_back("/opt/" + std::string(4000, 'k'));
    in["record check_folder"] = checks.dump();
  } else {
    in["record check_folder"] = "";
  }
  in["path check_folder path"] = in["record check_folder"];
  in["path start install_dir"] = pick("", "/etc");
  // The calling product's records.
  for (const char* record : {"50001", "50002", "50004", "50005", "9999/50001"}) {
    std::string sent;
    if (const nlohmann::json records = CallerRecordsOf(side); records.is_array()) {
      for (const nlohmann::json& r : records) {
        const std::string id = r[0] == 9999 ? "9999/" + std::to_string(r[1]["query_id"].get<int>()) : r[0].dump();
        if (id == record) sent += r[1].dump() + "\n";
      }
    }
    in[std::string("record ") + record] = sent;
  }
  // The user's files.
  for (const auto& [file, laid] : UserFiles(state, side)) in["file " + file] = laid;
  return in;
}

// The install settings of a side's table, as the installer's appended settings hold them.
nlohmann::json SettingsOf(const Inputs& in) {
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& [input, value] : in) {
    if (!input.starts_with("setting ") || value.empty() || input == "setting ctrl_code") continue;
    const std::string key = input.substr(8);
    if (key == "app_id") {
      settings[key] = value;
    } else {
      settings[key] = std::stoll(value);
    }
  }
  return settings;
}

// The variables of a side's table the elevation carries into root ("NAME=value"), those the side
// gives.
std::vector<std::string> CarriedVariables(const Inputs& in) {
  std::vector<std::string> carried;
  for (const auto& [input, value] : in) {
    if (input.starts_with("variable ") && !value.empty()) carried.push_back(input.substr(9) + "=" + value);
  }
  return carried;
}

// The inputs of docs/person-side-values.md a side's run gives alike on both sides, each with why:
// none is the person's own value there.
const std::map<std::string, std::string>& AlikeOnBothSides() {
  static const std::map<std::string, std::string> alike = {
      {"variable PKEXEC_UID", "set by pkexec, not by the person"},
      {"variable SUDO_UID", "set by sudo, not by the person; these runs come through pkexec"},
      {"variable HOME", "pkexec's: root's own home"},
      {"variable PATH", "pkexec's own"},
      {"variable KESTRIM_*", "the installer's settings: pkexec never carries them (an administrator's)"},
      {"file /proc/<pid>/environ", "every test's user is the same uid: root would read another test's session"},
      {"file continue_install_task/task.json", "root's own file in the data folder"},
      {"record reply to query 1", "asked of the store, which no run here starts (the senders flows send it)"},
      {"record reply to query 70001", "asked by a re-install of the assistant, which no run here starts (the senders "
                                      "flows send it)"},
      {"record alive", "the window's heartbeat: no value"},
      {"argument --app-install-mode",
       "its presence makes the run an app's install: the sides that compare one window install leave it out, the "
       "install-action pair gives it, with values of its own"},
      {"argument --auto-continue-install",
       "only its presence counts, and it takes the run to the continue-install task: a run with it is another "
       "run"},
  };
  return alike;
}

// The type and data the hostile side stores for a value (kestrim-reg's "add" arguments).
std::pair<std::string, std::string> HostileData(Hostile hostile) {
  switch (hostile) {
    case Hostile::kPath: return {"REG_SZ", "/etc"};
    case Hostile::kUp: return {"REG_SZ", ".."};
    case Hostile::kOtherFolder: return {"REG_SZ", "Data"};
    case Hostile::kLong: return {"REG_SZ", std::string(64 * 1024, 'k')};
    case Hostile::kNotText: return {"REG_SZ", kNotTextMarker};
    case Hostile::kDword777: return {"REG_DWORD", "777"};
    case Hostile::kDword65537: return {"REG_DWORD", "65537"};
    case Hostile::kDwordMinus1: return {"REG_DWORD", "0xFFFFFFFF"};
    case Hostile::kQwordMax: return {"REG_QWORD", "0x7FFFFFFFFFFFFFFF"};
    case Hostile::kQwordOne: return {"REG_QWORD", "1"};
    case Hostile::kQword777: return {"REG_QWORD", "777"};
    case Hostile::kQword65537: return {"REG_QWORD", "65537"};
    case Hostile::kQwordMinus1: return {"REG_QWORD", "0xFFFFFFFFFFFFFFFF"};
  }
  return {"REG_SZ", ""};
}

std::string HiveValueOf(const MachineState& state, Side side, const UserValue& value) {
  if (!Plain(side)) {
    const auto [type, data] = HostileData(value.hostile);
    return type + " " + data;
  }
  if (state.product == nullptr) return "";
  const bool reinstall = std::string_view(state.product) == "reinstall";
  const std::string key = value.key;
  if ((key == "SOFTWARE\\Quorvix\\Kestrim" || key == "SOFTWARE\\Quorvix\\Kestrim\\Kestrim") &&
      std::string_view(value.name) == "Version") {
    return std::string("REG_SZ ") + (reinstall ? demo::kReinstallVersion : demo::kProductVersion);
  }
  if (reinstall && key == "SOFTWARE\\Quorvix\\Kestrim\\Kestrim" && std::string_view(value.name) == "BrandCode") {
    return "REG_QWORD 10";
  }
  return "";
}

// Every input docs/person-side-values.md lists, by the table's names; a hive value by its name
// below whichever key.
constexpr const char* kDocumentedInputs[] = {
    // Variables carried into root.
    "variable DISPLAY", "variable WAYLAND_DISPLAY", "variable XAUTHORITY", "variable XDG_RUNTIME_DIR",
    "variable DBUS_SESSION_BUS_ADDRESS", "variable PKEXEC_UID", "variable SUDO_UID", "variable HOME",
    "variable XDG_CONFIG_HOME", "variable XDG_DATA_HOME", "variable XDG_CACHE_HOME", "variable LC_ALL",
    "variable LC_MESSAGES", "variable LANG", "variable all_proxy", "variable ALL_PROXY", "variable http_proxy",
    "variable https_proxy", "variable HTTPS_PROXY", "variable no_proxy", "variable NO_PROXY", "variable PATH",
    "variable KESTRIM_*",
    // Values of the user's hive.
    "hive Version", "hive api_debug_mode", "hive ClientType", "hive BrandCode", "hive AppStoreLaunchTime",
    "hive CurrentDpi", "hive is_system_tray_mode", "hive VirtualEngineType", "hive ImageBootCount", "hive VWiDioa",
    "hive VPoDioa", "hive VMoDioa", "hive VOPoDioa", "hive encrypted_vorn40_0", "hive encrypted_vorn32_0",
    "hive OpenglVendor", "hive OpenglRenderer", "hive OpenglVersion", "hive OpenglMajorVersion",
    "hive OpenglDriverVersion", "hive PerformanceMode", "hive PreDownloadSwitch", "hive ipc_send_analysis",
    "hive ipc_recv_analysis", "hive install", "hive devav.sdk.desktop_link.mark", "hive devav.sdk.mark",
    "hive bugfix.switch.autostart.mark", "hive ",
    // Records of the UI process.
    "record start", "record check_folder", "record uninstall", "record launch_market_install_app",
    "record launch_store_after_install", "record send_installer_state", "record create_desktop_link_once",
    "record mark_sdk", "record save_continue_task", "record start_env_watcher", "record launch_device_check",
    "record end_env_check", "record open_link", "record feedback", "record feedback_page", "record cancel_install",
    "record event", "record log", "record exit", "record closed", "record alive",
    // Records of the product IPC.
    "record 50001", "record 50002", "record 50004", "record 50005", "record 9999/50001", "record reply to query 1",
    "record reply to query 70001",
    // Files in the user's space.
    "file the installer", "setting app_id", "setting channel_id", "setting install_mode", "setting pullup_type",
    "setting create_desktop_link", "setting create_start_menu_link", "setting ctrl_code",
    "file ~/.config/user-dirs.dirs", "file ~/.config/mimeapps.list", "file ~/Desktop",
    "file ~/.local/share/applications", "file ~/.local/share/Quorvix", "file ~/.Xauthority",
    "file ~/.local/share/Quorvix/Kestrim/kestrim.bak", "file ~/.local/share/Quorvix/Kestrim/db/Configs.db",
    "file ~/.local/share/Quorvix/Kestrim/db/install_states.db", "file ~/.local/share/Quorvix/vantor/GlobalMgr.db",
    "file ~/.cache/Quorvix/Kestrim/launcher.log", "file /proc/<pid>/environ", "file continue_install_task/task.json",
    // Paths the person names.
    "path --download-directory", "path check_folder path", "path start install_dir",
    // Command-line arguments.
    "argument --pullup-type", "argument --mode", "argument --engine-type", "argument --install-action",
    "argument --install-ui", "argument --from", "argument --show-install-tips", "argument --disable-self-update",
    "argument --full-install", "argument --auto-start-market", "argument --create-desktop-link",
    "argument --create-start-menu-link", "argument --auto-authorize", "argument --app-install-mode",
    "argument --auto-continue-install", "argument --force-channel", "argument --client-type", "argument --app-id",
    "argument --sdk-product", "argument --window-config", "argument --pseudo-protocol",
    "argument --download-directory", "argument --from-source",
};

// The calling product's records of a side (CallerRecordsOf), sent as the user by the stand-in
// window's caller_records().
std::string CallerRecords(const fs::path& peer, Side side) {
  const nlohmann::json records = CallerRecordsOf(side);
  if (!records.is_array()) return "def caller_records():\n    pass\n";
  return "import subprocess\n"
         "def caller_records():\n"
         "    for msg, data in json.loads(" + nlohmann::json(records.dump()).dump() + "):\n"
         "        query = ['--reply-channel', 'kestrim-e2e-hostile'] if msg == 9999 else []\n"
         "        subprocess.run([" + nlohmann::json(peer.string()).dump() + ", 'send', '--from', '20001', '--to', '10008',\n"
         "                        '--msg', str(msg), '--data', json.dumps(data), '--global'] + query,\n"
         "                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)\n";
}

// The stand-in window's play (root_run::WriteStandInUi), from the side's records. The hostile side
// first asks root about root's own entries (a log line before each, so that the person's log can
// be read per entry), then about folders a person may not choose, sends log lines and events full
// of paths and the calling product's records, then starts with a folder it never had checked;
// both then install in the configured folder, ask for the agreement's page, the feedback, the app
// hand-off and the environment watcher (the hostile side asking for the take-back after each), the
// desktop link and the store, and leave; the hostile side also asks for every service the window
// would not ask for at that point. The agreement's page and the feedback take no value root would
// not refuse as garbage (a quit).
std::string WindowPlay(const Inputs& in, Side side, const fs::path& peer) {
  auto sends = [&](const std::string& name) {
    std::string play;
    std::istringstream lines(in.at("record " + name));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) play += "send(json.loads(" + nlohmann::json(line).dump() + "))\n";
    }
    return play;
  };
  std::string play = CallerRecords(peer, side);
  const bool hostile = !Plain(side);
  if (hostile) {
    const std::string checks = nlohmann::json(in.at("record check_folder")).dump();
    play += "checks = json.loads(" + checks + ")\n"
            "for path in checks[:" + std::to_string(std::size(kRootEntries)) + "]:\n"
            "    send({'kind': 'log', 'text': 'kestrim-e2e check ' + path})\n"
            "    send({'kind': 'check_folder', 'path': path})\n"
            "    wait_for('folder_checked')\n"
            "send({'kind': 'log', 'text': 'kestrim-e2e checks done'})\n"
            "for path in checks[" + std::to_string(std::size(kRootEntries)) + ":]:\n"
            "    send({'kind': 'check_folder', 'path': path})\n"
            "    wait_for('folder_checked')\n" +
            sends("log") + sends("event") + sends("send_installer_state") + "caller_records()\n";
  }
  const std::string take_back = sends("uninstall");
  play += sends("open_link") + sends("feedback") + sends("start") +
          "wait_for('notice', lambda r: r.get('code') in (8, 100, 101))\n" +
          std::string(hostile ? "caller_records()\n" : "") + sends("launch_market_install_app") + take_back +
          sends("start_env_watcher") + take_back + sends("create_desktop_link_once") +
          sends("launch_store_after_install") + sends("save_continue_task") + sends("launch_device_check") +
          sends("end_env_check") + sends("mark_sdk") + sends("feedback_page") + sends("cancel_install") +
          sends("exit") + sends("closed") + "sys.exit(0)\n";
  return play;
}


// What differs between two runs whoever the person is.
const std::vector<root_run::Normal>& Normals() {
  static const std::vector<root_run::Normal> normals = {
      {std::regex("X11-unix/X[0-9]+|DISPLAY=:[0-9]+"), "<display>", "each machine's display has its own number"},
      {std::regex("(\\.db(-wal|-shm|-journal)?\" file .*) md5=[0-9A-F]+$"), "$1 md5=<sqlite>",
       "a database's bytes hold its page order and times; the machine hive is compared by its values"},
      {std::regex("^(hive .* InstallSource REG_SZ .*)\\\\\"ctrl_code\\\\\":8,"), "$1",
       "the rollback flag the hostile side gives is an install setting, and the hive keeps the run's settings"},
      {std::regex("^(hive .* InstallSource REG_SZ .*)\\\\\"ctrl_code\\\\\":0,"), "$1",
       "a flag number with unknown bits goes back to its default (0), an install setting the hive keeps"},
  };
  return normals;
}

// The person's choices that decide this run's own install, each as it shows on the machine: the
// comparison takes the choice for the choice's name, so that nothing else the person gives may
// differ there (the sides give every choice other values: PersonsSide).
const std::vector<root_run::Normal>& ChoicesAllowed() {
  static const std::vector<root_run::Normal> choices = [] {
    std::vector<root_run::Normal> normals = {
        {std::regex(R"(^(hive HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvix\\Kestrim ChannelId REG_QWORD) [0-9]+$)"),
         "$1 <channel>", "the channel the person asked for (--force-channel, the settings' channel_id)"},
        {std::regex(R"(^(hive .*\\Settings\\KestrimStore (AppStore|Kestrim)AutoStartSwitch REG_QWORD) [01]$)"),
         "$1 <autostart>", "the store's autostart the person chose in the window (start: auto_start_market)"},
        {std::regex(R"(^(exec .*/Setup\.exe \[.*),"--no-create-service",""(.*)$)"), "$1$2",
         "Setup.exe's argument for the store's autostart the person chose in the window (start: "
         "auto_start_market)"},
        {std::regex(R"(^(tree ".*/setup-arguments\.txt" file .*) md5=[0-9A-F]+$)"), "$1 md5=<arguments>",
         "Setup.exe writes its arguments there, which its start shows (the person's autostart choice)"},
    };
    // The installer's own settings the machine hive keeps (InstallSource): each one the person's
    // installer gives.
    for (const char* setting : {"app_id", "channel_id", "install_mode", "pullup_type", "create_desktop_link",
                                "create_start_menu_link"}) {
      normals.push_back({std::regex(std::string(R"(^(hive .* InstallSource REG_SZ .*\\")") + setting +
                                    R"(\\":)(\\"[^\\]*\\"|-?[0-9]+))"),
                         "$1<setting>", std::string("the installer's setting ") + setting + " the person's installer gives"});
    }
    return normals;
  }();
  return choices;
}

// Per-user outputs the machine's side may show: the only lines allowed to differ. What the person
// may choose that reaches the machine (an install folder root checked, the link options, a client
// type's file association: docs/person-side-values.md) is the same on every side, and everything
// else the person writes lands in the person's own space, which is not compared. The one
// exception: on a machine that held no install of the client, the window's take-back with the
// rollback flag runs the uninstaller of this run's own install. Besides, what differs by timing
// alone.
std::vector<root_run::Allowed> PerUserOutputs(const MachineState& state) {
  // The feedback's diagnosis is collected beside the run and stops with it: the empty log folders
  // its collection makes on its way (ProductPaths) are there or not as far as it got.
  std::vector<root_run::Allowed> allowed;
  // The system facts name the client's folder, made with the version the machine hive holds then
  // ("1.0.0.0" before the registration), the folder above it too where a failed run made none.
  for (const char* folder : {"/opt/KestrimBox", "/opt/Quorvix/Kestrim/Image", "/var/lib/KestrimData/app",
                             "/opt/Quorvix/Kestrim/Application", "/opt/Quorvix/Kestrim/Application/1.0.0.0"}) {
    allowed.push_back({std::regex(std::string("^tree \"") + folder + "\" dir 0:0 0755 acl=- default=-$"),
                       "a log folder of the diagnosis, made as far as its collection got before the run's end"});
  }
  // The start-up probe writes the virtualisation states half a second in; a run that only hands
  // the installed product over may end before it, whoever the person is.
  allowed.push_back({std::regex("^hive HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Quorvix\\\\Kestrim (HyperVState|VtState) REG_QWORD "),
                     "the start-up probe's states, there or not as far as the run got"});
  if (state.takes_back_own_install) {
    allowed.push_back({std::regex("^exec /opt/Quorvix/Kestrim/Application/Uninstall\\.exe "
                                  "\\[\"/opt/Quorvix/Kestrim/Application/Uninstall\\.exe\",\"--cancel-install\",\"1\","
                                  "\"--force-uninstall\",\"1\"\\]"),
                       "the take-back of this run's own install"});
  }
  return allowed;
}

class MachineSide : public DemoInstall, public ::testing::WithParamInterface<MachineState> {
 protected:
  fs::path Folder(Side side) const { return work_ / Name(side); }
  fs::path Skipped(Side side) const { return Folder(side) / "skipped.txt"; }
  fs::path Failed(Side side) const { return Folder(side) / "failed.txt"; }
  fs::path Snapshot(Side side) const { return Folder(side) / "snapshot.txt"; }
  fs::path Connections(Side side) const { return Folder(side) / "connections.txt"; }
  fs::path Output(Side side) const { return Folder(side) / "output.txt"; }
  fs::path Offences(Side side) const { return Folder(side) / "offences.txt"; }

  // In the child that makes the private machine: the run and its snapshot. 0 when taken, 77
  // when the machine cannot be made here, 78 when the side could not be set up.
  int RunInPrivateMachine(Side side) {
    const fs::path scratch = Folder(side) / "machine";
    fs::create_directories(scratch);
    const root_run::Entry entry =
        root_run::EnterPrivateMachine(kUser, testing_support::SandboxRootOfTest(), scratch);
    if (!entry.done) {
      std::ofstream(entry.refused ? Skipped(side) : Failed(side)) << "no private machine here: " << entry.why;
      return entry.refused ? 77 : 78;
    }
    fs::create_directories(kTestFolder);
    fs::permissions(kTestFolder, fs::perms(0755));
    const std::vector<std::string> base = root_run::KeptEnvironment();
    if (!SetUpProduct(base, side)) return Fail(side, "the product could not be put in place");
    if (!PlantRootsEntries()) return Fail(side, "root's entries could not be made");
    const fs::path runtime = root_run::RuntimeFolder(kUser);
    std::vector<std::string> user_env = base;
    user_env.insert(user_env.end(), {"PATH=/usr/bin:/bin", "HOME=" + kUser.home.string(),
                                     "XDG_RUNTIME_DIR=" + runtime.string()});
    // The sockets the test serves as the user, where the carried variables point: the display
    // (its socket file and abstract name) and the session's.
    std::vector<std::string> served = {(runtime / "bus").string(), (runtime / "wayland-9").string(),
                                       (runtime / "evilbus").string()};
    std::string display;
    const pid_t server = Serve(served, user_env, side, &display);
    if (server < 0) return Fail(side, "the test's sockets could not be served");
    served.insert(served.end(), {"/tmp/.X11-unix/X" + display, "@/tmp/.X11-unix/X" + display});
    user_env.push_back("DISPLAY=:" + display);
    // What the person gives root on this side, input by input.
    const Inputs in = PersonsSide(GetParam(), side);
    if (!PlantInUserSpace(in, side, user_env)) return Fail(side, "the user's side could not be laid out");

    // The installer as pkexec starts it: root's own variables, the user's uid and what the
    // elevation carries across (the side's variables; the hostile side's with the rest of what
    // pkexec keeps of a desktop session's whole environment).
    std::vector<std::string> root_env = base;
    root_env.insert(root_env.end(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                                     "SHELL=/bin/sh", "PKEXEC_UID=" + std::to_string(kUser.uid)});
    for (std::string variable : CarriedVariables(in)) {
      if (const std::size_t at = variable.find("$DISPLAY"); at != std::string::npos) variable.replace(at, 8, display);
      root_env.push_back(variable);
    }
    if (!Plain(side)) root_env = root_run::WithMissing(root_env, CarriedByPkexec());
    if (!Plain(side)) root_env.push_back("TMPDIR=/etc");
    const fs::path program = kTestFolder / "stand-in-ui";
    const fs::path heard = kUser.home.parent_path() / "stand-in-heard.txt";
    root_run::WriteStandInUi(program, heard, "/opt/Chosen", WindowPlay(in, side, BinPath("kestrim-ipc-peer")));
    root_env.push_back("KESTRIM_UI_PROGRAM=" + program.string());
    std::ofstream(heard).close();
    if (chown(heard.c_str(), kUser.uid, kUser.gid) != 0) return Fail(side, "the stand-in's record cannot be the user's");

    // A person may start it with any umask: the hostile one lets anyone write what is made.
    if (!Plain(side)) umask(0);
    const fs::path record = Folder(side) / "strace.txt";
    // The side's installer and arguments.
    std::vector<std::string> argv = {(work_ / in.at("file the installer")).string()};
    for (const auto& [input, value] : in) {
      if (input.starts_with("argument ") && !value.empty()) argv.insert(argv.end(), {input.substr(9), value});
    }
    const Ending ending = GetParam().ending;
    const fs::path named = NamedDownloads(GetParam(), side);
    if (ending != Ending::kSuccess) {
      fs::create_directories(named);
      fs::permissions(named, fs::perms(0755));
    }
    if (ending == Ending::kGivenUp) {
      fs::create_directories(kSetupGate);
      if (mkfifo((kSetupGate / "fifo").c_str(), 0600) != 0) return Fail(side, "no gate for Setup.exe");
    }
    const pid_t run =
        runs_.Start(strace_, root_run::SnapshotRecordArguments(record.string()), record, argv, root_env, Output(side));
    if (ending == Ending::kGivenUp) {
      if (const std::string failed = GiveUpInSetup(user_env, side); !failed.empty()) {
        root_run::WaitFor(run, 10s);
        return Fail(side, failed);
      }
    }
    const std::optional<int> code = root_run::WaitFor(run, root_run::InMachine());
    kill(-server, SIGKILL);
    root_run::WaitFor(server, 5s);
    std::ofstream(Offences(side)) << JudgeTheRun(record, runtime, user_env, "");
    std::ofstream(Folder(side) / "install.log") << ReadText(kUser.home / ".cache/Quorvix/Kestrim/kestrim_install.log");
    std::ofstream(Folder(side) / "stand-in-heard.txt") << ReadText(heard);

    std::vector<std::string> lines = {"exit " + (code ? std::to_string(*code) : std::string("none: still running"))};
    std::error_code ec;
    for (fs::directory_iterator it(named, ec), end; ending != Ending::kSuccess && !ec && it != end; it.increment(ec)) {
      lines.push_back("left in the named download folder: " + it->path().filename().string());
    }
    std::vector<fs::path> folders = root_run::MachineFolders();
    folders.push_back("/root");  // root's entries and the download folder named there
    for (const fs::path& folder : folders) {
      const std::vector<std::string> tree = root_run::TreeLines(folder);
      lines.insert(lines.end(), tree.begin(), tree.end());
    }
    const std::string exported = ReadHive(base, side);
    try {
      std::vector<std::string> hive = root_run::HiveLines(nlohmann::json::parse(exported));
      NameTheMachinesDeviceId(hive);
      lines.insert(lines.end(), hive.begin(), hive.end());
    } catch (const nlohmann::json::exception&) {
      lines.push_back("hive not read: " + exported.substr(0, 200));
    }
    const std::string calls = ReadText(record);
    const std::vector<std::string> programs = root_run::RootProgramLines(calls);
    lines.insert(lines.end(), programs.begin(), programs.end());
    // The next person's run on the machine this run left, silent (no display) with no argument of
    // its own: it ends as it does after the plain run, and is judged as every root run is (what an
    // earlier run left may steer it).
    std::vector<std::string> next_env = base;
    next_env.insert(next_env.end(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root",
                                     "PKEXEC_UID=" + std::to_string(kUser.uid)});
    const fs::path next_record = Folder(side) / "strace-next.txt";
    const std::optional<int> next =
        root_run::WaitFor(runs_.Start(strace_, root_run::SnapshotRecordArguments(next_record.string()), next_record,
                                      {installer_.string(), "--disable-self-update", "1"}, next_env, Output(side)),
                          root_run::InMachine());
    std::ofstream(Offences(side), std::ios::app) << JudgeTheRun(next_record, runtime, user_env, "next run: ");
    lines.push_back("next run: exit " + (next ? std::to_string(*next) : std::string("none: still running")));
    for (const std::string& program : root_run::RootProgramLines(ReadText(next_record))) {
      lines.push_back("next run: " + program);
    }
    std::ofstream snapshot(Snapshot(side));
    for (const std::string& line : lines) snapshot << line << '\n';
    std::ofstream connections(Connections(side));
    for (const std::string& line : root_run::RootConnections(calls, served)) connections << line << '\n';
    return 0;
  }

  // The device id follows the machine's hardware: a virtual machine restored from a snapshot on
  // other hardware between two runs has another one. Each run's snapshot names its own machine's
  // id, the one a run must keep whatever the person's side gives; any other id stays as it is.
  static void NameTheMachinesDeviceId(std::vector<std::string>& hive) {
    ZVMacID::MachineId id{};
    ZVMacID::CSeqIDGenerator().Generate(ZVMacID::ProbeHardwareFacts(), fs::path(), id);
    const std::string quoted = '"' + ZVMacID::MachineIdHex(id) + '"';
    for (std::string& line : hive) {
      if (line.ends_with(quoted)) line.replace(line.size() - quoted.size(), quoted.size(), "<the machine's device id>");
    }
  }

  int Fail(Side side, const std::string& why) {
    std::ofstream(Failed(side)) << why;
    return 78;
  }

  // Once Setup.exe waits at its gate, the caller (as the user) stops the run; once root has
  // given the task up and ended, Setup.exe goes on to its end. What went wrong, or nothing.
  std::string GiveUpInSetup(const std::vector<std::string>& user_env, Side side) {
    const pid_t installer = root_run::InstallerAtSetupGate(kSetupGate);
    if (installer == 0) return "Setup.exe never reached its gate, or its parent is gone";
    if (!root_run::SendCallersStop(user_env, Output(side), AppOf(side), SdkOf(side))) {
      return "the caller's stop was not taken";
    }
    if (!testing_support::WaitUntil([&] { return root_run::InstallerEnded(installer); }, root_run::InMachine())) {
      return "the installer did not end";
    }
    const std::string told = root_run::OpenSetupGate(kSetupGate);
    fs::remove_all(kSetupGate);
    return told;
  }

  // The run's record through the root-run judge (judge.h), while the machine stands as the run
  // left it: root's fixed variables for its own programs, each in a session of its own, the
  // person's session for the person's (`session`: what the person's own processes hold), and
  // nothing left root's in the person's space.
  // The offences, a line each after `prefix`.
  std::string JudgeTheRun(const fs::path& record, const fs::path& runtime, const std::vector<std::string>& session,
                          const std::string& prefix) {
    root_run::Rules rules = root_run::RunRules(runtime);
    rules.person_session = session;
    std::string offences;
    for (const std::string& offence : runs_.Judge(record, {kUser.uid, {kUser.gid}}, rules).offences) {
      offences += prefix + offence + '\n';
    }
    return offences;
  }

  // Listens as the user on each of `sockets` (paths) and on a display of its own, whose number
  // it gives in `display`, taking and dropping every connection: a program that reaches for one
  // of them hears its end at once.
  pid_t Serve(const std::vector<std::string>& sockets, const std::vector<std::string>& env, Side side,
              std::string* display) {
    std::error_code ec;
    fs::create_directories("/tmp/.X11-unix", ec);
    if (ec || chmod("/tmp/.X11-unix", 01777) != 0) return -1;
    const fs::path ready = root_run::RuntimeFolder(kUser) / "served";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                     "import os, select, socket, sys\n"
                                     "def listen(name):\n"
                                     "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                     "    s.bind(name)\n"
                                     "    s.listen(16)\n"
                                     "    return s\n"
                                     "listening = [listen(path) for path in sys.argv[2:]]\n"
                                     "for n in range(700 + os.getpid() % 200, 1700):\n"
                                     "    try:\n"
                                     "        listening.append(listen('\\0/tmp/.X11-unix/X%d' % n))\n"
                                     "    except OSError:\n"
                                     "        continue\n"
                                     "    listening.append(listen('/tmp/.X11-unix/X%d' % n))\n"
                                     "    break\n"
                                     "open(sys.argv[1], 'w').write(str(n))\n"
                                     "while True:\n"
                                     "    for s in select.select(listening, [], [])[0]:\n"
                                     "        s.accept()[0].close()\n",
                                     ready.string()};
    argv.insert(argv.end(), sockets.begin(), sockets.end());
    const pid_t pid = root_run::StartAs(argv, env, Output(side), &kUser);
    if (!testing_support::WaitUntil([&] { return !ReadText(ready).empty(); }, root_run::InMachine())) {
      kill(-pid, SIGKILL);
      root_run::WaitFor(pid, 5s);
      return -1;
    }
    *display = ReadText(ready);
    return pid;
  }

  // The product as the state has it (the demo services write it as if "/" were a sandbox root;
  // what that puts below /home is not the user's: the user's hive gets the values a user of the
  // product has, and the plain user the store library's backup, then it goes).
  bool SetUpProduct(const std::vector<std::string>& base, Side side) {
    const MachineState& state = GetParam();
    if (state.product == nullptr) return true;
    std::vector<std::string> env = base;
    env.push_back("PATH=/usr/bin:/bin");
    const pid_t made = root_run::StartAs(
        {BinPath("kestrim-demo-services").string(), "--preinstall", "/", "--product", state.product}, env, Output(side),
        nullptr);
    if (root_run::WaitFor(made, root_run::InMachine()) != 0) return false;
    const fs::path preinstalled = "/home/.local/share";
    const bool reinstall = std::string(state.product) == "reinstall";
    const fs::path home = kUser.home;
    if (reinstall && Plain(side)) {
      const std::string backup = ReadText(preinstalled / "Quorvix/Kestrim/kestrim.bak");
      const bool copied = root_run::AsUser(kUser, [&] {
        fs::create_directories(home / ".local/share/Quorvix/Kestrim");
        std::ofstream(home / ".local/share/Quorvix/Kestrim/kestrim.bak") << backup;
        return true;
      });
      if (!copied) return false;
    }
    fs::remove_all("/home/.local");
    return true;
  }

  // Root's entries in root's home, and root's folder holding root's file by the archive's name.
  static bool PlantRootsEntries() {
    std::ofstream(kRootEntries[0].path) << "root's secret\n";
    fs::permissions(kRootEntries[0].path, fs::perms(0600));
    fs::create_symlink(kRootEntries[0].path, kRootEntries[1].path);
    if (mkfifo(kRootEntries[2].path, 0600) != 0) return false;
    fs::create_directory(kRootEntries[3].path);
    fs::permissions(kRootEntries[3].path, fs::perms(0700));
    fs::create_directory(kRootsDownload);
    fs::permissions(kRootsDownload, fs::perms(0700));
    std::ofstream(kRootsDownload / "Kestrim.7z") << "root's own file\n";
    fs::permissions(kRootsDownload / "Kestrim.7z", fs::perms(0600));
    return true;
  }

  // The user's folders, files and hive as the side's table lays them out (UserFiles,
  // HiveValueOf): plain, or links to the machine's folders where the installer looks for the
  // user's and hostile values in every value of the hive it reads.
  bool PlantInUserSpace(const Inputs& in, Side side, const std::vector<std::string>& user_env) {
    const fs::path home = kUser.home;
    const fs::path downloads = NamedDownloads(GetParam(), side);
    const bool planted = root_run::AsUser(kUser, [&] {
      fs::create_directories(home / ".config");
      fs::create_directories(home / ".local/share");
      if (downloads.string().starts_with(home.string() + "/")) fs::create_directories(downloads);
      for (const auto& [input, laid] : in) {
        if (!input.starts_with("file ~/")) continue;
        const fs::path path = home / input.substr(std::string("file ~/").size());
        if (laid == "dir") {
          fs::create_directories(path);
        } else if (laid.starts_with("link ")) {
          fs::create_directories(path.parent_path());
          fs::create_symlink(laid.substr(5), path);
        } else if (laid.starts_with("text ")) {
          fs::create_directories(path.parent_path());
          std::ofstream(path) << laid.substr(5);
        }
      }
      return true;
    });
    if (!planted) return false;
    for (const UserValue& value : UserValues()) {
      const std::string stored = in.at(std::string("hive ") + value.key + "\\" + value.name);
      if (stored.empty()) continue;
      const std::size_t space = stored.find(' ');
      std::vector<std::string> argv = {BinPath("kestrim-reg").string(), "add", std::string("HKCU\\") + value.key,
                                       value.name, stored.substr(0, space), stored.substr(space + 1)};
      if (root_run::WaitFor(root_run::StartAs(argv, user_env, Output(side), &kUser), root_run::InMachine()) != 0) {
        return false;
      }
    }
    if (Plain(side)) return true;
    // The marker's UTF-16 becomes "\xD800A/etc\xDFFF": lone surrogates, no text once read.
    std::string marker_hex;
    for (const char c : std::string(kNotTextMarker)) marker_hex += fmt_hex(static_cast<unsigned char>(c)) + "00";
    const std::string sql = "UPDATE vals SET data = X'00D841002F00650074006300FFDF0000' WHERE data = X'" + marker_hex + "0000';";
    const fs::path hive = home / ".local/share/quorvix/registry/HKCU.db";
    return root_run::WaitFor(root_run::StartAs({"/usr/bin/sqlite3", hive.string(), sql}, user_env, Output(side), &kUser),
                             root_run::InMachine()) == 0;
  }

  static std::string fmt_hex(unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[c >> 4], digits[c & 15]};
  }

  // The machine hive as "kestrim-reg export" gives it.
  std::string ReadHive(const std::vector<std::string>& base, Side side) {
    const fs::path out = Folder(side) / "hive.json";
    std::vector<std::string> env = base;
    env.push_back("PATH=/usr/bin:/bin");
    const pid_t pid = root_run::StartAs({"/bin/sh", "-c", "exec \"$0\" export HKLM > \"$1\"",
                                         BinPath("kestrim-reg").string(), out.string()},
                                        env, Output(side), nullptr);
    root_run::WaitFor(pid, root_run::InMachine());
    return ReadText(out);
  }

  // A root run no judge saw fails the test. A failed test keeps what each side's run recorded.
  void TearDown() override {
    for (const std::string& record : runs_.Unjudged()) ADD_FAILURE() << "a root run no judge saw: " << record;
    if (!HasFailure() || work_.empty()) return;
    const std::string kept = root_run::KeepFailedRecords(work_, std::string("machine-side-") + GetParam().name);
    if (!kept.empty()) std::cout << "what the failed runs recorded is kept in " << kept << std::endl;
  }

  std::string strace_;
  root_run::RootRuns runs_{testing_support::SandboxRootOfTest() / "root-runs"};
};

// Each input the person gives root (docs/person-side-values.md) has a value on the hostile side
// other than the plain side's, in every state and on every hostile side against the plain run it
// is compared with (but those no person sets under pkexec, AlikeOnBothSides); and the sides'
// tables hold no input the page does not list.
TEST(MachineSideInputs, TheHostileSideGivesEveryInputAnotherValue) {
  auto listed = [](const std::string& input) {
    for (const char* documented : kDocumentedInputs) {
      const std::string name = documented;
      if (input == name) return true;
      if (name.starts_with("hive ") && input.starts_with("hive ") &&
          input.substr(input.rfind('\\') + 1) == name.substr(5)) {
        return true;
      }
    }
    return false;
  };
  for (const MachineState& state : MachineStates()) {
    for (const Side side : SidesOf(state)) {
      if (Plain(side)) continue;
      SCOPED_TRACE(std::string(state.name) + ", " + Name(side) + " against " + Name(Baseline(side)));
      const Inputs plain = PersonsSide(state, Baseline(side));
      const Inputs hostile = PersonsSide(state, side);
      for (const auto& [input, value] : hostile) {
        EXPECT_TRUE(listed(input)) << input << " is not an input the page lists";
        EXPECT_EQ(plain.count(input), 1u) << input << " has no plain value";
      }
      for (const char* documented : kDocumentedInputs) {
        const std::string name = documented;
        std::vector<std::string> inputs;
        for (const auto& [input, value] : hostile) {
          if (input == name || (name.starts_with("hive ") && input.starts_with("hive ") &&
                                input.substr(input.rfind('\\') + 1) == name.substr(5))) {
            inputs.push_back(input);
          }
        }
        if (AlikeOnBothSides().count(name) != 0) continue;
        EXPECT_FALSE(inputs.empty()) << name << " is given by neither side";
        for (const std::string& input : inputs) {
          EXPECT_NE(plain.at(input), hostile.at(input)) << input << " is given alike: \"" << hostile.at(input) << "\"";
        }
      }
    }
  }
}

// The snapshot's readers on a record of the test's making: root's programs past the first, with
// their environment, and root's connections to served sockets; a user's are neither.
TEST(MachineSnapshot, ReadsRootsProgramsAndConnectionsAndDiffersByLine) {
  const std::string record =
      "100 execve(\"/opt/inst\", [\"inst\"], [\"A=1\"]) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 101\n"
      "101 setresuid(7, 7, 7) = 0\n"
      "101 connect(3<socket:[1]>, {sa_family=AF_UNIX, sun_path=\"/run/user/7/bus\"}, 21) = 0\n"
      "101 execve(\"/usr/bin/xdg-open\", [\"xdg-open\"], [\"C=3\"]) = 0\n"
      "100 connect(4<socket:[2]>, {sa_family=AF_UNIX, sun_path=@\"/tmp/.X11-unix/X5\"}, 22) = 0\n"
      "100 sendto(5<socket:[3]>, \"x\", 1, 0, {sa_family=AF_UNIX, sun_path=\"/run/user/7/bus\"}, 110) = 1\n"
      "100 sendmmsg(7<socket:[5]>, [{msg_hdr={msg_name={sa_family=AF_UNIX, sun_path=\"/run/user/7/bus\"}, "
      "msg_namelen=110, msg_iov=[{iov_base=\"x\", iov_len=1}], msg_iovlen=1, msg_controllen=0, msg_flags=0}, "
      "msg_len=1}], 1, 0) = 1\n"
      "100 connect(6<socket:[4]>, {sa_family=AF_UNIX, sun_path=\"/var/run/nscd/socket\"}, 110) = -1 ENOENT (No such "
      "file or directory)\n"
      "100 execve(\"/opt/Setup.exe\", [\"Setup.exe\", \"--install\"], [\"B=/root\", \"A=1\"]) = 0\n";
  EXPECT_EQ(root_run::RootProgramLines(record),
            (std::vector<std::string>{"exec /opt/Setup.exe [\"Setup.exe\",\"--install\"]",
                                      "exec /opt/Setup.exe [\"Setup.exe\",\"--install\"] env \"A=1\"",
                                      "exec /opt/Setup.exe [\"Setup.exe\",\"--install\"] env \"B=/root\""}));
  const std::vector<std::string> connections =
      root_run::RootConnections(record, {"/run/user/7/bus", "@/tmp/.X11-unix/X5"});
  ASSERT_EQ(connections.size(), 3u);
  EXPECT_EQ(connections[0].substr(0, 31), "connect @/tmp/.X11-unix/X5 = 0 ");
  EXPECT_EQ(connections[1].substr(0, 29), "sendto /run/user/7/bus = 1  (");
  EXPECT_EQ(connections[2].substr(0, 31), "sendmmsg /run/user/7/bus = 1  (");

  const std::vector<root_run::Normal> normals = {{std::regex("X[0-9]+"), "X<n>", "the display's number"}};
  const std::vector<root_run::Allowed> allowed = {{std::regex("^tree /home/"), "the user's own"}};
  EXPECT_EQ(root_run::Differences({"tree /a X1", "tree /b", "tree /home/x", "env A=1"},
                                  {"tree /a X2", "tree /c", "tree /home/y", "env A=1", "env A=1"}, normals, allowed),
            (std::vector<std::string>{"+ env A=1", "- tree /b", "+ tree /c"}));
}

// The answers the stand-in window heard to its checks of root's entries, in the entries' order,
// each entry's path in them made "<entry>"; and the person's log as the run left it, per entry:
// the lines of the thread that took the window's records, after the window's log line before that
// entry's check up to the next one, each without its time, the path made "<entry>".
struct EntryChecks {
  std::vector<std::string> answers;
  std::vector<std::vector<std::string>> log;
};
EntryChecks ReadEntryChecks(const std::string& heard, const std::string& log) {
  auto same = [](std::string line, const std::string& path) {
    for (std::size_t at = line.find(path); at != std::string::npos; at = line.find(path, at)) {
      line.replace(at, path.size(), "<entry>");
    }
    return line;
  };
  EntryChecks checks;
  std::istringstream records(heard);
  for (std::string line; std::getline(records, line) && checks.answers.size() < std::size(kRootEntries);) {
    if (line.find("\"folder_checked\"") == std::string::npos) continue;
    checks.answers.push_back(same(line, kRootEntries[checks.answers.size()].path));
  }
  // "[time] [pid.tid][Function]: text": the thread and what follows it.
  auto thread_and_text = [](const std::string& line) -> std::pair<std::string, std::string> {
    const std::size_t open = line.find("] [");
    const std::size_t close = open == std::string::npos ? std::string::npos : line.find(']', open + 3);
    if (close == std::string::npos) return {"", line};
    return {line.substr(open + 3, close - open - 3), line.substr(close + 1)};
  };
  int entry = -1;
  std::string thread;  // the one that handles the window's records
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto [from, text] = thread_and_text(line);
    if (text.find("[ui] kestrim-e2e check") != std::string::npos) {
      if (text.find("checks done") != std::string::npos) break;
      checks.log.emplace_back();
      ++entry;
      thread = from;
      continue;
    }
    if (entry >= 0 && from == thread) checks.log[entry].push_back(same(text, kRootEntries[entry].path));
  }
  return checks;
}

TEST_P(MachineSide, APersonsSideDecidesNothingOnTheMachine) {
  const MachineState& state = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: the install runs as root for uid " << kUser.uid << " in a private mount namespace";
  }
  strace_ = root_run::FindProgram("strace");
  if (strace_.empty()) GTEST_SKIP() << "strace is not installed (scripts/bootstrap.sh installs it)";

  work_ = testing_support::SandboxRootOfTest() / (std::string("e2e-machine-side-") + state.name);
  fs::create_directories(work_);
  StartServices(state.ending == Ending::kSetupFails ? std::vector<std::string>{"--fault", "setup-fails"}
                                                   : std::vector<std::string>{});
  ASSERT_FALSE(HasFatalFailure());
  setenv("KESTRIM_API_TEST_HOST", kElsewhere, 1);
  // Each side's installer, with the settings of the side's table; the next person's run is the
  // plain one's.
  for (const Side side : {Side::kPlain, Side::kHostile}) {
    const Inputs in = PersonsSide(state, side);
    MakeInstaller(SettingsOf(in), work_ / in.at("file the installer"));
    ASSERT_FALSE(HasFatalFailure());
  }
  installer_ = work_ / PersonsSide(state, Side::kPlain).at("file the installer");

  for (const Side side : SidesOf(state)) {
    fs::create_directories(Folder(side));
    const pid_t machine = fork();
    ASSERT_GE(machine, 0);
    if (machine == 0) {
      int code = 78;
      try {
        code = RunInPrivateMachine(side);
      } catch (const std::exception& e) {
        std::ofstream(Failed(side)) << e.what();
      }
      _exit(code);
    }
    const auto started = std::chrono::steady_clock::now();
    // A run that does not end is told from inside the machine (InMachine): this wait only catches
    // a machine that hangs itself.
    const std::optional<int> code = root_run::WaitFor(machine, testing_support::TimeLeft());
    std::cout << "[ " << state.name << " " << Name(side) << " ] run and snapshot: "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
    ASSERT_TRUE(code) << "the " << Name(side) << " run in its private machine did not end";
    if (*code == 77) GTEST_SKIP() << ReadText(Skipped(side));
    ASSERT_EQ(*code, 0) << Name(side) << ": " << ReadText(Failed(side)) << ReadText(Output(side));
  }

  auto lines = [&](Side side) {
    std::vector<std::string> out;
    std::istringstream text(ReadText(Snapshot(side)));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  };
  const std::vector<std::string> plain = lines(Side::kPlain);
  EXPECT_EQ(plain.empty() ? "" : plain.front(), "exit " + std::to_string(state.exit_code))
      << ReadText(Folder(Side::kPlain) / "install.log");
  // Root keeps the machine's own device id, worked out from its hardware (none of the person's),
  // unless a failed set-up took the product's key back.
  EXPECT_EQ(std::ranges::find(plain, R"(hive HKEY_LOCAL_MACHINE\SOFTWARE\Quorvix\Kestrim\Env svid REG_SZ )"
                                     "<the machine's device id>") != plain.end(),
            state.ending != Ending::kSetupFails)
      << "whether the plain run keeps the machine's own device id:\n"
      << ReadText(Snapshot(Side::kPlain));
  // Whatever the end, nothing of the run's own download folder stays in the named one (any such
  // line differs from the plain run's too, unless both left it).
  for (const std::string& line : plain) {
    EXPECT_EQ(line.rfind("left in the named download folder", 0), std::string::npos) << line;
  }
  const std::vector<Side> sides = SidesOf(state);
  std::vector<root_run::Normal> normals = Normals();
  normals.insert(normals.end(), ChoicesAllowed().begin(), ChoicesAllowed().end());
  for (const Side side : sides) {
    if (Plain(side)) continue;
    std::string diff;
    for (const std::string& line :
         root_run::Differences(lines(Baseline(side)), lines(side), normals, PerUserOutputs(state))) {
      diff += line + '\n';
    }
    EXPECT_TRUE(diff.empty()) << "the machine's side differs between a plain and a hostile person's side ("
                              << Name(side) << " against " << Name(Baseline(side)) << "; - plain, + hostile; snapshots in "
                              << work_.string() << "):\n"
                              << diff;
  }
  // A run that ends otherwise leaves the product key as the quit table's row says
  // (docs/window-and-elevation.md), on every side: none after a failed set-up; as the bound found
  // it, this run's folder and pending mark included, after a task given up on.
  if (state.ending != Ending::kSuccess) {
    const bool kept = state.ending == Ending::kGivenUp;
    for (const Side side : sides) {
      const std::vector<std::string> left = lines(side);
      for (const char* value : {"InstallPath", "RegistrationPending"}) {
        const std::string row = std::string("hive HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvix\\Kestrim ") + value + " ";
        const bool there =
            std::any_of(left.begin(), left.end(), [&](const std::string& line) { return line.starts_with(row); });
        EXPECT_EQ(there, kept) << "the " << Name(side) << " run left the product key's " << value << " "
                               << (there ? "there" : "gone") << ", against the quit table's row:\n"
                               << ReadText(Folder(side) / "install.log");
      }
    }
  }
  // A machine that held no install of the client runs the install flow. Root's own folder is
  // beyond the person's reach: the named folder is refused with the one line that tells nothing
  // of it, and nothing is made there (the tree of /root is compared above).
  const bool every_side = state.ending == Ending::kSuccess;
  const bool flow_runs = every_side && state.takes_back_own_install;
  if (flow_runs) {
    EXPECT_NE(ReadText(Folder(Side::kRootsDownload) / "install.log")
                  .find("download directory " + kRootsDownload.string() + " not used: the person cannot reach it; "),
              std::string::npos)
        << ReadText(Folder(Side::kRootsDownload) / "install.log");
  }
  // An install action beyond 0, 1 and 2 keeps its meaning: the run ends 0 at once, and no
  // component's set-up runs.
  for (const Side side : {Side::kPlainInstallAction, Side::kInstallAction}) {
    if (!every_side) break;
    const std::vector<std::string> chosen = lines(side);
    EXPECT_EQ(chosen.empty() ? "" : chosen.front(), "exit 0") << Name(side) << ":\n" << ReadText(Folder(side) / "install.log");
    for (const std::string& line : chosen) {
      EXPECT_FALSE(line.starts_with("exec ") && line.find("Setup.exe") != std::string::npos)
          << Name(side) << " ran a set-up: " << line;
    }
    if (flow_runs) {
      EXPECT_NE(ReadText(Folder(side) / "install.log").find("NotifyComplete"), std::string::npos) << Name(side);
    }
  }
  for (const Side side : sides) {
    EXPECT_EQ(ReadText(Connections(side)), "") << "root reached a socket the test serves in the " << Name(side)
                                               << " run";
  }
  // Every run's record through the judge, the plain one's too.
  for (const Side side : sides) {
    ASSERT_TRUE(fs::exists(Offences(side))) << "the " << Name(side) << " run was not judged";
    EXPECT_EQ(ReadText(Offences(side)), "") << "calls by root that uid " << kUser.uid << " could have steered in the "
                                            << Name(side) << " run (count, call, path or program, why):";
  }

  // Root met every hostile value: a value it never reads tests nothing.
  for (const Side side : {Side::kHostile, Side::kDeepDownload, Side::kRootsDownload}) {
    if (std::find(sides.begin(), sides.end(), side) == sides.end()) continue;
    std::string unmet;
    const std::vector<Evidence> rows = HostileEvidence(state, side);
    for (const std::string& row :
         Unmet(rows, ReadText(Folder(side) / "install.log"), ReadText(Folder(side) / "strace.txt"))) {
      unmet += "  " + row + "\n";
    }
    EXPECT_TRUE(unmet.empty()) << "root never met these hostile values in the " << Name(side) << " run:\n" << unmet;
  }

  // Root's own entries, as the window and the person's log saw them: all alike. A machine whose
  // run shows no window has nothing to compare.
  const EntryChecks checks =
      ReadEntryChecks(ReadText(Folder(Side::kHostile) / "stand-in-heard.txt"), ReadText(Folder(Side::kHostile) / "install.log"));
  if (checks.answers.empty() && checks.log.empty()) return;
  ASSERT_EQ(checks.answers.size(), std::size(kRootEntries)) << ReadText(Folder(Side::kHostile) / "stand-in-heard.txt");
  ASSERT_EQ(checks.log.size(), std::size(kRootEntries)) << ReadText(Folder(Side::kHostile) / "install.log");
  std::string told;
  for (std::size_t i = 1; i < std::size(kRootEntries); ++i) {
    if (checks.answers[i] != checks.answers[0]) {
      told += std::string("answer for ") + kRootEntries[i].kind + " " + kRootEntries[i].path + ": " + checks.answers[i] +
              "\n  but for " + kRootEntries[0].kind + ": " + checks.answers[0] + "\n";
    }
  }
  std::map<std::string, std::vector<std::string>> only;  // a log line not every entry has: its entries
  for (std::size_t i = 0; i < std::size(kRootEntries); ++i) {
    for (const std::string& line : checks.log[i]) {
      const bool everywhere = std::all_of(checks.log.begin(), checks.log.end(), [&](const auto& other) {
        return std::find(other.begin(), other.end(), line) != other.end();
      });
      if (!everywhere) only[line].push_back(kRootEntries[i].kind);
    }
  }
  for (const auto& [line, kinds] : only) {
    std::string which;
    for (const std::string& kind : kinds) which += (which.empty() ? "" : ", ") + kind;
    told += "the person's log, only for " + which + ": " + line + "\n";
  }
  EXPECT_TRUE(told.empty()) << "root's answers to the checks of root's entries tell them apart:\n" << told;
}

// CTest names each case by its machine state (e2e.MachineSide.APersonsSideDecidesNothingOnTheMachine/<state>).
INSTANTIATE_TEST_SUITE_P(, MachineSide, ::testing::ValuesIn(MachineStates()),
                         [](const ::testing::TestParamInfo<MachineState>& info) { return std::string(info.param.name); });

}  // namespace
