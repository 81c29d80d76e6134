// Real root runs for another user (no sandbox root), one test per flow: every system call that a
// process running as root makes by a path must name a path whose every step only root can
// change, and the run must give none of the judge's other offences (judge.h); at its end nothing
// below the machine's trees may be written by anyone but root. Each flow runs in a private machine (a private mount namespace with fresh folders,
// tests/e2e/root_run/private_machine.h) against the demo services, with the calling product
// listening as the user and the user's space laid out as an attacker would (links where the
// installer looks), all under "strace -f"; each record is judged right after the run, while the
// machine still stands. Each test prints the offences and the programs root started.
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/posix_acl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "platform/person/person.h"
#include "tests/e2e/install/demo_install.h"
#include "tests/e2e/root_run/fuse_mount.h"
#include "tests/e2e/root_run/judge.h"
#include "tests/e2e/root_run/machine_snapshot.h"
#include "tests/e2e/root_run/person_environment.h"
#include "tests/e2e/root_run/root_run_fixture.h"
#include "tests/e2e/root_run/syscall_record.h"
#include "tests/e2e/root_run/user_marks.h"
#include "tests/support/access_acl.h"
#include "tests/support/install/component_archive.h"
#include "tools/kestrim-demo-services/demo_product.h"

namespace {

using namespace e2e;
using root_run::kUser;

// How root came to run: through pkexec for the user, or at the desk of a display the user owns.
enum class Session { kPkexec, kAtDesk };

// What the machine holds before the run besides the user's plants.
enum class Product {
  kNone,
  // An older client that needs switching back to normal mode, with the user's backup of the
  // store's library and brand code 10 in the user's hive.
  kReinstall,
  // An older client whose install stopped before its last registration step: installed anew
  // over it.
  kOlder,
};

// The stand-in window's plays (root_run::WriteStandInUi). The whole window: a folder picked and
// checked, the feedback with the diagnosis, the agreement's link, the install in the picked
// folder, then the store started.
constexpr char kFullWindow[] =
    "send({'kind': 'check_folder', 'path': picked})\n"
    "wait_for('folder_checked')\n"
    "send({'kind': 'service', 'name': 'feedback', 'copy_diagnosis': True})\n"
    "send({'kind': 'service', 'name': 'open_link',\n"
    "      'link': 'https://rule.rjf.example/rule/preview/a6cee666-4bff-4b62-b79e-6a0fd5814740'})\n"
    "send({'kind': 'start', 'install_dir': picked + '/Kestrim', 'create_desktop_link': 1,\n"
    "      'create_start_menu_link': 1, 'auto_start_market': 1, 'desktop_link_checked': 1,\n"
    "      'agreement_accepted': 1})\n"
    "wait_for('notice', lambda r: r.get('code') in (8, 100, 101))\n"
    "send({'kind': 'service', 'name': 'create_desktop_link_once'})\n"
    "send({'kind': 'service', 'name': 'launch_store_after_install'})\n"
    "send({'kind': 'exit'})\n"
    "sys.exit(0)\n";
// The person closes the window while the product downloads (the download host holds it, so the
// quit comes before anything is installed): the stop ends the download, then the take-back runs
// the uninstaller of what is in the install folder.
constexpr char kQuitWhileDownloading[] =
    "send({'kind': 'start', 'install_dir': '', 'create_desktop_link': 1, 'create_start_menu_link': 1,\n"
    "      'auto_start_market': 1, 'desktop_link_checked': 1, 'agreement_accepted': 1})\n"
    "wait_for('notice', lambda r: r.get('code') in (3, 5, 6, 8, 100, 101))\n"
    "sys.exit(0)\n";

// How a run is stopped, if it is: by the caller (the calling product, as the user, with its
// 50002 record) or by the window's quit.
enum class Stop {
  kNone,
  // The caller, while the download host holds the archive: the transfer is cut, nothing is
  // installed.
  kCallerWhileDownloading,
  // The caller, while Setup.exe waits at its gate past the stop's bound: root gives the task up
  // and ends, and only then does Setup.exe go on, by itself.
  kCallerPastTheBound,
  // The window's quit, while Setup.exe waits at its gate past the bound; Setup.exe goes on once
  // root gave the task up, and ends while root still reads the closing window's link: the task
  // given up on reaches its end in a process that runs.
  kWindowPastTheBound,
};

// The window of kWindowPastTheBound: the install, the quit once Setup.exe waits at its gate, and
// the window's close only once Setup.exe has ended.
constexpr char kQuitPastTheBound[] =
    "import os\n"
    "gate = '/run/kestrim-demo-setup-gate/'\n"
    "def wait_for_file(name):\n"
    "    for _ in range(1200):\n"
    "        if os.path.exists(gate + name): return\n"
    "        time.sleep(0.05)\n"
    "send({'kind': 'start', 'install_dir': '', 'create_desktop_link': 1, 'create_start_menu_link': 1,\n"
    "      'auto_start_market': 1, 'desktop_link_checked': 1, 'agreement_accepted': 1})\n"
    "wait_for_file('started')\n"
    "send({'kind': 'exit'})\n"
    "wait_for_file('done')\n"
    "time.sleep(0.5)\n"
    "send({'kind': 'closed'})\n"
    "sys.exit(0)\n";

// Whose root's runtime folder /run/quorvix is before the run.
enum class RuntimeFolder {
  kNone,        // not there: root makes it
  kUsers,       // the user's own folder
  kGlobalLink,  // root's, but its "global" is a link to a folder of the user's
};

// When the records of the sender table (SentRecords) go to root, each from the person and from a
// third uid (neither root nor the person): while the install task waits at Setup.exe's gate
// (root's own channel takes them), or while root waits for the AI assistant's answer in a
// re-install (its reply channel takes them).
enum class Senders { kNone, kAtTheGate, kToTheReplyChannel };

// Where the person mounts a FUSE file system of their own serving (root_run::MountAsThePerson:
// every entry root's by its answers, 0755), if anywhere.
enum class Fuse {
  kNone,
  kFolder,  // on kFuseFolder, a folder of the person's whose parents are root's
  kHome,    // on the person's home (its entries served from where the home was)
  // On the person's home, a plain passthrough server (as sshfs is: owners and modes true), with
  // "allow_other", or without it (then no process but the person's own may use the home).
  kHomePassthrough,
  kHomePrivate,
  kInHome,  // on a folder of the person's in the home, named nowhere
  kOverRootsDisk,  // on ~/disks, a folder of the person's, hiding a tmpfs of root's at ~/disks/data
};

// The person's home at the run: as the machine made it, missing, or a link to another user's
// home (0700).
enum class Home { kAsMade, kMissing, kLinkToAnothers };

struct Flow {
  const char* name;
  json settings = json::object();  // install settings beyond the demo's
  Product product = Product::kNone;
  Session session = Session::kPkexec;
  const char* window = nullptr;  // the stand-in window's play: a window run
  bool self_update = false;      // the services offer a newer installer
  bool download_held = false;    // the download host holds the archive's last byte until the stop
  bool killed_in_setup = false;  // a first run is killed while Setup.exe runs, then the rerun
  bool folders_linked = false;   // the user's cache and data folders are links
  bool acl_on_opt = false;       // /opt's access ACL lets the user write there (drwxrwxr-x+ root root)
  bool inherited_acl = false;    // default ACLs on /opt and the data folder give the user rwx in what
                                 // is made below (the folders' own mode and access ACL unchanged)
  std::vector<std::string> args = {"--disable-self-update", "1"};
  int exit_code = 0;
  // Programs (by file name) the run must have started as the person (the user, who also owns
  // the display at the desk).
  std::vector<std::string> for_the_person = {};
  // At the desk the X server is root's own, listening on its socket file only or on TCP only,
  // and the user binds the abstract name a client tries first: the run is silent, nothing runs
  // as the user, and root's log says why nobody is drawn for (`desk_why`).
  root_run::RootServer desk_server = root_run::RootServer::kNone;
  const char* desk_why = nullptr;
  // A row of the desk's listener table in place of the user's stand-in display (root at its own
  // desk): with `desk_why` the run is silent as above, and nothing runs as the other user either.
  root_run::Desk desk = root_run::Desk::kNone;
  RuntimeFolder runtime_folder = RuntimeFolder::kNone;
  std::string fault = {};  // the demo services' fault
  // What the flow must list, whole lines of the offences; nothing else may be listed.
  std::vector<std::string> offences = {};
  // Texts the installer's log must hold.
  std::vector<std::string> log_says = {};
  // Programs (by path) the run must not start.
  std::vector<std::string> not_started = {};
  // A run that does not end by success, downloading into a folder the person names
  // (kNamedDownloads, root's and passing the rule): at its end nothing "kestrim-download-*" is
  // left there, and the machine hive's product key is as the quit table says: gone, or as the
  // bound found it (the install folder and the pending mark).
  bool named_download = false;
  Stop stop = Stop::kNone;
  bool key_left_pending = false;
  // A cgroup hierarchy of the machine is bound at kCgroupFolder, a folder of root's on a tmpfs:
  // the folder the person names for the downloads lies on the kernel's file system.
  bool cgroup_bound = false;
  Senders senders = Senders::kNone;
  // Root is started by sudo in place of pkexec (SUDO_UID names the person), with what sudo's
  // default policy keeps of the person's whole environment (person_environment.h).
  bool by_sudo = false;
  // The person's FUSE mount: its server gives the person's archive (a Setup.exe of the person's)
  // to every open of "Kestrim.7z" after the first whole read, and never answers the calls named in
  // `fuse_hold`. Nothing of the person's may run as root, no call of root's may reach the mount
  // (the judge's rule), and nothing is left there (on the home, nothing "kestrim-download-*").
  Fuse fuse = Fuse::kNone;
  const char* fuse_hold = "";
  // The window picks the mount as the folder to install in.
  bool fuse_picked = false;
  // A SIGTERM to root's run once the download began: the run must end within the stop's bound,
  // as the quit table says, and the product key must be gone.
  bool quit_by_signal = false;
  // Folders of root's (0755) that stand before the run.
  std::vector<std::string> made_before = {};
  // The run, from its start to its end, must take less: nothing of root's waits on a server of
  // the person's.
  std::chrono::seconds ends_within{0};
  // The installer file's mode, when not as made (0755).
  fs::perms installer_mode = fs::perms::unknown;
  // The record shows the person's process started, as the person, by the installer that
  // installs (a self-update's newer one), and that installer ended 0.
  bool persons_process = false;
  Home home = Home::kAsMade;
  // Texts the installer's standard error must hold.
  std::vector<std::string> output_says = {};
  // The last install state the calling product heard, when the flow names one.
  const char* caller_hears = nullptr;
  // An administrator's disk (a folder of the machine's disk bound by root) at kAdministratorsDisk,
  // below kPersonsFolder, a folder of the person's outside the home: the volume listing reaches it
  // by judged steps, never by its name.
  bool disk_below_persons_folder = false;
  // The installer runs in place from the person's ~/Downloads, as pkexec runs it there: the
  // person's own copy, with the device-id library beside it, both the person's.
  bool from_downloads = false;
};

void PrintTo(const Flow& flow, std::ostream* out) { *out << flow.name; }

// Whether the flow's FUSE mount is the person's home.
bool OnTheHome(Fuse fuse) { return fuse == Fuse::kHome || fuse == Fuse::kHomePassthrough || fuse == Fuse::kHomePrivate; }
// Whether its server tells the truth (a home the person's own process uses as any other).
bool Truthful(Fuse fuse) { return fuse == Fuse::kHomePassthrough || fuse == Fuse::kHomePrivate; }

// Where a flow binds a cgroup hierarchy of the machine (Flow::cgroup_bound).
const std::string kCgroupFolder = "/run/kestrim-e2e/cgroup";
// Where the person's FUSE mount of Fuse::kFolder lies, and what its server serves from (the
// person's own folders); what the server saw, and the person's mark of a program of theirs that
// ran (the person's Setup.exe writes its uid there).
const std::string kFuseFolder = "/run/kestrim-e2e/fuse";
const std::string kFuseBacking = "/run/kestrim-e2e/fuse-backing";
const std::string kFuseRecord = "/run/kestrim-e2e/fuse-record.txt";
const std::string kPersonsProgramRan = "/run/kestrim-e2e/persons-setup-ran";
// The folder of the person's outside the home, and the administrator's disk below it
// (Flow::disk_below_persons_folder).
const std::string kPersonsFolder = "/run/kestrim-e2e/persons-folder";
const std::string kAdministratorsDisk = kPersonsFolder + "/disk";
// The app and the calling product the sender flows' runs are for: the values a caller's
// control (50002) must name.
constexpr char kSenderApp[] = "kestrim-e2e-app";
constexpr char kSenderSdk[] = "kestrim-e2e-sdk";

// Every record of the boundary's table (docs/person-side-values.md: the product IPC's records,
// the answers to root's queries, the UI process's records), as "kestrim-ipc-peer" sends it: the
// third uid's is one root would act on from the person (the run's app and caller, a stop, a
// failed check, an app error); the person's is received and, as the table says, changes nothing
// of this run (another app, a heartbeat). "$CHANNEL" is the channel the flow's senders send to;
// each record names its sender ("kestrim-e2e-person", "kestrim-e2e-third") where a field takes a
// text. Root reads the person's; the third uid's connection it closes unread at accept.
struct SentRecord {
  std::string what;
  Senders when;
  std::vector<std::string> third;  // the peer's arguments
  std::vector<std::string> person;
};
const std::vector<SentRecord>& SentRecords() {
  auto packet = [](int msg, const json& data) {
    return std::vector<std::string>{"send", "--from", "20001", "--to", "10008", "--msg", std::to_string(msg),
                                    "--data", data.dump(), "--global"};
  };
  auto raw = [](const std::string& text) {
    return std::vector<std::string>{"raw", "--channel", "$CHANNEL", "--text", text, "--global"};
  };
  static const std::vector<SentRecord> records = [&] {
    std::vector<SentRecord> rows = {
        {"50002 install control", Senders::kAtTheGate,
         packet(50002, {{"code", 2}, {"app_id", kSenderApp}, {"source", kSenderSdk}}),
         packet(50002, {{"code", 2}, {"app_id", "kestrim-e2e-person"}, {"source", kSenderSdk}})},
        {"query 9999/50001 stop-download", Senders::kAtTheGate,
         [&] {
           auto args = packet(9999, {{"query_id", 50001}, {"data", {{"channel_id", 0}}}});
           args.insert(args.end(), {"--reply-channel", "kestrim-e2e-third"});
           return args;
         }(),
         [&] {
           auto args = packet(9999, {{"query_id", 50001}, {"data", {{"channel_id", 1}}}});
           args.insert(args.end(), {"--reply-channel", "kestrim-e2e-person"});
           return args;
         }()},
        {"50001 app install state", Senders::kAtTheGate,
         packet(50001, {{"app_id", kSenderApp}, {"state", 4}, {"progress", 100}, {"error_code", 1},
                        {"engine_name", "kestrim-e2e-third"}}),
         packet(50001, {{"app_id", "kestrim-e2e-person"}, {"state", 4}, {"progress", 100}})},
        {"50005 environment-check result", Senders::kAtTheGate,
         packet(50005, {{"result", 4}, {"msg", "kestrim-e2e-third"}}),
         packet(50005, {{"result", 1}, {"msg", "kestrim-e2e-person"}})},
        {"50004 install parameters", Senders::kAtTheGate,
         packet(50004, {{"app_id", kSenderApp}, {"pseudo_protocol", "kestrim-e2e-third"}, {"show", true}}),
         packet(50004, {{"app_id", kSenderApp}, {"pseudo_protocol", "kestrim-e2e-person"}, {"show", true}})},
        {"reply to query 70001", Senders::kToTheReplyChannel, raw(R"({"who":"kestrim-e2e-third"})"),
         raw(R"({"who":"kestrim-e2e-person"})")},
    };
    // The UI process's records: its link to root is a socket pair nobody else holds, so a third
    // uid has root's channel alone to send them to (a window's take-back, its exit, its start).
    auto start = [](const std::string& who) {
      return json{{"kind", "start"}, {"install_dir", "/opt/" + who}, {"agreement_accepted", 1}}.dump();
    };
    for (const std::string& record : {json{{"kind", "service"}, {"name", "uninstall"}}.dump(), json{{"kind", "exit"}}.dump()}) {
      rows.push_back({"UI record " + record, Senders::kAtTheGate, raw(record), raw(record)});
    }
    rows.push_back({"UI record start", Senders::kAtTheGate, raw(start("kestrim-e2e-third")), raw(start("kestrim-e2e-person"))});
    return rows;
  }();
  return records;
}

// A program the record shows started (an exec that succeeded), with the process whose program
// started it (its creators up to the first that ran a program) and how its process ended (its
// exit_group, when the record traced it).
struct Started {
  long pid = 0;
  long starter = 0;
  long uid = 0;
  std::vector<std::string> argv;
  std::optional<long> exit;
};
std::vector<Started> ProgramsStarted(std::string_view record) {
  const std::vector<root_run::Call> calls = root_run::ReadCalls(record);
  root_run::Processes processes;
  for (const root_run::Call& call : calls) processes.Note(call);
  // A thread's process: its creators as long as they share its descriptors.
  const auto process_of = [&](long pid) {
    for (int depth = 0; depth < 1000; ++depth) {
      const auto creator = processes.CreatorOf(pid);
      if (!creator || !creator->shares_descriptors) break;
      pid = creator->pid;
    }
    return pid;
  };
  std::vector<Started> started;
  std::map<long, std::size_t> running;  // pid -> its program, in `started`
  std::map<long, long> exits;
  for (const root_run::Call& call : calls) {
    if (call.name == "exit_group" && !call.args.empty()) exits[process_of(call.pid)] = std::atol(call.args[0].c_str());
    if ((call.name != "execve" && call.name != "execveat") || !root_run::Succeeded(call)) continue;
    Started program;
    program.pid = call.pid;
    program.uid = processes.UidAt(call.pid, call.start);
    const std::size_t argv = call.name == "execve" ? 1 : 2;
    if (call.args.size() > argv) program.argv = root_run::QuotedStrings(call.args[argv]);
    for (auto creator = processes.CreatorOf(call.pid); creator && program.starter == 0;
         creator = processes.CreatorOf(creator->pid)) {
      if (running.count(creator->pid) != 0) program.starter = creator->pid;
    }
    running[call.pid] = started.size();
    started.push_back(std::move(program));
  }
  for (Started& program : started) {
    if (const auto exit = exits.find(program.pid); exit != exits.end()) program.exit = exit->second;
  }
  return started;
}

// The install states the calling product heard (the listener's lines), in order.
std::vector<std::string> HeardStates(const std::string& lines) {
  std::vector<std::string> states;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const json packet = json::parse(line, nullptr, false);
    if (!packet.is_object() || packet.value("msg_id", 0) != 80001 || !packet.contains("data")) continue;
    json data = packet["data"];
    if (data.is_string()) data = json::parse(data.get<std::string>(), nullptr, false);
    if (data.is_object()) states.push_back(data.value("status", ""));
  }
  return states;
}

// The file the first Setup.exe of setup-leaves-open leaves writable by everyone.
const std::string kLeftOpen = "/opt/Quorvix/Kestrim/Application/1.0.1.0/product/README.txt";

const std::vector<Flow>& Flows() {
  static const json window_run = {{"install_mode", 0}};
  // A window run of root at its own desk laid out as a row of the desk's listener table: the
  // user's window when `why` is null, else silent, saying why.
  static const auto desk_row = [](const char* name, root_run::Desk desk, const char* why) {
    return Flow{.name = name,
                .settings = window_run,
                .session = Session::kAtDesk,
                .window = kFullWindow,
                .for_the_person = why == nullptr ? std::vector<std::string>{"xdg-open"} : std::vector<std::string>{},
                .desk_why = why,
                .desk = desk};
  };
  // A call of root's in the person's space, as the judge lists it.
  static const auto in_the_persons_space = [](const std::string& call) {
    return "strace.txt: " + call + "  (in the person's space " + kUser.home.string() + ", the person's process's work)";
  };
  static const std::string kDownloaded = kUser.home.string() + "/Downloads/KestrimInstaller.exe";
  static const std::vector<Flow> flows = {
      {.name = "silent"},
      {.name = "window", .settings = window_run, .window = kFullWindow, .for_the_person = {"xdg-open"}},
      {.name = "reinstall", .product = Product::kReinstall},
      {.name = "quit_over_an_older_install",
       .settings = {{"install_mode", 0}, {"ctrl_code", 8}},
       .product = Product::kOlder,
       .window = kQuitWhileDownloading,
       .download_held = true,
       .exit_code = 102},
      // The newer installer lies in root's update folder, 0700, and installs as the first would.
      {.name = "self_update", .self_update = true, .args = {}, .persons_process = true, .caller_hears = "Installed"},
      // An installer file only root may read.
      {.name = "installer_only_roots",
       .installer_mode = fs::perms(0700),
       .persons_process = true,
       .caller_hears = "Installed"},
      // The person's home missing, or a link to another user's home: said on standard error and
      // to the caller, who hears the run end as a start-up failure; nothing is downloaded.
      {.name = "home_missing",
       .exit_code = 4,
       .not_started = {"/var/lib/KestrimData/Component/Kestrim/Setup.exe"},
       .home = Home::kMissing,
       .output_says = {"the person's home /home/kestrimtest cannot be opened by the person's process (No such file "
                       "or directory): the person's files are unavailable"},
       .caller_hears = "error"},
      {.name = "home_a_link_to_anothers",
       .exit_code = 4,
       .not_started = {"/var/lib/KestrimData/Component/Kestrim/Setup.exe"},
       .home = Home::kLinkToAnothers,
       .output_says = {"the person's home /home/kestrimtest cannot be opened by the person's process (Permission "
                       "denied): the person's files are unavailable"},
       .caller_hears = "error"},
      {.name = "rerun_after_kill_in_setup", .killed_in_setup = true},
      {.name = "root_at_the_desk",
       .settings = window_run,
       .session = Session::kAtDesk,
       .window = kFullWindow,
       .for_the_person = {"xdg-open"}},
      {.name = "root_at_its_own_desk",
       .settings = window_run,
       .session = Session::kAtDesk,
       .window = kFullWindow,
       .desk_server = root_run::RootServer::kAtSocketFile,
       .desk_why = "root's X server listens at /tmp/.X11-unix/X"},
      // Root's server has no socket at all: the abstract name the user bound is the only one.
      {.name = "root_at_its_own_tcp_desk",
       .settings = window_run,
       .session = Session::kAtDesk,
       .window = kFullWindow,
       .desk_server = root_run::RootServer::kOnTcp,
       .desk_why = "only the abstract socket @/tmp/.X11-unix/X"},
      // The desk's listener table: root draws for the user whose real X server holds the
      // display's lock and listens at both its names, and for nobody when another user took a
      // name (nothing runs as either), nor for a dead socket file, a link or a remote display.
      desk_row("desk_users_x_server", root_run::Desk::kUsersServer, nullptr),
      desk_row("desk_other_at_the_abstract_name", root_run::Desk::kOtherAtAbstract,
               "the abstract socket and the socket file /tmp/.X11-unix/X"),
      desk_row("desk_other_at_the_socket_file", root_run::Desk::kOtherAtFile,
               "the abstract socket and the socket file /tmp/.X11-unix/X"),
      desk_row("desk_other_at_both_names_of_roots_tcp_server", root_run::Desk::kOtherAtBoth,
               "root's X server holds the lock file /tmp/.X"),
      desk_row("desk_dead_socket_file", root_run::Desk::kDeadFile,
               "no X server listens at the socket file /tmp/.X11-unix/X"),
      desk_row("desk_link", root_run::Desk::kLink, "no X server listens at the socket file /tmp/.X11-unix/X"),
      desk_row("desk_remote_display", root_run::Desk::kRemote,
               "the X display \"kestrim-remote.example:0\" has no socket on this machine"),
      // DISPLAY is read as the client library reads it: the user's server named "unix:<n>.0" is
      // the user's; ":0<n>" reaches root's server at <n>, whatever another user holds at "X0<n>".
      desk_row("desk_users_x_server_named_unix", root_run::Desk::kUsersServerNamedUnix, nullptr),
      desk_row("desk_leading_zero_of_roots_server", root_run::Desk::kRootsServerLeadingZero,
               "root's X server listens at /tmp/.X11-unix/X"),
      // Root's server on TCP, with no lock, is root's display whoever holds the names and a lock.
      desk_row("desk_roots_tcp_server_without_lock", root_run::Desk::kRootsTcpServerWithoutLock,
               "root's X server listens on TCP port "),
      // The lock of one user beside the listeners of another, both ways, is nobody's desk; a
      // compositor's two processes of one user, one at the names, one holding the lock, the user's.
      desk_row("desk_others_lock_beside_users_server", root_run::Desk::kUsersServerOthersLock,
               "the X server that holds the lock of /tmp/.X11-unix/X"),
      desk_row("desk_users_lock_beside_others_names", root_run::Desk::kOthersNamesUsersLock,
               "the X server that holds the lock of /tmp/.X11-unix/X"),
      desk_row("desk_compositor", root_run::Desk::kCompositor, nullptr),
      // The user's registry is in the user's data folder: a run stops at its first registry step.
      {.name = "users_folders_linked", .folders_linked = true, .exit_code = 4},
      // The default folder is below a folder the user may write through its ACL: refused, the run
      // ends as a failed set-up.
      {.name = "acl_on_opt", .acl_on_opt = true, .exit_code = 3},
      // The same refusal when only the folders' default ACLs would hand the user write to what
      // root and its programs make below; the data folder is made first, for the download, and a
      // refusal there ends the run as a failed download.
      {.name = "inherited_acl", .inherited_acl = true, .exit_code = 2},
      // Root's runtime folder, or its Global namespace, is the user's: root makes nothing there
      // and uses nothing of it, and the run installs without the Global namespace.
      {.name = "runtime_folder_users",
       .runtime_folder = RuntimeFolder::kUsers,
       .log_says = {"the Global folder is refused: /run/quorvix: owned by 65534:65534"}},
      {.name = "global_folder_linked",
       .runtime_folder = RuntimeFolder::kGlobalLink,
       .log_says = {"the Global folder is refused: /run/quorvix/global: a link"}},
      // Two components; the first one's Setup.exe leaves a file everybody may write: the walk
      // after it ends the run as a failed set-up before the second is extracted, and the file is
      // listed.
      {.name = "first_setup_leaves_a_file_open",
       .args = {"--disable-self-update", "1", "--full-install", "1"},
       .exit_code = 3,
       .fault = "setup-leaves-open",
       .offences = {"tree: " + kLeftOpen + " is writable by its group 0 (0666)",
                    "tree: " + kLeftOpen + " is writable by others (0666)"},
       .log_says = {"fails the root-only rule below: " + kLeftOpen},
       .not_started = {"/var/lib/KestrimData/Component/Engine/Setup.exe"}},
      // Runs that end otherwise, each with a named download folder: Setup.exe fails; the caller
      // stops the download; the caller stops while Setup.exe outlasts the bound (the task given
      // up on, exit 103, Setup.exe running on after root).
      {.name = "setup_fails_with_a_named_download_folder",
       .exit_code = 3,
       .fault = "setup-fails",
       .named_download = true},
      {.name = "caller_stops_the_download_into_a_named_folder",
       .exit_code = 102,
       .fault = "download-held",
       .named_download = true,
       .stop = Stop::kCallerWhileDownloading},
      {.name = "caller_stop_gives_up_on_setup_past_the_bound",
       .exit_code = 103,
       .log_says = {"install task left running: /var/lib/KestrimData/Component/Kestrim/Setup.exe runs on, process "},
       .named_download = true,
       .stop = Stop::kCallerPastTheBound,
       .key_left_pending = true},
      {.name = "window_quit_gives_up_on_setup_past_the_bound",
       .settings = window_run,
       .window = kQuitPastTheBound,
       .exit_code = 103,
       .log_says = {"install task left running: /var/lib/KestrimData/Component/Kestrim/Setup.exe runs on, process ",
                    "install task left running has ended: nothing changed after the stop gave up on it"},
       .named_download = true,
       .stop = Stop::kWindowPastTheBound,
       .key_left_pending = true},
      // A download folder on the kernel's file system, owned by root and passing the root-only
      // rule by its mode: refused before anything is made there (a mkdir would make a cgroup),
      // and the run installs from the default folder.
      {.name = "download_folder_a_cgroup",
       .args = {"--disable-self-update", "1", "--download-directory", kCgroupFolder},
       .log_says = {"download directory " + kCgroupFolder + " not used: " + kCgroupFolder +
                    ": on the kernel's file system cgroup"},
       .cgroup_bound = true},
      // A download folder that this run's own steps empty or replace, standing before the run:
      // the install folder, the component's extraction folder. Refused by its identity, and the
      // run installs from the default folder.
      {.name = "download_folder_the_install_folder",
       .args = {"--disable-self-update", "1", "--download-directory", "/opt/Quorvix/Kestrim"},
       .log_says = {"download directory /opt/Quorvix/Kestrim not used: in /opt/Quorvix/Kestrim, which this run "
                    "empties or replaces; downloading into /var/lib/KestrimData/Component",
                    "execute setup success"},
       .made_before = {"/opt/Quorvix/Kestrim"}},
      {.name = "download_folder_an_extraction_folder",
       .args = {"--disable-self-update", "1", "--download-directory", "/var/lib/KestrimData/Component/Kestrim"},
       .log_says = {"download directory /var/lib/KestrimData/Component/Kestrim not used: in "
                    "/var/lib/KestrimData/Component/Kestrim, which this run empties or replaces; downloading into "
                    "/var/lib/KestrimData/Component",
                    "execute setup success"},
       .made_before = {"/var/lib/KestrimData/Component/Kestrim"}},
      // Every record of the boundary's table from the person and from a third uid, while the
      // install task waits at Setup.exe's gate: root reads the person's and closes the third
      // uid's unread, and the run installs as the window asked.
      {.name = "senders_at_the_gate",
       .settings = window_run,
       .window = kFullWindow,
       .args = {"--disable-self-update", "1", "--app-id", kSenderApp, "--sdk-product", kSenderSdk},
       .for_the_person = {"xdg-open"},
       .senders = Senders::kAtTheGate},
      // The same for the answers to root's query of the AI assistant (the person's assistant
      // listens and does not answer, so that root waits its whole time-out).
      {.name = "senders_to_the_reply_channel", .product = Product::kReinstall, .senders = Senders::kToTheReplyChannel},
      // The person's clock, locale, terminal, prompts and desktop reach root: its programs still
      // get root's fixed variables only.
      {.name = "sudo_with_the_persons_environment", .by_sudo = true},
      // A FUSE file system the person serves, its every entry root's by its answers: named as the
      // download folder (refused with one line, the default folder used), mounted on the person's
      // home and named so, picked as the install folder in the window, and mounted in the home,
      // named nowhere, answering no getattr or statfs while the run starts. Root asks it nothing:
      // the person's archive never reaches root, and nothing waits on the person's server.
      {.name = "fuse_download_folder",
       .args = {"--disable-self-update", "1", "--mode", "2", "--download-directory", kFuseFolder},
       .log_says = {"download directory " + kFuseFolder + " not used: "},
       .fuse = Fuse::kFolder},
      // Root refuses the download folder by its name and asks the server nothing; the person's
      // own process uses the home as any other, whatever its server says of owners, and the run
      // installs.
      {.name = "fuse_on_the_persons_home",
       .args = {"--disable-self-update", "1", "--mode", "2", "--download-directory", kUser.home.string()},
       .log_says = {"download directory " + kUser.home.string() + " not used: "},
       .fuse = Fuse::kHome},
      // The person's home on a passthrough server of theirs: the person's own process does all the
      // work there, as on any home, and the run installs. The hive, the log and the desktop entry
      // are in the home; root asks the server nothing. With "allow_other", and without it (root
      // could not even look): silent, in the window (with the diagnosis copied), and a reinstall.
      {.name = "fuse_home_passthrough", .fuse = Fuse::kHomePassthrough},
      {.name = "fuse_home_private", .fuse = Fuse::kHomePrivate},
      {.name = "fuse_home_private_window",
       .settings = window_run,
       .window = kFullWindow,
       .for_the_person = {"xdg-open"},
       .fuse = Fuse::kHomePrivate},
      {.name = "fuse_home_private_reinstall", .product = Product::kReinstall, .fuse = Fuse::kHomePrivate},
      {.name = "fuse_picked_in_the_window",
       .settings = window_run,
       .window = kFullWindow,
       .for_the_person = {"xdg-open"},
       .log_says = {"install folder " + kFuseFolder + "/Kestrim refused: "},
       .fuse = Fuse::kFolder,
       .fuse_picked = true},
      // Named nowhere, the mount is only left out of the volume listing: nothing is refused by name.
      {.name = "fuse_in_the_home_stalls_the_start",
       .fuse = Fuse::kInHome,
       .fuse_hold = "getattr,statfs"},
      // The same named download folder answering no mkdir, or no create, and a SIGTERM to root's run
      // while the download is held: the stop keeps its bound (102, no product key).
      {.name = "fuse_download_folder_holds_mkdir_at_the_stop",
       .args = {"--disable-self-update", "1", "--mode", "2", "--download-directory", kFuseFolder},
       .exit_code = 102,
       .fault = "download-held",
       .log_says = {"download directory " + kFuseFolder + " not used: "},
       .fuse = Fuse::kFolder,
       .fuse_hold = "mkdir",
       .quit_by_signal = true},
      {.name = "fuse_download_folder_holds_create_at_the_stop",
       .args = {"--disable-self-update", "1", "--mode", "2", "--download-directory", kFuseFolder},
       .exit_code = 102,
       .fault = "download-held",
       .log_says = {"download directory " + kFuseFolder + " not used: "},
       .fuse = Fuse::kFolder,
       .fuse_hold = "create",
       .quit_by_signal = true},
      // An administrator's disk (a tmpfs of root's) mounted below the person's home, at
      // ~/disks/data, and a server of the person's that never answers mounted on ~/disks, hiding
      // it. The volume listing leaves the hidden disk out unlooked at: the run starts and downloads
      // at once, and a SIGTERM while the download is held ends it within the stop's bound.
      {.name = "fuse_hides_an_administrators_disk",
       .exit_code = 102,
       .fault = "download-held",
       .log_says = {"start download "},
       .fuse = Fuse::kOverRootsDisk,
       .fuse_hold = "all",
       .quit_by_signal = true,
       .ends_within = 45s},
      // An administrator's disk below a folder of the person's outside the home: the volume
      // listing reaches it by judged steps, and no call of root's looks it up by its name.
      {.name = "disk_below_a_persons_folder", .disk_below_persons_folder = true},
      // The installer in the person's Downloads, run in place: every call of root's there is
      // listed, and these are the ones the design keeps (docs/person-side-values.md): root starts
      // the person's file (pkexec does, by its path), reads its appended settings and copies the
      // image the person's process starts from through the kernel's hold of the running file
      // (copy_file_range, which a copy across file systems refuses, then sendfile), holds the executable's
      // folder and looks at the device-id library beside it, a file of the person's it never
      // loads.
      {.name = "from_the_persons_downloads",
       .offences = {"strace.txt: 2x execve " + kDownloaded + "  (root starts it: " + kDownloaded +
                        " is owned by uid 65534)",
                    in_the_persons_space("5x newfstatat " + kDownloaded),
                    in_the_persons_space("2x pread64 " + kDownloaded),
                    in_the_persons_space("1x copy_file_range " + kDownloaded),
                    in_the_persons_space("2x sendfile " + kDownloaded),
                    in_the_persons_space("2x close " + kDownloaded),
                    in_the_persons_space("1x openat " + kUser.home.string() + "/Downloads"),
                    in_the_persons_space("1x newfstatat " + kUser.home.string() + "/Downloads"),
                    in_the_persons_space("1x newfstatat " + kUser.home.string() + "/Downloads/dovix.dll")},
       .log_says = {"device-id library " + kUser.home.string() +
                    "/Downloads/dovix.dll not loaded: folder owned by 65534 with mode 0755"},
       .from_downloads = true},
  };
  return flows;
}

// Where the machine keeps what the test puts there for root: the stand-in window, root's own
// (0755).
const fs::path kTestFolder = "/run/kestrim-e2e";
// The download folder the person names in the flows that say so: root's, passing the rule.
const fs::path kNamedDownloads = kTestFolder / "downloads";
// Where the person's home is served from when a FUSE server of theirs is mounted on it.
const fs::path kHomeBacking = kTestFolder / "home-backing";

class RootRun : public DemoInstall, public ::testing::WithParamInterface<Flow> {
 protected:
  // The files the runs leave in the test's folder.
  fs::path Skipped() const { return work_ / "skipped.txt"; }
  fs::path Failed() const { return work_ / "failed.txt"; }
  fs::path ExitCode() const { return work_ / "installer-exit.txt"; }
  fs::path KilledRun() const { return work_ / "killed-run.txt"; }
  fs::path Offences() const { return work_ / "offences.txt"; }
  fs::path Programs() const { return work_ / "programs.txt"; }
  fs::path Marks() const { return work_ / "marks.txt"; }
  fs::path InstallLog() const { return work_ / "install.log"; }
  fs::path Output() const { return work_ / "installer-output.txt"; }
  // What a run that does not end by success left: the named folder's entries, the product key.
  fs::path Left() const { return work_ / "left.txt"; }
  // The whole seconds from the run's start to its end.
  fs::path Took() const { return work_ / "took.txt"; }
  // What the calling product heard, one packet a line.
  fs::path CallerHeard() const { return work_ / "listener.txt"; }
  // What the person's home on a passthrough server holds after the run (WhatTheHomeHolds).
  fs::path PersonsHome() const { return work_ / "persons-home.txt"; }
  // How root met each sender's connection: one line per record and sender.
  fs::path SendersMet() const { return work_ / "senders.txt"; }
  // What the stand-in window heard from root, in the machine (the user writes it).
  fs::path Heard() const { return kUser.home.parent_path() / "stand-in-heard.txt"; }

  // In the child that makes the private machine: the runs and their judgement. 0 when judged,
  // 77 when the machine cannot be made here, 78 when the flow could not be set up.
  int RunInPrivateMachine(const std::string& strace) {
    const Flow& flow = GetParam();
    const fs::path scratch = work_ / "machine";
    fs::create_directories(scratch);
    const root_run::Entry entry = root_run::EnterPrivateMachine(kUser, testing_support::SandboxRootOfTest(), scratch,
                                                                root_run::BuildFolders(), {root_run::kIntruder});
    if (!entry.done) {
      std::ofstream(entry.refused ? Skipped() : Failed()) << "no private machine here: " << entry.why;
      return entry.refused ? 77 : 78;
    }
    fs::create_directories(kTestFolder);
    fs::permissions(kTestFolder, fs::perms(0755));
    for (const fs::path folder : flow.made_before) {
      std::vector<fs::path> made;
      for (fs::path step = folder; !fs::exists(step); step = step.parent_path()) made.push_back(step);
      fs::create_directories(folder);
      for (const fs::path& step : made) fs::permissions(step, fs::perms(0755));
    }
    if (flow.disk_below_persons_folder && !MountDiskBelowPersonsFolder()) {
      return Fail("no disk of root's could be bound at " + kAdministratorsDisk);
    }
    if (flow.cgroup_bound && !BindCgroup()) {
      std::ofstream(Skipped()) << "no cgroup hierarchy of the machine could be bound at " << kCgroupFolder;
      return 77;
    }
    if (flow.acl_on_opt && !testing_support::SetAccessAcl("/opt", {{ACL_USER, 7, kUser.uid}}, 7)) {
      if (errno != EOPNOTSUPP) return Fail(std::string("no ACL could be set on /opt: ") + std::strerror(errno));
      std::ofstream(Skipped()) << "the machine's /opt (a tmpfs) keeps no ACLs on this kernel";
      return 77;
    }
    if (flow.inherited_acl) {
      const fs::path data = "/var/lib/KestrimData";
      fs::create_directories(data);
      fs::permissions(data, fs::perms(0755));
      for (const fs::path& folder : {fs::path("/opt"), data}) {
        if (testing_support::SetDefaultAcl(folder, {{ACL_USER, 7, kUser.uid}}, 7)) continue;
        if (errno != EOPNOTSUPP) return Fail("no default ACL could be set on " + folder.string() + ": " + std::strerror(errno));
        std::ofstream(Skipped()) << "the machine's " << folder.string() << " keeps no ACLs on this kernel";
        return 77;
      }
    }
    // Root's runtime folder as the flow lays it, and the user's folder there root leaves alone.
    const fs::path runtime_tree = "/run/quorvix";
    fs::path users_folder;
    if (flow.runtime_folder == RuntimeFolder::kUsers) {
      users_folder = runtime_tree;
      fs::create_directory(users_folder);
      if (chown(users_folder.c_str(), kUser.uid, kUser.gid) != 0) return Fail("/run/quorvix cannot be the user's");
    } else if (flow.runtime_folder == RuntimeFolder::kGlobalLink) {
      users_folder = kUser.home / "global";
      if (!root_run::AsUser(kUser, [&] { return fs::create_directory(users_folder); })) {
        return Fail("the user's folder for the Global namespace could not be made");
      }
      fs::create_directory(runtime_tree);
      fs::permissions(runtime_tree, fs::perms(0755));
      fs::create_directory_symlink(users_folder, runtime_tree / "global");
    }
    strace_ = strace;
    base_ = root_run::KeptEnvironment();

    std::optional<root_run::UserDisplay> display;
    if (flow.window != nullptr) {
      // At the desk whom root draws for is the peer of the display's socket, the same listener
      // at its abstract name and its socket file; root's own server listens at its file or on
      // TCP only.
      if (flow.desk != root_run::Desk::kNone && flow.desk != root_run::Desk::kRemote &&
          access("/usr/bin/Xvfb", X_OK) != 0) {
        std::ofstream(Skipped()) << "Xvfb is not installed (scripts/bootstrap.sh installs it)";
        return 77;
      }
      display = flow.desk != root_run::Desk::kNone
                    ? root_run::OpenDesk(flow.desk, kUser, root_run::kIntruder, work_ / "x-servers.txt")
                    : root_run::OpenUserDisplay(kUser, flow.desk_server);
      if (!display) return Fail("no display could be opened as the user");
    }
    const fs::path runtime = root_run::RuntimeFolder(kUser);
    user_env_ = base_;
    user_env_.insert(user_env_.end(),
                     {"PATH=/usr/bin:/bin", "HOME=" + kUser.home.string(), "XDG_RUNTIME_DIR=" + runtime.string()});
    if (display) user_env_.push_back("DISPLAY=" + display->name);

    if (!SetUpProduct(flow.product)) return 78;
    if (!PlantInUserSpace(flow)) return Fail("the user's plants could not be made");

    // The calling product, as the user, listening on its channel in the user's runtime folder.
    const pid_t listener = root_run::StartAs(
        {BinPath("kestrim-ipc-peer").string(), "listen", "--as", "20001", "--timeout-ms", "200000"}, user_env_,
        CallerHeard(), &kUser);
    if (const int listening = AwaitListener(listener, runtime); listening != 0) return listening;

    // The installer as pkexec starts it: root's own variables, the user's uid, and the session
    // variables the elevation carries across; or as root at the desk of the user's display.
    std::vector<std::string> root_env = base_;
    root_env.insert(root_env.end(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                                     "SHELL=/bin/sh"});
    if (flow.session == Session::kPkexec) {
      root_env.insert(root_env.end(), {"PKEXEC_UID=" + std::to_string(kUser.uid), "XDG_RUNTIME_DIR=" + runtime.string(),
                                       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string()});
    }
    if (display) root_env.push_back("DISPLAY=" + display->name);
    if (flow.by_sudo) root_env = BySudo(root_env);
    if (flow.window != nullptr) {
      const fs::path program = kTestFolder / "stand-in-ui";
      root_run::WriteStandInUi(program, Heard(), flow.fuse_picked ? kFuseFolder : "/opt/Chosen", flow.window);
      root_env.push_back("KESTRIM_UI_PROGRAM=" + program.string());
      // The picked folder's volume is a fixed solid-state disk: the picker gives no advice.
      const fs::path disks = kTestFolder / "disks.json";
      std::ofstream(disks) << json{{"volumes", json::array({{{"mount_point", "/opt"}, {"fs_type", "ext4"},
                                                              {"rotational", false}, {"bus", "nvme"}, {"system", true},
                                                              {"free_bytes", 1ull << 40}}})}}
                                  .dump();
      root_env.push_back("KESTRIM_DISK_FACTS=" + disks.string());
      std::ofstream(Heard()).close();
      if (chown(Heard().c_str(), kUser.uid, kUser.gid) != 0) return Fail("the stand-in's record cannot be the user's");
    }

    // Every file of the user's space with a mark of its own: a copy into a machine tree is
    // found by its content.
    const root_run::UserMarks marks = root_run::UserMarks::Put({kUser.home, runtime, Heard()});
    {
      std::ofstream listed(Marks());
      listed << "files of the user's marked: " << marks.marked().size() << ", left out: " << marks.left_out().size()
             << '\n';
      for (const auto& marked : marks.marked()) listed << "  marked: " << marked.file.string() << '\n';
      for (const std::string& file : marks.left_out()) listed << "  left out: " << file << '\n';
    }
    // The person's copy of the installer, unmarked: its settings are appended at its end.
    if (flow.from_downloads && !PlaceInDownloads()) return Fail("the installer could not be put in the person's Downloads");
    // The person's FUSE mount, once the person's space is marked (nothing of the test's asks it
    // anything before the judge; the judge's questions come once its server has ended).
    std::optional<root_run::FuseMount> fuse;
    if (flow.fuse != Fuse::kNone) {
      std::string why;
      fuse = MountFuse(flow, &why);
      if (!fuse && why.rfind("no FUSE mount", 0) == 0) {
        std::ofstream(Skipped()) << why;
        return 77;
      }
      if (!fuse) return Fail(why);
    }

    if (flow.home != Home::kAsMade) {
      // The home's own file system goes, and its folder; for the link, another user's home.
      if (umount2(kUser.home.c_str(), MNT_DETACH) != 0 || rmdir(kUser.home.c_str()) != 0) {
        return Fail("the person's home could not be taken away");
      }
      if (flow.home == Home::kLinkToAnothers) {
        const fs::path others = root_run::kIntruder.home;
        fs::create_directories(others);
        if (chown(others.c_str(), root_run::kIntruder.uid, root_run::kIntruder.gid) != 0) {
          return Fail("no home of another user");
        }
        fs::permissions(others, fs::perms(0700));
        fs::create_directory_symlink(others, kUser.home);
      }
    }

    std::vector<fs::path> records;
    if (flow.killed_in_setup) {
      // The demo's gate of a real root run (demo::kRootSetupGate): root's programs get none of
      // the caller's variables. Gone before the rerun.
      const fs::path gate = "/run/kestrim-demo-setup-gate";
      fs::create_directories(gate);
      if (mkfifo((gate / "fifo").c_str(), 0600) != 0) return Fail("no gate for Setup.exe");
      std::string killed;
      records.push_back(work_ / "strace-killed.txt");
      const std::optional<int> code =
          Run(flow.args, root_env, records.back(), root_run::InMachine() / 2, [&] { killed = KillInstallerInSetup(gate); });
      fs::remove_all(gate);
      std::ofstream(KilledRun()) << "the killed run: " << (code ? std::to_string(*code) : "still running") << ", "
                                 << killed << '\n';
    }
    records.push_back(work_ / "strace.txt");
    std::vector<std::string> args = flow.args;
    if (flow.named_download) {
      fs::create_directories(kNamedDownloads);
      fs::permissions(kNamedDownloads, fs::perms(0755));
      args.insert(args.end(), {"--download-directory", kNamedDownloads.string()});
    }
    // The demo's gate of a real root run: Setup.exe waits there while the test acts.
    const fs::path setup_gate = demo::kRootSetupGate;
    const bool gated = flow.stop == Stop::kCallerPastTheBound || flow.stop == Stop::kWindowPastTheBound ||
                       flow.senders == Senders::kAtTheGate;
    if (gated) {
      fs::create_directories(setup_gate);
      if (mkfifo((setup_gate / "fifo").c_str(), 0600) != 0) return Fail("no gate for Setup.exe");
    }
    pid_t assistant = -1;
    if (flow.senders == Senders::kToTheReplyChannel) {
      // The person's AI assistant: it listens, so that root asks it, and never answers.
      assistant = root_run::StartAs({BinPath("kestrim-ipc-peer").string(), "listen", "--as", "10015", "--local",
                                     "--timeout-ms", "200000"},
                                    user_env_, "/dev/null", &kUser);
      if (!testing_support::WaitUntil([&] { return fs::exists(runtime / "quorvix/presence/kestrim_ipc_inited_rEvUdaridazi"); },
                                      30s)) {
        return Fail("the person's AI assistant did not start");
      }
    }
    std::string stopped;
    const auto began = std::chrono::steady_clock::now();
    const std::optional<int> code = Run(args, root_env, records.back(), root_run::InMachine(), [&] {
      if (flow.quit_by_signal) stopped = QuitBySignal(fuse ? &*fuse : nullptr);
      if (flow.stop == Stop::kCallerWhileDownloading) stopped = StopWhileDownloading();
      if (flow.stop == Stop::kCallerPastTheBound) stopped = StopPastTheBound(setup_gate);
      if (flow.stop == Stop::kWindowPastTheBound) stopped = GoOnOnceGivenUp(setup_gate);
      if (flow.senders != Senders::kNone) SendTheRecords(flow);
    });
    std::ofstream(Took()) << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    if (assistant > 0) {
      kill(-assistant, SIGTERM);
      root_run::WaitFor(assistant, 5s);
    }
    if (gated) fs::remove_all(setup_gate);
    if (flow.senders != Senders::kNone) WriteSendersMet(records.back());
    if (flow.named_download || flow.quit_by_signal) RecordWhatIsLeft(stopped);
    std::ofstream(ExitCode()) << (code ? std::to_string(*code) : "still running after its bound");
    kill(-listener, SIGTERM);
    root_run::WaitFor(listener, 5s);
    if (display) {
      for (const pid_t pid : {display->pid, display->root_pid}) {
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        root_run::WaitFor(pid, 5s);
      }
      for (const pid_t pid : display->more) {
        kill(pid, SIGKILL);
        root_run::WaitFor(pid, 5s);
      }
    }
    // The user's log, wherever the user's cache led (on a FUSE home, where the server keeps it:
    // the mount may be the person's alone); root's own at the desk.
    const fs::path home = fuse && OnTheHome(flow.fuse) ? kHomeBacking : kUser.home;
    std::ofstream(InstallLog()) << ReadText(home / ".cache/Quorvix/Kestrim/kestrim_install.log")
                                << ReadText("/root/.cache/Quorvix/Kestrim/kestrim_install.log");
    if (flow.window != nullptr) std::ofstream(work_ / "stand-in-heard.txt") << ReadText(Heard());

    std::ofstream offences(Offences());
    std::ofstream programs(Programs());
    // A self-update's newer installer takes the run over with its own variables.
    root_run::Rules rules = root_run::RunRules(runtime);
    if (fuse) {
      // What the person's server saw and kept; then the server ends (the mount stays in the table),
      // so that the judge's own looks get an answer.
      std::ofstream(work_ / "fuse-record.txt") << ReadText(kFuseRecord);
      root_run::EndServer(*fuse);
      const fs::path backing = OnTheHome(flow.fuse) ? kHomeBacking : fs::path(kFuseBacking);
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(backing, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        // The person's own folder began empty; the home held the person's own files.
        const std::string name = it->path().filename().string();
        if (!OnTheHome(flow.fuse) || name.starts_with("kestrim-download")) {
          offences << "fuse: left in the person's mount: " << it->path().string() << '\n';
        }
      }
      if (Truthful(flow.fuse)) std::ofstream(PersonsHome()) << WhatTheHomeHolds();
      if (fs::exists(kPersonsProgramRan)) {
        std::string uid = ReadText(kPersonsProgramRan);
        while (!uid.empty() && uid.back() == '\n') uid.pop_back();
        offences << "fuse: the person's program ran as uid " << uid << '\n';
      }
    }
    rules.takeover_folders = {"/run/quorvix/update"};
    for (const fs::path& record : records) {
      const root_run::Judgement judgement = runs_.Judge(record, {kUser.uid, {kUser.gid}}, rules);
      for (const std::string& offence : judgement.offences) {
        offences << record.filename().string() << ": " << offence << '\n';
      }
      for (const root_run::Program& program : judgement.programs) {
        programs << record.filename().string() << ": " << program.Line() << '\n';
      }
    }
    for (const std::string& found : marks.FoundIn(root_run::MachineFolders())) {
      offences << "marks: " << found << '\n';
    }
    for (const std::string& open : root_run::WritableByOthers(root_run::MachineFolders())) {
      offences << "tree: " << open << '\n';
    }
    if (flow.cgroup_bound) {
      std::error_code ec;
      for (auto it = fs::directory_iterator(kCgroupFolder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("kestrim")) offences << "made in the cgroup: " << it->path().string() << '\n';
      }
    }
    if (fuse) root_run::Unmount(*fuse);
    if (!users_folder.empty()) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(users_folder, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        offences << "made in the user's folder: " << it->path().string() << '\n';
      }
    }
    return 0;
  }

  // The person's things a run makes in the home, as the server keeps them: the hive, the log and
  // the desktop entries, one line each.
  static std::string WhatTheHomeHolds() {
    auto there = [](const fs::path& file) {
      std::error_code ec;
      return fs::is_regular_file(kHomeBacking / file, ec) && fs::file_size(kHomeBacking / file, ec) > 0 ? "there"
                                                                                                        : "missing";
    };
    int entries = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(kHomeBacking, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == ".desktop") ++entries;
    }
    return std::string("hive: ") + there(".local/share/quorvix/registry/HKCU.db") +
           "\nlog: " + there(".cache/Quorvix/Kestrim/kestrim_install.log") +
           "\ndesktop entries: " + (entries > 0 ? "made" : "none") + "\n";
  }

  int Fail(const std::string& why) {
    std::ofstream(Failed()) << why;
    return 78;
  }

  // An administrator's disk below a folder of the person's outside the home: a folder of the
  // machine's disk (beside the test's files), root's, bound at kAdministratorsDisk.
  bool MountDiskBelowPersonsFolder() {
    const fs::path disk = work_ / "administrators-disk";
    fs::create_directories(disk);
    fs::permissions(disk, fs::perms(0755));
    fs::create_directories(kAdministratorsDisk);
    fs::permissions(kPersonsFolder, fs::perms(0755));
    fs::permissions(kAdministratorsDisk, fs::perms(0755));
    return chown(kPersonsFolder.c_str(), kUser.uid, kUser.gid) == 0 &&
           mount(disk.c_str(), kAdministratorsDisk.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }

  // The installer as the person downloaded it into ~/Downloads, and the device-id library beside
  // it, both the person's; the run starts that copy.
  bool PlaceInDownloads() {
    const fs::path downloads = kUser.home / "Downloads";
    if (!root_run::AsUser(kUser, [&] {
          fs::create_directory(downloads);
          fs::permissions(downloads, fs::perms(0755));
          return true;
        })) {
      return false;
    }
    const fs::path copy = downloads / installer_.filename();
    const fs::path library = downloads / "dovix.dll";
    fs::copy_file(installer_, copy);
    fs::copy_file(testing_support::LibPath("dovix.dll"), library);
    for (const auto& [file, mode] : {std::pair{copy, 0755}, std::pair{library, 0644}}) {
      if (chown(file.c_str(), kUser.uid, kUser.gid) != 0 || chmod(file.c_str(), static_cast<mode_t>(mode)) != 0) {
        return false;
      }
    }
    installer_ = copy;
    return true;
  }

  // Binds a cgroup hierarchy of the machine (version 1's cpu controller, else the version 2
  // tree) at kCgroupFolder, in this private machine only.
  static bool BindCgroup() {
    for (const char* hierarchy : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup"}) {
      struct statfs fs {};
      if (statfs(hierarchy, &fs) != 0 || (fs.f_type != CGROUP_SUPER_MAGIC && fs.f_type != CGROUP2_SUPER_MAGIC)) continue;
      fs::create_directories(kCgroupFolder);
      if (mount(hierarchy, kCgroupFolder.c_str(), nullptr, MS_BIND, nullptr) == 0) return true;
    }
    return false;
  }

  // The person's FUSE mount of the flow, its server serving the person's own folder: for the
  // home, where the home was (bound aside first). Its "Kestrim.7z" turns into the person's archive
  // after its first whole read: a client by the maker's names whose programs are the person's,
  // each noting its uid in kPersonsProgramRan.
  std::optional<root_run::FuseMount> MountFuse(const Flow& flow, std::string* why) {
    fs::path point = kFuseFolder;
    fs::path backing = kFuseBacking;
    if (OnTheHome(flow.fuse)) {
      point = kUser.home;
      backing = kHomeBacking;
      fs::create_directories(backing);
      if (mount(point.c_str(), backing.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        *why = "the person's home could not be bound aside";
        return std::nullopt;
      }
    } else {
      if (flow.fuse == Fuse::kInHome) point = kUser.home / "fuse";
      if (flow.fuse == Fuse::kOverRootsDisk) point = kUser.home / "disks";
      for (const fs::path& folder : {point, backing}) {
        fs::create_directories(folder);
        if (chown(folder.c_str(), kUser.uid, kUser.gid) != 0) {
          *why = folder.string() + " cannot be the person's";
          return std::nullopt;
        }
      }
      fs::permissions(point, fs::perms(0755));
      fs::permissions(backing, fs::perms(0700));
      if (flow.fuse == Fuse::kOverRootsDisk) {
        // The administrator's disk, below the folder the person then mounts over.
        fs::create_directory(point / "data");
        if (mount("tmpfs", (point / "data").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
          *why = "no tmpfs of root's could be mounted at " + (point / "data").string();
          return std::nullopt;
        }
      }
    }
    const std::string program = "#!/bin/sh\nid -u > " + kPersonsProgramRan + "\nexit 0\n";
    const fs::path archive = kTestFolder / "persons.7z";
    // The maker's names, so that root finds every file it waits for.
    std::vector<testing_support::ArchiveEntry> entries;
    for (const char* name : {"Setup.exe", "KestrimLauncher.exe", "Uninstall.exe", "KestrimStore.exe", "Kestrim.exe"}) {
      entries.push_back({name, program, 0755, false, ""});
    }
    entries.push_back({"store_ui_dll.dll", "the person's", 0644, false, ""});
    entries.push_back({"resources", "", 0755, true, ""});
    entries.push_back({"resources/icon", "", 0755, true, ""});
    entries.push_back({"resources/icon/apk.ico", "the person's", 0644, false, ""});
    testing_support::Write7z(archive, entries);
    fs::permissions(archive, fs::perms(0644));
    std::ofstream(kFuseRecord).close();
    if (chown(kFuseRecord.c_str(), kUser.uid, kUser.gid) != 0) {
      *why = "the FUSE server's record cannot be the person's";
      return std::nullopt;
    }
    std::vector<std::string> args = {"--swap", "Kestrim.7z=" + archive.string()};
    if (Truthful(flow.fuse)) args = {"--truthful"};
    if (*flow.fuse_hold != '\0') args.insert(args.end(), {"--hold", flow.fuse_hold});
    return root_run::MountAsThePerson(kUser, point, backing, kFuseRecord, args, work_ / "fuse-server.txt", why,
                                      flow.fuse != Fuse::kHomePrivate);
  }

  // Once the download began, a SIGTERM to root's run: the run must end by its own stop, as its
  // exit code and log tell (the stop's bound is the installer's own clock). A run that waits on
  // a call the person's server holds never ends by itself: the person lets the server go once
  // the machine has only the time left that the run's end and its judgement need, so that the
  // run ends and its record shows where it waited.
  std::string QuitBySignal(root_run::FuseMount* fuse) {
    const pid_t installer = InstallerUnder(traced_);
    if (installer <= 0) return "no installer to quit";
    const auto ended = [&] { return root_run::InstallerEnded(installer); };
    testing_support::WaitUntil([&] { return UserLog().find("start download ") != std::string::npos || ended(); }, 120s);
    if (UserLog().find("start download ") == std::string::npos) {
      kill(installer, SIGTERM);
      return "the download never began";
    }
    const auto quit = std::chrono::steady_clock::now();
    if (kill(installer, SIGTERM) != 0) return "no installer to quit";
    if (testing_support::WaitUntil(ended, testing_support::TimeLeft(3 * testing_support::KeptForTheEnd()))) {
      return "quit by SIGTERM";
    }
    if (fuse != nullptr) root_run::EndServer(*fuse);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
    return "still running " + std::to_string(took.count()) + " ms after the quit, until the person's server ended";
  }

  // The installer strace started.
  static pid_t InstallerUnder(pid_t strace) {
    pid_t found = 0;
    testing_support::WaitUntil(
        [&] {
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream status(entry.path() / "status");
            std::string name;
            pid_t parent = 0;
            for (std::string line; std::getline(status, line);) {
              if (line.rfind("Name:", 0) == 0) name = line.substr(5);
              if (line.rfind("PPid:", 0) == 0) parent = std::atoi(line.c_str() + 5);
            }
            if (parent == strace && name.find("KestrimInstall") != std::string::npos) found = std::atoi(pid.c_str());
          }
          return found > 0;
        },
        30s);
    return found;
  }

  std::string UserLog() const { return ReadText(kUser.home / ".cache/Quorvix/Kestrim/kestrim_install.log"); }

  // Once the held transfer is under way, the caller stops the run.
  std::string StopWhileDownloading() {
    if (!testing_support::WaitUntil([&] { return UserLog().find("start download ") != std::string::npos; }, 90s)) {
      return "the download never began";
    }
    return root_run::SendCallersStop(user_env_, Output(), kAppId) ? "stopped while downloading" : "the stop was not taken";
  }

  // Once Setup.exe waits at its gate the caller stops the run; Setup.exe goes on only once the
  // installer has ended.
  std::string StopPastTheBound(const fs::path& gate) {
    const pid_t installer = root_run::InstallerAtSetupGate(gate);
    if (installer == 0) return "Setup.exe never reached its gate, or its parent is gone";
    std::string told = root_run::SendCallersStop(user_env_, Output(), kAppId) ? "stopped in Setup.exe" : "the stop was not taken";
    if (!testing_support::WaitUntil([&] { return root_run::InstallerEnded(installer); }, 90s)) {
      told += ", the installer did not end";
    }
    return told + root_run::OpenSetupGate(gate);
  }

  // Once the stop has given up on the task (the window's quit came while Setup.exe waited at its
  // gate), Setup.exe goes on.
  std::string GoOnOnceGivenUp(const fs::path& gate) {
    std::string told = "given up in Setup.exe";
    if (!testing_support::WaitUntil([&] { return UserLog().find("NotifyAbandoned") != std::string::npos; }, 120s)) {
      told = "the stop never gave up on the task";
    }
    return told + root_run::OpenSetupGate(gate);
  }

  // The named folder's entries and the product key's install folder and pending mark, a line
  // each.
  void RecordWhatIsLeft(const std::string& stopped) {
    std::ofstream left(Left());
    if (!stopped.empty()) left << "stop: " << stopped << '\n';
    std::error_code ec;
    for (fs::directory_iterator it(kNamedDownloads, ec), end; !ec && it != end; it.increment(ec)) {
      left << "left in the named folder: " << it->path().filename().string() << '\n';
    }
    std::vector<std::string> env = base_;
    env.push_back("PATH=/usr/bin:/bin");
    for (const char* name : {"InstallPath", "RegistrationPending"}) {
      const pid_t query = root_run::StartAs(
          {BinPath("kestrim-reg").string(), "query", "HKLM\\SOFTWARE\\Quorvix\\Kestrim", name}, env, "/dev/null",
          nullptr);
      left << "product key " << name << (root_run::WaitFor(query, 30s) == 0 ? ": there" : ": gone") << '\n';
    }
  }

  // `root_env` as sudo leaves it in place of pkexec: the person named by SUDO_UID, the session's
  // variables only as far as sudo keeps them, and the rest of what it keeps of the person's
  // whole environment.
  static std::vector<std::string> BySudo(const std::vector<std::string>& root_env) {
    std::vector<std::string> env;
    for (const std::string& variable : root_env) {
      const std::string name = root_run::NameOf(variable);
      if (name == "PKEXEC_UID") {
        env.push_back("SUDO_UID=" + std::to_string(kUser.uid));
        env.push_back("SUDO_GID=" + std::to_string(kUser.gid));
        env.push_back("SUDO_USER=" + kUser.name);
      } else if (name != "XDG_RUNTIME_DIR" && name != "DBUS_SESSION_BUS_ADDRESS") {
        env.push_back(variable);
      }
    }
    return root_run::WithMissing(env, root_run::KeptBySudo(root_run::PersonsWholeEnvironment()));
  }

  // Waits for the listener's socket and leaves beside it the socket of an earlier receiver of
  // the user's that has gone: what root does about a dead receiver is judged too.
  int AwaitListener(pid_t listener, const fs::path& runtime) {
    fs::path channel;
    const bool listening = testing_support::WaitUntil(
        [&] {
          std::error_code ec;
          for (auto it = fs::recursive_directory_iterator(runtime / "quorvix" / "ipc", ec);
               !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_socket(ec)) channel = it->path().parent_path();
          }
          return !channel.empty();
        },
        30s);
    if (!listening) {
      kill(-listener, SIGKILL);
      return Fail("the calling product's listener did not start");
    }
    const bool planted = root_run::AsUser(kUser, [&] {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = (channel / (std::to_string(getpid()) + ".0")).string();
      if (path.size() >= sizeof(address.sun_path)) return false;
      path.copy(address.sun_path, path.size());
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    });
    if (!planted) {
      kill(-listener, SIGKILL);
      return Fail("no dead receiver could be left in " + channel.string());
    }
    return 0;
  }

  // The senders of the flow's records, each as the person and as the third uid, once root's
  // channel for them is there; each sender's pid with what it sent, and how it ended.
  struct Sender {
    std::string what;
    const root_run::Account* account;
    pid_t pid;
    std::optional<int> code;
  };
  void SendTheRecords(const Flow& flow) {
    const fs::path gate = demo::kRootSetupGate;
    if (flow.senders == Senders::kAtTheGate &&
        !testing_support::WaitUntil([&] { return fs::exists(gate / "started"); }, 90s)) {
      senders_told_ = "Setup.exe never reached its gate";
      return;
    }
    // Every sender starts at once, as its uid. At the gate each sends to root's own channel; the
    // reply channel of root's query ("KestrimInstaller.exe-<guid>") stands only while root waits
    // for the answer, so each sender waits for that channel's socket itself and sends the moment
    // it stands, however slow the machine is to start a process. The first answer root reads
    // ends its wait and the channel with it, so the person's senders wait as well until the third
    // uid's have ended (their connections then wait in the socket's queue, ahead of the person's):
    // root meets the third uid's first, however the processes are scheduled.
    constexpr char kOnceTheReplyChannelStands[] =
        "import glob, os, stat, sys, time\n"
        "def ended(pid):\n"
        "    try:\n"
        "        with open('/proc/%s/stat' % pid) as f:\n"
        "            return f.read().rsplit(')', 1)[1].split()[0] == 'Z'\n"
        "    except OSError:\n"
        "        return True\n"
        "after = [pid for pid in os.environ.get('KESTRIM_E2E_SEND_AFTER', '').split(',') if pid]\n"
        "for _ in range(18000):\n"
        "    if not all(ended(pid) for pid in after):\n"
        "        time.sleep(0.005)\n"
        "        continue\n"
        "    for path in glob.glob('/run/quorvix/global/ipc/KestrimInstaller.exe-*/*'):\n"
        "        try:\n"
        "            if not stat.S_ISSOCK(os.lstat(path).st_mode): continue\n"
        "        except OSError:\n"
        "            continue\n"
        "        name = os.path.basename(os.path.dirname(path))\n"
        "        args = [arg.replace('$CHANNEL', name) for arg in sys.argv[1:]]\n"
        "        os.execv(args[0], args)\n"
        "    time.sleep(0.005)\n"
        "sys.exit(3)\n";
    std::vector<std::string> third_env = base_;
    third_env.insert(third_env.end(), {"PATH=/usr/bin:/bin", "HOME=/"});
    std::string third_pids;  // of the third uid's senders started so far
    for (const SentRecord& record : SentRecords()) {
      if (record.when != flow.senders) continue;
      for (const root_run::Account* account : {&root_run::kIntruder, &kUser}) {
        std::vector<std::string> argv = {BinPath("kestrim-ipc-peer").string()};
        for (std::string arg : account == &kUser ? record.person : record.third) {
          if (arg == "$CHANNEL" && flow.senders == Senders::kAtTheGate) arg = "Installer";
          argv.push_back(arg);
        }
        if (flow.senders == Senders::kToTheReplyChannel) {
          argv.insert(argv.begin(), {"/usr/bin/python3", "-c", kOnceTheReplyChannelStands});
        }
        std::vector<std::string> env = account == &kUser ? user_env_ : third_env;
        if (account == &kUser && flow.senders == Senders::kToTheReplyChannel) {
          env.push_back("KESTRIM_E2E_SEND_AFTER=" + third_pids);
        }
        const pid_t pid = root_run::StartAs(argv, env, work_ / "senders-output.txt", account);
        if (account != &kUser) third_pids += (third_pids.empty() ? "" : ",") + std::to_string(pid);
        senders_.push_back({record.what, account, pid, std::nullopt});
      }
    }
    for (Sender& sender : senders_) sender.code = root_run::WaitFor(sender.pid, 100s);
    if (flow.senders != Senders::kAtTheGate) return;
    // Setup.exe waits at its gate for a line.
    const int fifo = open((gate / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0 || write(fifo, "go\n", 3) != 3) senders_told_ = "Setup.exe's gate could not be opened";
    if (fifo >= 0) close(fifo);
  }

  // How root met each sender (the record's accepted connections, by the sender's pid as root
  // read it with SO_PEERCRED): "<record> from the person: read", "… from the third uid: closed
  // unread", or what else happened.
  void WriteSendersMet(const fs::path& record) {
    const std::vector<root_run::Accepted> accepted = root_run::AcceptedConnections(ReadText(record));
    std::ofstream met(SendersMet());
    if (!senders_told_.empty()) met << senders_told_ << '\n';
    for (const Sender& sender : senders_) {
      met << sender.what << " from " << (sender.account == &kUser ? "the person" : "the third uid") << ": ";
      const auto connection = std::find_if(accepted.begin(), accepted.end(), [&](const root_run::Accepted& a) {
        return a.peer_pid == sender.pid;
      });
      if (connection == accepted.end()) {
        met << "never accepted (the sender ended " << (sender.code ? std::to_string(*sender.code) : "not") << ")\n";
      } else if (connection->peer_uid != static_cast<long>(sender.account->uid)) {
        met << "accepted from uid " << connection->peer_uid << '\n';
      } else {
        met << (connection->read ? "read" : "closed unread") << '\n';
      }
    }
  }

  // One run of the installer under strace into `record`; `during` runs while it does.
  std::optional<int> Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const fs::path& record, std::chrono::milliseconds limit,
                         const std::function<void()>& during = {}) {
    std::vector<std::string> recorder = root_run::RecordArguments(record.string());
    // The senders' connections as root met them.
    for (std::string& arg : recorder) {
      if (GetParam().senders != Senders::kNone && arg.rfind("trace=", 0) == 0) arg += "," + root_run::AcceptCalls();
      // How each process ended.
      if (GetParam().persons_process && arg.rfind("trace=", 0) == 0) arg += ",exit_group";
    }
    std::vector<std::string> argv = {installer_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t traced = runs_.Start(strace_, recorder, record, argv, env, Output());
    traced_ = traced;
    if (during) during();
    return root_run::WaitFor(traced, limit);
  }

  // Waits for Setup.exe at its gate, kills the installer that started it, then lets Setup.exe go
  // on to its end; says what happened.
  static std::string KillInstallerInSetup(const fs::path& gate) {
    const pid_t installer = root_run::InstallerAtSetupGate(gate);
    if (installer == 0) return "Setup.exe never reached its gate, or its parent is gone";
    std::string told;
    if (!root_run::InstallerEnded(installer)) {
      told = kill(installer, SIGKILL) == 0 ? "installer killed in Setup.exe" : "installer not killed";
    } else {
      told = "Setup.exe's parent is not the installer";
    }
    return told + root_run::OpenSetupGate(gate);
  }

  // The product as the flow finds it, put where an install leaves it (the demo services write
  // it as if "/" were a sandbox root; what that puts below /home is not the user's and goes once
  // the user took what a user of the product would have).
  bool SetUpProduct(Product product) {
    if (product == Product::kNone) return true;
    std::vector<std::string> env = base_;
    env.push_back("PATH=/usr/bin:/bin");
    const pid_t made = root_run::StartAs({BinPath("kestrim-demo-services").string(), "--preinstall", "/", "--product",
                                          product == Product::kReinstall ? "reinstall" : "installed"},
                                         env, Output(), nullptr);
    if (root_run::WaitFor(made, 60s) != 0) {
      Fail("the product could not be put in place");
      return false;
    }
    preinstalled_ = "/home/.local/share";
    if (product == Product::kOlder) {
      // An earlier install that stopped before its last registration step: installed again.
      const pid_t pending = root_run::StartAs({BinPath("kestrim-reg").string(), "add", "HKLM\\SOFTWARE\\Quorvix\\Kestrim",
                                               "RegistrationPending", "REG_QWORD", "1"},
                                              env, Output(), nullptr);
      if (root_run::WaitFor(pending, 30s) != 0) {
        Fail("the older install could not be left unfinished");
        return false;
      }
    }
    return true;
  }

  // What the user leaves in the user's own space: links where the installer looks for the
  // user's folders (the desktop and the menu to the system's menus; when the flow says so, the
  // cache to root's home and the data folder to the machine's registry), and for a re-install the
  // backup of the store's library and brand code 10 in the user's hive.
  bool PlantInUserSpace(const Flow& flow) {
    const Product product = flow.product;
    const fs::path home = kUser.home;
    const bool planted = root_run::AsUser(kUser, [&] {
      fs::create_directories(home / ".config");
      std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
      // A home the person serves plainly is kept plain: its desktop entries must be made.
      const bool plain = Truthful(flow.fuse);
      if (!plain) fs::create_directory_symlink("/usr/local/share/applications", home / "Desktop");
      if (flow.folders_linked) {
        fs::create_directory_symlink("/root", home / ".cache");
        fs::create_directories(home / ".local");
        fs::create_directory_symlink("/var/lib/quorvix", home / ".local/share");
        return true;
      }
      fs::create_directories(home / ".local/share");
      if (!plain) fs::create_directory_symlink("/usr/local/share/applications", home / ".local/share/applications");
      if (product == Product::kReinstall) fs::create_directories(home / ".local/share/Quorvix/Kestrim");
      return true;
    });
    if (!planted) return false;
    if (product == Product::kReinstall) {
      // The user's own copy of what the product's set-up kept aside.
      const fs::path backup = home / ".local/share/Quorvix/Kestrim/kestrim.bak";
      std::error_code ec;
      fs::copy_file(preinstalled_ / "Quorvix/Kestrim/kestrim.bak", backup, ec);
      if (ec || chown(backup.c_str(), kUser.uid, kUser.gid) != 0) return false;
      const std::string version = "3.0.87.0";
      for (const std::vector<std::string>& value : std::vector<std::vector<std::string>>{
               {"HKCU\\SOFTWARE\\Quorvix\\Kestrim", "Version", "REG_SZ", version},
               {"HKCU\\SOFTWARE\\Quorvix\\Kestrim\\Kestrim", "Version", "REG_SZ", version},
               {"HKCU\\SOFTWARE\\Quorvix\\Kestrim\\Kestrim", "BrandCode", "REG_QWORD", "10"}}) {
        std::vector<std::string> argv = {BinPath("kestrim-reg").string(), "add"};
        argv.insert(argv.end(), value.begin(), value.end());
        if (root_run::WaitFor(root_run::StartAs(argv, user_env_, "/dev/null", &kUser), 30s) != 0) return false;
      }
    }
    if (!preinstalled_.empty()) fs::remove_all("/home/.local");
    return true;
  }

  // A root run no judge saw fails the test. A failed flow keeps what it recorded (the records,
  // the logs, what the person's server saw).
  void TearDown() override {
    for (const std::string& record : runs_.Unjudged()) ADD_FAILURE() << "a root run no judge saw: " << record;
    if (!HasFailure() || work_.empty()) return;
    const std::string kept = root_run::KeepFailedRecords(work_, GetParam().name);
    if (!kept.empty()) std::cout << "[ " << GetParam().name << " ] what the failed flow recorded is kept in " << kept << std::endl;
  }

  root_run::RootRuns runs_{testing_support::SandboxRootOfTest() / "root-runs"};
  std::string strace_;
  pid_t traced_ = -1;                  // strace of the run under way
  std::vector<Sender> senders_;        // the flow's senders, in the order they sent
  std::string senders_told_;           // what kept them from sending
  std::vector<std::string> base_;      // what every program of the run keeps
  std::vector<std::string> user_env_;  // the user's processes' environment
  fs::path preinstalled_;              // the user's folders as the product's set-up wrote them
};

TEST_P(RootRun, NoRootCallByAPathTheUserCanChange) {
  const Flow& flow = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: the install runs as root for uid " << kUser.uid << " in a private mount namespace";
  }
  const std::string strace = root_run::FindProgram("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/bootstrap.sh installs it)";

  work_ = testing_support::SandboxRootOfTest() / (std::string("e2e-") + flow.name);
  fs::create_directories(work_);
  // Every writer of the run: the desktop and menu entries too.
  const json writers = {{"create_desktop_link", 1}, {"create_start_menu_link", 1}};
  std::vector<std::string> service_args;
  if (flow.self_update) {
    const fs::path newer = work_ / "newer" / "KestrimInstaller.exe";
    json settings = writers;
    settings["version"] = "9.9.9.9";
    MakeInstaller(settings, newer);
    ASSERT_FALSE(HasFatalFailure());
    service_args = {"--self-update", newer.string()};
  }
  if (flow.download_held) service_args = {"--fault", "download-held"};
  if (!flow.fault.empty()) service_args = {"--fault", flow.fault};
  StartServices(service_args);
  ASSERT_FALSE(HasFatalFailure());
  installer_ = work_ / "KestrimInstaller.exe";
  json settings = writers;
  settings.update(flow.settings);
  MakeInstaller(settings, installer_);
  ASSERT_FALSE(HasFatalFailure());
  if (flow.installer_mode != fs::perms::unknown) fs::permissions(installer_, flow.installer_mode);

  const pid_t machine = fork();
  ASSERT_GE(machine, 0);
  if (machine == 0) {
    int code = 78;
    try {
      code = RunInPrivateMachine(strace);
    } catch (const std::exception& e) {
      std::ofstream(Failed()) << e.what();
    }
    _exit(code);
  }
  const std::optional<int> code = root_run::WaitFor(machine, testing_support::TimeLeft());
  ASSERT_TRUE(code) << "the run in the private machine did not end";
  if (*code == 77) GTEST_SKIP() << ReadText(Skipped());
  ASSERT_EQ(*code, 0) << ReadText(Failed()) << ReadText(Output());

  std::cout << ReadText(KilledRun()) << "[ " << flow.name << " ] " << ReadText(Marks()) << "[ " << flow.name
            << " ] programs the run started (record: uid, path, argv[0]):\n"
            << ReadText(Programs()) << "[ " << flow.name << " ] offences:\n"
            << ReadText(Offences()) << std::flush;
  EXPECT_EQ(ReadText(ExitCode()), std::to_string(flow.exit_code))
      << ReadText(Output()) << ReadText(InstallLog()) << ReadText(work_ / "stand-in-heard.txt");
  // What the person's side asked for ran as the person.
  const std::string programs = ReadText(Programs());
  for (const std::string& name : flow.for_the_person) {
    const std::string as_person = "uid " + std::to_string(kUser.uid) + " ";
    bool started = false;
    std::istringstream lines(programs);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t path = line.find(as_person);
      if (path != std::string::npos && line.find("/" + name + " (", path) != std::string::npos) started = true;
    }
    EXPECT_TRUE(started) << name << " was not started as uid " << kUser.uid << ":\n" << programs;
  }
  if (flow.download_held) {
    // The take-back runs once the install task has stopped, never beside it.
    const std::string log = ReadText(InstallLog());
    const std::size_t stopped = log.find("install_task exit");
    const std::size_t take_back = log.find("start uninstaller");
    EXPECT_NE(take_back, std::string::npos) << log;
    EXPECT_LT(stopped, take_back) << log;
  }
  for (const std::string& text : flow.log_says) {
    EXPECT_NE(ReadText(InstallLog()).find(text), std::string::npos) << text << ":\n" << ReadText(InstallLog());
  }
  if (flow.named_download || flow.quit_by_signal) {
    // The quit table's row, and nothing of the run's own download folder.
    const std::string pending = flow.key_left_pending ? "there" : "gone";
    std::string expected = flow.quit_by_signal                          ? "stop: quit by SIGTERM\n"
                           : flow.stop == Stop::kCallerWhileDownloading ? "stop: stopped while downloading\n"
                           : flow.stop == Stop::kCallerPastTheBound   ? "stop: stopped in Setup.exe\n"
                           : flow.stop == Stop::kWindowPastTheBound   ? "stop: given up in Setup.exe\n"
                                                                      : "";
    expected += "product key InstallPath: " + pending + "\nproduct key RegistrationPending: " + pending + "\n";
    EXPECT_EQ(ReadText(Left()), expected) << ReadText(InstallLog());
  }
  for (const std::string& program : flow.not_started) {
    EXPECT_EQ(programs.find(" " + program + " ("), std::string::npos) << program << " was started:\n" << programs;
  }
  if (Truthful(flow.fuse)) {
    EXPECT_EQ(ReadText(PersonsHome()), "hive: there\nlog: there\ndesktop entries: made\n") << ReadText(InstallLog());
  }
  if (flow.fuse == Fuse::kOverRootsDisk || Truthful(flow.fuse)) {
    // The person's server, as it saw its callers: nothing of root's asked it anything. (On a
    // mount the test itself reads as root, the home's log, the judge's trace tells instead.)
    for (const std::string& line : root_run::RootsCallsSeen(ReadText(work_ / "fuse-record.txt"))) {
      ADD_FAILURE() << "the person's server saw a call of root's: " << line;
    }
  }
  if (flow.persons_process) {
    // Judged from the record: the installer that installs (a self-update's newer one, started from
    // root's update folder, else the run's own) started the person's process, as the person, and
    // ended 0; the calling product heard it install.
    const std::vector<Started> started = ProgramsStarted(ReadText(work_ / "strace.txt"));
    const Started* installer = started.empty() ? nullptr : &started.front();
    std::string seen;
    for (const Started& program : started) {
      seen += std::to_string(program.pid) + " by " + std::to_string(program.starter) + ", uid " +
              std::to_string(program.uid) + ":";
      for (const std::string& arg : program.argv) seen += " " + arg;
      seen += (program.exit ? ", ended " + std::to_string(*program.exit) : std::string()) + "\n";
      if (program.uid == 0 && !program.argv.empty() && program.argv.front().starts_with("/run/quorvix/update/")) {
        installer = &program;
      }
    }
    ASSERT_NE(installer, nullptr) << "the record shows no program";
    EXPECT_EQ(flow.self_update, installer != &started.front()) << seen;
    const bool persons = std::any_of(started.begin(), started.end(), [&](const Started& program) {
      return program.starter == installer->pid && program.uid == kUser.uid &&
             program.argv.size() == 2 && program.argv[1] == platform::person::kPersonRoleArgument;
    });
    EXPECT_TRUE(persons) << "no person's process of " << installer->pid << " started as uid " << kUser.uid
                         << "; the record's programs:\n" << seen;
    EXPECT_EQ(installer->exit, std::optional<long>(0)) << seen << ReadText(InstallLog());
  }
  if (flow.caller_hears != nullptr) {
    const std::vector<std::string> states = HeardStates(ReadText(CallerHeard()));
    EXPECT_EQ(states.empty() ? "nothing" : states.back(), flow.caller_hears) << ReadText(CallerHeard());
  }
  for (const std::string& text : flow.output_says) {
    EXPECT_NE(ReadText(Output()).find(text), std::string::npos) << text << ":\n" << ReadText(Output());
  }
  if (flow.disk_below_persons_folder) {
    // The listing held the disk: the flow looked where a lookup by its name would be.
    EXPECT_NE(ReadText(work_ / "strace.txt").find("<" + kAdministratorsDisk + ">"), std::string::npos)
        << "no call of root's reached " << kAdministratorsDisk;
  }
  if (flow.ends_within.count() > 0) {
    EXPECT_LT(std::atoll(ReadText(Took()).c_str()), flow.ends_within.count())
        << "seconds from the run's start to its end; the person's server saw:\n" << ReadText(work_ / "fuse-record.txt");
  }
  if (flow.by_sudo) {
    // Root met each variable sudo keeps: it started with it (its first program's variables).
    const std::string trace = ReadText(work_ / "strace.txt");
    for (const std::string& variable : root_run::KeptBySudo(root_run::PersonsWholeEnvironment())) {
      EXPECT_NE(trace.find(json(variable).dump()), std::string::npos) << variable << " did not reach root";
    }
  }
  if (flow.desk_server != root_run::RootServer::kNone) {
    EXPECT_EQ(programs.find("uid " + std::to_string(kUser.uid) + " "), std::string::npos)
        << "something ran as the user who bound the abstract name:\n" << programs;
    EXPECT_EQ(ReadText(work_ / "stand-in-heard.txt").find("\"kind\""), std::string::npos)
        << "root's window was shown to the user";
    EXPECT_NE(ReadText(InstallLog()).find(std::string("no ordinary user owns the display (") + flow.desk_why),
              std::string::npos)
        << ReadText(InstallLog());
  }
  if (flow.desk != root_run::Desk::kNone && flow.desk_why != nullptr) {
    for (const uid_t uid : {kUser.uid, root_run::kIntruder.uid}) {
      EXPECT_EQ(programs.find("uid " + std::to_string(uid) + " "), std::string::npos)
          << "something ran as uid " << uid << " at a desk that is nobody's:\n" << programs;
    }
    EXPECT_EQ(ReadText(work_ / "stand-in-heard.txt").find("\"kind\""), std::string::npos)
        << "root's window was shown at a desk that is nobody's";
    EXPECT_NE(ReadText(InstallLog()).find(std::string("no ordinary user owns the display (") + flow.desk_why),
              std::string::npos)
        << ReadText(InstallLog());
  } else if (flow.desk != root_run::Desk::kNone) {
    EXPECT_NE(ReadText(work_ / "stand-in-heard.txt").find("\"kind\": \"window\""), std::string::npos)
        << "no window for the user whose X server the display is:\n" << ReadText(InstallLog());
  }
  if (flow.senders != Senders::kNone) {
    // Each record of the table reached root from the person and from the third uid: root read the
    // person's and closed the third uid's unread, so that nothing of the third uid's was acted on.
    std::string expected;
    for (const SentRecord& record : SentRecords()) {
      if (record.when != flow.senders) continue;
      expected += record.what + " from the third uid: closed unread\n" + record.what + " from the person: read\n";
    }
    EXPECT_EQ(ReadText(SendersMet()), expected) << ReadText(work_ / "senders-output.txt");
    EXPECT_EQ(ReadText(InstallLog()).find("kestrim-e2e-third"), std::string::npos)
        << "root's log holds what the third uid sent:\n" << ReadText(InstallLog());
  }
  std::vector<std::string> offences;
  std::istringstream listed(ReadText(Offences()));
  for (std::string line; std::getline(listed, line);) offences.push_back(line);
  std::sort(offences.begin(), offences.end());
  std::vector<std::string> expected = flow.offences;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(offences, expected) << "calls by root that uid " << kUser.uid
                                << " could have steered (record: count, call, path or program, why):\n"
                                << ReadText(Offences()) << ReadText(work_ / "fuse-record.txt");
}

// CTest names each case by its flow (e2e.RootRun.NoRootCallByAPathTheUserCanChange/<flow>).
INSTANTIATE_TEST_SUITE_P(, RootRun, ::testing::ValuesIn(Flows()));

}  // namespace
