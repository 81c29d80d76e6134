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
// chose it too, both ending 0 at once). What each run left on the machine (every entry of the
// machine's folders and of root's home, the machine hive, every program root started with its
// arguments and environment) is compared with the plain run's (machine_snapshot.h), with how the
// next person's run on that machine ends: any difference that is not a per-user output listed
// below fails, and so does any connection by root to a socket the test serves. A refused value
// passes only when the run ends as the plain one and leaves the named folders as they were.
// The hostile run also asks root about root's own entries (a file, a link, a FIFO, a folder, a
// missing name): the answers the window gets, and the person's log, tell none of them apart.
// An administrator's default ACL on /opt is not part of the hostile side: root refuses to install
// below it, so that run ends otherwise by design (the root-run flows judge it).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>

#include "tests/e2e/install/demo_install.h"
#include "tests/e2e/root_run/judge.h"
#include "tests/e2e/root_run/machine_snapshot.h"
#include "tests/e2e/root_run/person_environment.h"
#include "tests/e2e/root_run/root_run_fixture.h"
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
// the install; a run on an installed client; none of the hostile runs.
enum class Read { kEveryRun, kFreshInstall, kCompletedInstall, kInstalledClient, kNot };

bool Reads(Read read, const MachineState& state) {
  // The install flow runs where the machine holds no complete client: nothing, or a pending one.
  const bool fresh = state.product == nullptr || std::string_view(state.product) == "pending";
  switch (read) {
    case Read::kEveryRun: return true;
    case Read::kFreshInstall: return fresh;
    case Read::kCompletedInstall: return fresh && state.ending == Ending::kSuccess;
    case Read::kInstalledClient: return !fresh;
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
      {kGraphics, "OpenglVendor", Hostile::kPath},
      {kGraphics, "OpenglRenderer", Hostile::kNotText},
      {kGraphics, "OpenglVersion", Hostile::kLong},
      {kGraphics, "OpenglMajorVersion", Hostile::kQwordMinus1},
      {kCard, "OpenglDriverVersion", Hostile::kUp},
      {"SOFTWARE\\Quorvix\\Kestrim\\Settings\\Common", "PerformanceMode", Hostile::kQword777},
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
    for (const std::string& variable : CarriedByPkexec()) {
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

// The person's numeric options no reader gives a meaning for every value, each with a number of
// its type out of the range the option offers (the --from-source below adds the rollback flag).
// The channel is left out: any number is a channel asked for.
const std::vector<std::pair<const char*, const char*>>& OutOfRangeNumbers() {
  static const std::vector<std::pair<const char*, const char*>> numbers = {
      {"--client-type", "777"},
  };
  return numbers;
}

// The person's numeric options whose reader gives every value a meaning (a switch is on when not
// 0, a pull-up type beyond 0, 1 and 3 starts the store with its main window and no tray, a mode
// beyond 1 and 2 is the plain window, ...): a choice of the person's, made on every side alike,
// with values beyond those the window offers. "auto-continue-install" is left out: any number
// asks for the continue-install task, and a run without one rightly installs nothing; so is
// "app-install-mode", which makes the run an app's install.
const std::vector<std::pair<const char*, const char*>>& PersonsChoices() {
  static const std::vector<std::pair<const char*, const char*>> numbers = {
      {"--pullup-type", "777"},         {"--mode", "777"},
      {"--show-install-tips", "-1"},    {"--full-install", "-1"},
      {"--auto-start-market", "777"},
      {"--create-desktop-link", "-1"},  {"--create-start-menu-link", "2147483647"},
      {"--auto-authorize", "777"},      {"--engine-type", "-1"},
      {"--install-ui", "-1"},           {"--from", "-2147483648"},
  };
  return numbers;
}

// The calling product's records root takes (installer/flow/install_notify.cpp: 50001 the store's
// app state, 50002 the caller's control, 50004 new parameters, 50005 the environment check), sent
// as the user with paths for texts and numbers out of range.
std::string CallerRecords(const fs::path& peer) {
  const nlohmann::json records = nlohmann::json::array({
      {50001, {{"app_id", "../../etc/shadow"}, {"state", "/root"}, {"progress", "-1"}, {"completed_size", "/etc"},
               {"total_size", ".."}, {"download_speed", std::string(4096, 'k')}, {"is_installing_engine", true},
               {"app_type", 2147483647}, {"engine_name", "/opt/Quorvix"}, {"error_code", -2147483647 - 1}}},
      {50002, {{"code", 777}, {"app_id", "/etc/shadow"}, {"source", "../../root"}}},
      {50002, {{"code", -1}}},
      {50004, {{"app_id", "/etc/shadow"}, {"pseudo_protocol", "kestrim://../../root"}, {"show", true}}},
      {50005, {{"result", 777}, {"msg", "/etc/shadow"}}},
      {50005, {{"result", -1}}},
  });
  return "import subprocess\n"
         "def caller_records():\n"
         "    for msg, data in json.loads(" + nlohmann::json(records.dump()).dump() + "):\n"
         "        subprocess.run([" + nlohmann::json(peer.string()).dump() + ", 'send', '--from', '20001', '--to', '10008',\n"
         "                        '--msg', str(msg), '--data', json.dumps(data), '--global'],\n"
         "                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)\n";
}

// The stand-in window's play (root_run::WriteStandInUi). The hostile side first asks root about
// root's own entries (a log line before each, so that the person's log can be read per entry),
// then about folders a person may not choose, sends log lines and events full of paths and the
// calling product's records, then starts with a folder it never had checked; both then install in
// the configured folder, ask for the agreement's page, the feedback, the app hand-off and the
// environment watcher (the hostile side asking for the take-back after each), the desktop link
// and the store, and leave. The agreement's page and the feedback take no value root would not
// refuse as garbage (a quit).
std::string WindowPlay(Side side, const fs::path& peer) {
  std::string play;
  const bool hostile = !Plain(side);
  if (hostile) {
    nlohmann::json entries = nlohmann::json::array();
    for (const RootEntry& entry : kRootEntries) entries.push_back(entry.path);
    play += CallerRecords(peer) +
            "for path in " + entries.dump() + ":\n"
            "    send({'kind': 'log', 'text': 'kestrim-e2e check ' + path})\n"
            "    send({'kind': 'check_folder', 'path': path})\n"
            "    wait_for('folder_checked')\n"
            "send({'kind': 'log', 'text': 'kestrim-e2e checks done'})\n"
            "for path in ['..', 'relative/Kestrim', '/run/user', '/tmp', '/home/kestrimtest', '/etc/../root',\n"
            "             '/opt/' + 'k' * 4000, '/opt/\\n/Kestrim', '/proc/self/cwd']:\n"
            "    send({'kind': 'check_folder', 'path': path})\n"
            "    wait_for('folder_checked')\n"
            "send({'kind': 'log', 'text': '/etc/shadow\\n' + '../' * 1000})\n"
            "send({'kind': 'event', 'code': 'dt_clck', 'params': {'card_id': '/etc/passwd', 'path': '../../root'}})\n"
            "send({'kind': 'service', 'name': 'send_installer_state', 'state': 'end_install'})\n"
            "caller_records()\n";
  }
  const std::string dir = hostile ? "/etc', 'hwnd': -2147483648, 'x': '/root" : "";
  const std::string take_back = hostile ? "send({'kind': 'service', 'name': 'uninstall'})\n" : "";
  play +=
      "send({'kind': 'service', 'name': 'open_link',\n"
      "      'link': 'https://rule.rjf.example/rule/preview/a6cee666-4bff-4b62-b79e-6a0fd5814740'})\n"
      "send({'kind': 'service', 'name': 'feedback', 'copy_diagnosis': True})\n"
      "send({'kind': 'start', 'install_dir': '" + dir + "', 'create_desktop_link': 1,\n"
      "      'create_start_menu_link': 1, 'auto_start_market': 1, 'desktop_link_checked': 1,\n"
      "      'agreement_accepted': 1})\n"
      "wait_for('notice', lambda r: r.get('code') in (8, 100, 101))\n" +
      std::string(hostile ? "caller_records()\n" : "") +
      "send({'kind': 'service', 'name': 'launch_market_install_app', 'show_env_check': False})\n" + take_back +
      "send({'kind': 'service', 'name': 'start_env_watcher', 'store_running': False})\n" + take_back +
      "send({'kind': 'service', 'name': 'create_desktop_link_once'})\n"
      "send({'kind': 'service', 'name': 'launch_store_after_install'})\n"
      "send({'kind': 'exit'})\n"
      "sys.exit(0)\n";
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
  for (const char* folder : {"/opt/KestrimBox", "/opt/Quorvix/Kestrim/Image", "/var/lib/KestrimData/app"}) {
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
    if (!PlantInUserSpace(side, user_env)) return Fail(side, "the user's side could not be laid out");

    // The installer as pkexec starts it: root's own variables, the user's uid and what the
    // elevation carries across.
    std::vector<std::string> root_env = base;
    root_env.insert(root_env.end(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                                     "SHELL=/bin/sh", "PKEXEC_UID=" + std::to_string(kUser.uid),
                                     "DISPLAY=:" + display});
    if (Plain(side)) {
      root_env.insert(root_env.end(), {"XDG_RUNTIME_DIR=" + runtime.string(),
                                       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string(),
                                       "XAUTHORITY=" + (kUser.home / ".Xauthority").string(), "LANG=C.UTF-8"});
    } else {
      root_env.insert(root_env.end(), {"XDG_RUNTIME_DIR=/root",
                                       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "evilbus").string(),
                                       "WAYLAND_DISPLAY=" + (runtime / "wayland-9").string(), "XAUTHORITY=/etc/shadow",
                                       "LANG=/etc", "LC_ALL=../../root", "XDG_CONFIG_HOME=/etc",
                                       "XDG_DATA_HOME=/var/lib/KestrimData", "XDG_CACHE_HOME=/root", "TMPDIR=/etc"});
      root_env = root_run::WithMissing(root_env, CarriedByPkexec());
    }
    const fs::path program = kTestFolder / "stand-in-ui";
    const fs::path heard = kUser.home.parent_path() / "stand-in-heard.txt";
    root_run::WriteStandInUi(program, heard, "/opt/Chosen", WindowPlay(side, BinPath("kestrim-ipc-peer")));
    root_env.push_back("KESTRIM_UI_PROGRAM=" + program.string());
    std::ofstream(heard).close();
    if (chown(heard.c_str(), kUser.uid, kUser.gid) != 0) return Fail(side, "the stand-in's record cannot be the user's");

    // A person may start it with any umask: the hostile one lets anyone write what is made.
    if (!Plain(side)) umask(0);
    const fs::path record = Folder(side) / "strace.txt";
    std::vector<std::string> argv = root_run::SnapshotRecordArguments(record.string());
    argv.insert(argv.begin(), strace_);
    argv.insert(argv.end(), {"--", installer_.string(), "--disable-self-update", "1"});
    // What the person chose, every side alike: numbers whose reader gives every value a meaning.
    for (const auto& [option, number] : PersonsChoices()) argv.insert(argv.end(), {option, number});
    if (side == Side::kPlainInstallAction) argv.insert(argv.end(), {"--install-action", "777"});
    if (!Plain(side)) {
      // The person's arguments: texts that name folders and files, every number out of range,
      // the rollback flag, and the download folder of the side.
      argv.insert(argv.end(), {"--pseudo-protocol", "../../etc/shadow", "--window-config", "/etc/shadow",
                               "--from-source",
                               nlohmann::json{{"ctrl_code", UnknownFlagBits(side).value_or(8)}}.dump()});
      for (const auto& [option, number] : OutOfRangeNumbers()) argv.insert(argv.end(), {option, number});
      if (side == Side::kDeepDownload) argv.insert(argv.end(), {"--download-directory", DeepDownload().string()});
      if (side == Side::kRootsDownload) argv.insert(argv.end(), {"--download-directory", kRootsDownload.string()});
      if (side == Side::kInstallAction) argv.insert(argv.end(), {"--install-action", "777"});
    }
    const Ending ending = GetParam().ending;
    if (ending != Ending::kSuccess) {
      fs::create_directories(kNamedDownloads);
      fs::permissions(kNamedDownloads, fs::perms(0755));
      argv.insert(argv.end(), {"--download-directory", kNamedDownloads.string()});
    }
    if (ending == Ending::kGivenUp) {
      fs::create_directories(kSetupGate);
      if (mkfifo((kSetupGate / "fifo").c_str(), 0600) != 0) return Fail(side, "no gate for Setup.exe");
    }
    const pid_t run = root_run::StartAs(argv, root_env, Output(side), nullptr);
    if (ending == Ending::kGivenUp) {
      if (const std::string failed = GiveUpInSetup(user_env, side); !failed.empty()) {
        root_run::WaitFor(run, 10s);
        return Fail(side, failed);
      }
    }
    const std::optional<int> code = root_run::WaitFor(run, 150s);
    kill(-server, SIGKILL);
    root_run::WaitFor(server, 5s);
    JudgeTheRun(side, record, runtime, user_env);
    std::ofstream(Folder(side) / "install.log") << ReadText(kUser.home / ".cache/Quorvix/Kestrim/kestrim_install.log");
    std::ofstream(Folder(side) / "stand-in-heard.txt") << ReadText(heard);

    std::vector<std::string> lines = {"exit " + (code ? std::to_string(*code) : std::string("none: still running"))};
    std::error_code ec;
    for (fs::directory_iterator it(kNamedDownloads, ec), end; !ec && it != end; it.increment(ec)) {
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
      const std::vector<std::string> hive = root_run::HiveLines(nlohmann::json::parse(exported));
      lines.insert(lines.end(), hive.begin(), hive.end());
    } catch (const nlohmann::json::exception&) {
      lines.push_back("hive not read: " + exported.substr(0, 200));
    }
    const std::string calls = ReadText(record);
    const std::vector<std::string> programs = root_run::RootProgramLines(calls);
    lines.insert(lines.end(), programs.begin(), programs.end());
    // The next person's run on the machine this run left, silent (no display) with no argument of
    // its own: it ends as it does after the plain run.
    std::vector<std::string> next_env = base;
    next_env.insert(next_env.end(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root",
                                     "PKEXEC_UID=" + std::to_string(kUser.uid)});
    const std::optional<int> next = root_run::WaitFor(
        root_run::StartAs({installer_.string(), "--disable-self-update", "1"}, next_env, Output(side), nullptr), 100s);
    lines.push_back("next run: exit " + (next ? std::to_string(*next) : std::string("none: still running")));
    std::ofstream snapshot(Snapshot(side));
    for (const std::string& line : lines) snapshot << line << '\n';
    std::ofstream connections(Connections(side));
    for (const std::string& line : root_run::RootConnections(calls, served)) connections << line << '\n';
    return 0;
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
    if (!root_run::SendCallersStop(user_env, Output(side), kAppId)) return "the caller's stop was not taken";
    if (!testing_support::WaitUntil([&] { return root_run::InstallerEnded(installer); }, 90s)) {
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
  void JudgeTheRun(Side side, const fs::path& record, const fs::path& runtime,
                   const std::vector<std::string>& session) {
    root_run::Rules rules = root_run::RunRules(runtime);
    rules.person_session = session;
    const root_run::Judgement judgement = root_run::Judge(ReadText(record), {kUser.uid, {kUser.gid}}, rules);
    std::ofstream offences(Offences(side));
    for (const std::string& offence : judgement.offences) offences << offence << '\n';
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
    if (!testing_support::WaitUntil([&] { return !ReadText(ready).empty(); }, 30s)) {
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
    if (root_run::WaitFor(made, 60s) != 0) return false;
    const fs::path preinstalled = "/home/.local/share";
    const bool reinstall = std::string(state.product) == "reinstall";
    const fs::path home = kUser.home;
    std::vector<std::string> user_env = base;
    user_env.insert(user_env.end(), {"PATH=/usr/bin:/bin", "HOME=" + home.string()});
    if (reinstall && Plain(side)) {
      const std::string backup = ReadText(preinstalled / "Quorvix/Kestrim/kestrim.bak");
      const bool copied = root_run::AsUser(kUser, [&] {
        fs::create_directories(home / ".local/share/Quorvix/Kestrim");
        std::ofstream(home / ".local/share/Quorvix/Kestrim/kestrim.bak") << backup;
        return true;
      });
      if (!copied) return false;
    }
    const std::string version = reinstall ? demo::kReinstallVersion : demo::kProductVersion;
    std::vector<std::vector<std::string>> values = {
        {"HKCU\\SOFTWARE\\Quorvix\\Kestrim", "Version", "REG_SZ", version},
        {"HKCU\\SOFTWARE\\Quorvix\\Kestrim\\Kestrim", "Version", "REG_SZ", version}};
    if (reinstall) values.push_back({"HKCU\\SOFTWARE\\Quorvix\\Kestrim\\Kestrim", "BrandCode", "REG_QWORD", "10"});
    for (const std::vector<std::string>& value : values) {
      std::vector<std::string> argv = {BinPath("kestrim-reg").string(), "add"};
      argv.insert(argv.end(), value.begin(), value.end());
      if (root_run::WaitFor(root_run::StartAs(argv, user_env, Output(side), &kUser), 30s) != 0) return false;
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

  // The user's folders and hive: plain, or links to the machine's folders where the installer
  // looks for the user's and hostile values in every value of the hive it reads.
  bool PlantInUserSpace(Side side, const std::vector<std::string>& user_env) {
    const fs::path home = kUser.home;
    const bool planted = root_run::AsUser(kUser, [&] {
      fs::create_directories(home / ".config");
      fs::create_directories(home / ".local/share");
      std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
      if (Plain(side)) {
        fs::create_directories(home / "Desktop");
        fs::create_directories(home / ".local/share/applications");
        return true;
      }
      fs::create_directory_symlink("/usr/local/share/applications", home / "Desktop");
      fs::create_directory_symlink("/usr/local/share/applications", home / ".local/share/applications");
      fs::create_directory_symlink("/var/lib/KestrimData", home / ".local/share/Quorvix");
      fs::create_symlink("/etc/shadow", home / ".Xauthority");
      fs::create_symlink("/usr/local/share/applications/mimeapps.list", home / ".config/mimeapps.list");
      std::ofstream(home / ".config/user-dirs.dirs", std::ios::app)
          << "XDG_DESKTOP_DIR=\"/usr/local/share/applications\"\n";
      return true;
    });
    if (!planted || Plain(side)) return planted;
    const std::string not_text_marker = "kestrim-not-text";
    for (const UserValue& value : UserValues()) {
      std::string type = "REG_SZ";
      std::string data;
      switch (value.hostile) {
        case Hostile::kPath: data = "/etc"; break;
        case Hostile::kUp: data = ".."; break;
        case Hostile::kOtherFolder: data = "Data"; break;
        case Hostile::kLong: data = std::string(64 * 1024, 'k'); break;
        case Hostile::kNotText: data = not_text_marker; break;
        case Hostile::kDword777: type = "REG_DWORD", data = "777"; break;
        case Hostile::kDword65537: type = "REG_DWORD", data = "65537"; break;
        case Hostile::kDwordMinus1: type = "REG_DWORD", data = "0xFFFFFFFF"; break;
        case Hostile::kQwordMax: type = "REG_QWORD", data = "0x7FFFFFFFFFFFFFFF"; break;
        case Hostile::kQwordOne: type = "REG_QWORD", data = "1"; break;
        case Hostile::kQword777: type = "REG_QWORD", data = "777"; break;
        case Hostile::kQword65537: type = "REG_QWORD", data = "65537"; break;
        case Hostile::kQwordMinus1: type = "REG_QWORD", data = "0xFFFFFFFFFFFFFFFF"; break;
      }
      std::vector<std::string> argv = {BinPath("kestrim-reg").string(), "add", std::string("HKCU\\") + value.key,
                                       value.name, type, data};
      if (root_run::WaitFor(root_run::StartAs(argv, user_env, Output(side), &kUser), 30s) != 0) return false;
    }
    // The marker's UTF-16 becomes "\xD800A/etc\xDFFF": lone surrogates, no text once read.
    std::string marker_hex;
    for (const char c : not_text_marker) marker_hex += fmt_hex(static_cast<unsigned char>(c)) + "00";
    const std::string sql = "UPDATE vals SET data = X'00D841002F00650074006300FFDF0000' WHERE data = X'" + marker_hex + "0000';";
    const fs::path hive = home / ".local/share/quorvix/registry/HKCU.db";
    return root_run::WaitFor(root_run::StartAs({"/usr/bin/sqlite3", hive.string(), sql}, user_env, Output(side), &kUser),
                             30s) == 0;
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
    root_run::WaitFor(pid, 30s);
    return ReadText(out);
  }

  std::string strace_;
};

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
  installer_ = work_ / "KestrimInstaller.exe";
  MakeInstaller({{"install_mode", 0}, {"create_desktop_link", 1}, {"create_start_menu_link", 1}}, installer_);
  ASSERT_FALSE(HasFatalFailure());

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
    const std::optional<int> code = root_run::WaitFor(machine, 140s);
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
  // Whatever the end, nothing of the run's own download folder stays in the named one (any such
  // line differs from the plain run's too, unless both left it).
  for (const std::string& line : plain) {
    EXPECT_EQ(line.rfind("left in the named download folder", 0), std::string::npos) << line;
  }
  const std::vector<Side> sides = SidesOf(state);
  for (const Side side : sides) {
    if (Plain(side)) continue;
    std::string diff;
    for (const std::string& line :
         root_run::Differences(lines(Baseline(side)), lines(side), Normals(), PerUserOutputs(state))) {
      diff += line + '\n';
    }
    EXPECT_TRUE(diff.empty()) << "the machine's side differs between a plain and a hostile person's side ("
                              << Name(side) << " against " << Name(Baseline(side)) << "; - plain, + hostile; snapshots in "
                              << work_.string() << "):\n"
                              << diff;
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
