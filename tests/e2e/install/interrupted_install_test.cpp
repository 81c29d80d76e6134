// An install killed (SIGKILL) at each point of a real run, then run again, ends as an
// uninterrupted install does: the same files, every registry value and the caller's last state.
// A caller's stop that gives up on "Setup.exe" still tells the caller the run ended. And a
// machine or user hive that takes no more writes after "Setup.exe" fails the run with 4, saying
// what was not written; in both, the next run completes the registration. The user's SQLite
// files locked by another process for the whole run cost one busy time-out each, and that run,
// too, ends with 4 and is completed by the next.
//
// The kill points are reached by events: the installer's log lines, the archive's arrival, and
// the demo "Setup.exe" stopped at a gate (a FIFO) between its files and its version.
#include "tests/e2e/install/demo_install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/file/unique_fd.h"
#include "platform/named/namespace_folder.h"
#include "platform/registry/store.h"
#include "tests/support/install/registry_export.h"
#include "tests/support/lock_holder.h"

namespace {

using namespace e2e;

// Every file the installer and the product left in the sandbox root, and both hives. Left out:
// the peers' own folders, logs, the hive files (compared through their values), the analytics
// counters, the archive plugin's temporary copy (every start removes it) and the files of the
// store stand-in, which counts how it was started.
struct MachineState {
  std::map<std::string, std::string> files;
  json machine;
  json user;
};

bool Volatile(const std::string& relative) {
  for (const char* part : {".log", ".db", "-journal", "store-launches.txt", "store-messages.txt",
                           "/DtConfig/", "/VantorConfig/", "/install-resources/"}) {
    if (relative.find(part) != std::string::npos) return true;
  }
  return false;
}

// Values that differ between any two runs: the IPC layer's send and receive counts.
void DropVolatileValues(json& tree) {
  if (!tree.is_object()) return;
  if (tree.contains("values")) {
    json kept = json::array();
    for (const json& value : tree["values"]) {
      const std::string name = value.value("name", "");
      if (name != "ipc_send_analysis" && name != "ipc_recv_analysis") kept.push_back(value);
    }
    tree["values"] = kept;
  }
  if (tree.contains("keys")) {
    for (json& key : tree["keys"]) DropVolatileValues(key);
  }
}

// The paths whose content differs or that only one side has.
std::vector<std::string> Differences(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
  std::vector<std::string> paths;
  for (const auto& [path, content] : a) {
    const auto other = b.find(path);
    if (other == b.end() || other->second != content) paths.push_back(path);
  }
  for (const auto& [path, content] : b) {
    if (!a.contains(path)) paths.push_back(path);
  }
  return paths;
}

class InterruptedInstall : public DemoInstall {
 protected:
  fs::path Root() const { return testing_support::SandboxRootOfTest(); }

  MachineState Snapshot() const {
    MachineState state;
    for (auto it = fs::recursive_directory_iterator(Root()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string relative = fs::relative(it->path(), Root()).string();
      if (it.depth() == 0 && (relative == "run" || relative == "tmp" || relative == "e2e")) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || Volatile(relative)) continue;
      state.files[relative] = ReadText(it->path());
    }
    state.machine = testing_support::ExportRegistry("HKLM").value_or(json());
    state.user = testing_support::ExportRegistry("HKCU").value_or(json());
    DropVolatileValues(state.machine);
    DropVolatileValues(state.user);
    return state;
  }

  // Takes the machine back to before the first run; the peers stay.
  void Wipe() {
    for (const auto& entry : fs::directory_iterator(Root())) {
      const std::string name = entry.path().filename().string();
      if (name != "run" && name != "tmp" && name != "e2e") fs::remove_all(entry.path());
    }
  }

  // Runs to the end and returns the caller's states of the run (repeats collapsed).
  std::vector<std::string> RunToTheEnd(int expected_exit = 0) {
    states_.clear();
    RunInstaller();
    EXPECT_EQ(WaitInstaller(), expected_exit) << Log();
    ReadStates([](const std::string& s) { return s == "Installed" || s == "InstallError"; }, Patience());
    return states_;
  }

  bool LogHas(const std::string& line) const { return Log().find(line) != std::string::npos; }

  // The component archive in the download folder, complete. The installer writes while this
  // looks, so a vanishing entry only ends this look.
  bool ArchiveArrived() const {
    const auto size = fs::file_size(work_ / "services" / "download" / "Kestrim.7z");
    std::error_code ec;
    for (fs::recursive_directory_iterator it(Root(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it.depth() == 0 && it->path().filename() == "e2e") {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code size_ec;
      if (it->path().filename() == "Kestrim.7z" && it->file_size(size_ec) == size) return true;
    }
    return false;
  }
};

enum class Kill { kInstaller, kInstallerAndSetup };

struct KillPoint {
  const char* name;
  bool slow_download;  // the download host is throttled so that the kill lands inside it
  bool gate;           // "Setup.exe" waits at its gate; the kill comes there
  Kill kill;
  const char* log_line;  // otherwise: killed once this line is in the log (or the archive arrived)
  bool desktop_link = false;  // the settings ask for the desktop shortcut, made after the flow
};

class KillPoints : public InterruptedInstall, public testing::WithParamInterface<KillPoint> {};

TEST_P(KillPoints, TheRerunEndsAsAnUninterruptedInstall) {
  const KillPoint& point = GetParam();
  Start(point.slow_download ? std::vector<std::string>{"--throttle", "200"} : std::vector<std::string>{});
  if (point.desktop_link) MakeInstaller({{"create_desktop_link", 1}}, installer_);

  const std::vector<std::string> reference_states = RunToTheEnd();
  ASSERT_EQ(reference_states.back(), "Installed");
  const MachineState reference = Snapshot();
  ASSERT_FALSE(reference.files.empty());
  if (point.desktop_link) {
    ASSERT_TRUE(std::any_of(reference.files.begin(), reference.files.end(),
                            [](const auto& file) { return file.first.find("/Desktop/") != std::string::npos; }));
  }
  Wipe();

  const fs::path gate = work_ / "gate";
  if (point.gate) {
    fs::create_directories(gate);
    ASSERT_EQ(mkfifo((gate / "fifo").c_str(), 0600), 0);
    setenv("KESTRIM_DEMO_SETUP_GATE", gate.c_str(), 1);
  }
  states_.clear();
  RunInstaller();
  pid_t setup_pid = 0;
  if (point.gate) {
    ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(gate / "started"); }, Patience())) << Log();
    setup_pid = std::stoi(ReadText(gate / "started"));
  } else if (point.log_line != nullptr) {
    ASSERT_TRUE(testing_support::WaitUntil([&] { return LogHas(point.log_line); }, Patience())) << Log();
  } else {
    ASSERT_TRUE(testing_support::WaitUntil([&] { return ArchiveArrived(); }, Patience())) << Log();
  }
  installer_process_->Kill(SIGKILL);
  ASSERT_EQ(WaitInstaller(), 128 + SIGKILL);
  if (point.gate) {
    unsetenv("KESTRIM_DEMO_SETUP_GATE");
    if (point.kill == Kill::kInstallerAndSetup) {
      ASSERT_EQ(kill(setup_pid, SIGKILL), 0);
    } else {
      // Left alone, "Setup.exe" goes on to its end.
      std::ofstream(gate / "fifo") << "go\n";
      ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(gate / "done"); }, Patience()));
    }
  }
  ReadStates([](const std::string&) { return false; }, 300ms);
  const std::vector<std::string> first_states = states_;

  const std::vector<std::string> rerun_states = RunToTheEnd();
  const MachineState after = Snapshot();
  EXPECT_EQ(Differences(after.files, reference.files), std::vector<std::string>{});
  EXPECT_EQ(after.machine, reference.machine);
  EXPECT_EQ(after.user, reference.user);
  // The caller's last word is the same; a rerun that installs says the install stage's states
  // again (its download stage finds the archive kept and says less).
  const std::string last = !rerun_states.empty() ? rerun_states.back() : first_states.back();
  EXPECT_EQ(last, "Installed") << testing::PrintToString(first_states) << testing::PrintToString(rerun_states);
  const auto install_stage = [](const std::vector<std::string>& states) {
    const auto begin = std::find(states.begin(), states.end(), "BeginInstall");
    return std::vector<std::string>(begin, states.end());
  };
  if (!rerun_states.empty()) {
    EXPECT_EQ(install_stage(rerun_states), install_stage(reference_states));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Install, KillPoints,
    testing::Values(KillPoint{"Download", true, false, Kill::kInstaller, "start download"},
                    KillPoint{"Md5", false, false, Kill::kInstaller, nullptr},
                    KillPoint{"Extraction", false, false, Kill::kInstaller, "start install"},
                    KillPoint{"SetupKilledAlone", false, true, Kill::kInstaller, nullptr},
                    KillPoint{"SetupKilledWithTheInstaller", false, true, Kill::kInstallerAndSetup, nullptr},
                    KillPoint{"AfterSetup", false, false, Kill::kInstaller, "execute setup success"},
                    KillPoint{"DuringTheRegistration", false, false, Kill::kInstaller, "set post registery success"},
                    KillPoint{"AfterTheLastWrite", false, false, Kill::kInstaller, "NotifyComplete"},
                    // The flow has ended; the front end makes the desktop shortcut next.
                    KillPoint{"BeforeTheDesktopLink", false, false, Kill::kInstaller, "NotifyComplete", true}),
    [](const testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

// The caller's stop while "Setup.exe" runs: the stop gives up after its wait (103), the caller
// hears "removed" before the process ends, and the next run finishes the install.
TEST_F(InterruptedInstall, AStopWhileSetupRunsEndsWithAFinalStateAndTheRerunFinishes) {
  Start();
  const fs::path gate = work_ / "gate";
  fs::create_directories(gate);
  ASSERT_EQ(mkfifo((gate / "fifo").c_str(), 0600), 0);
  setenv("KESTRIM_DEMO_SETUP_GATE", gate.c_str(), 1);
  RunInstaller();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(gate / "started"); }, Patience())) << Log();
  unsetenv("KESTRIM_DEMO_SETUP_GATE");
  EXPECT_EQ(SendControl(2), 0);
  EXPECT_EQ(WaitInstaller(), 103) << Log();
  EXPECT_TRUE(ReadStates([](const std::string& s) { return s == "removed"; }, Patience()));
  EXPECT_EQ(states_.back(), "removed");
  // The process ended with its task still running: the machine id's shared object went with it.
  std::string left;
  for (const auto& entry : fs::directory_iterator(platform::NamespaceFolder(true))) {
    if (entry.path().filename().string().starts_with("kestrim.zvguid.")) left += entry.path().string() + "\n";
  }
  EXPECT_EQ(left, "");

  std::ofstream(gate / "fifo") << "go\n";
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(gate / "done"); }, Patience()));
  EXPECT_EQ(RunToTheEnd().back(), "Installed");
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine,
                                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrim",
                                      "DisplayVersion", ""),
            "1.0.1.0");
}

// A hive that takes no more writes once "Setup.exe" ran fails the run with 4, saying what was
// not written. The user hive refuses the failure path's removal of the version "Setup.exe"
// stored there too; still, the next run, the hive writable again, installs and registers all.
struct LostHive {
  const char* name;  // KESTRIM_DEMO_BREAK_HIVE
  const char* logged;
};

class LostHives : public InterruptedInstall, public testing::WithParamInterface<LostHive> {};

TEST_P(LostHives, AHiveThatFailsAfterSetupFailsTheRunAndTheRerunCompletesIt) {
  const LostHive& hive = GetParam();
  Start();
  MakeInstaller({{"create_desktop_link", 1}}, installer_);
  setenv("KESTRIM_DEMO_BREAK_HIVE", hive.name, 1);
  const std::vector<std::string> failed = RunToTheEnd(4);
  unsetenv("KESTRIM_DEMO_BREAK_HIVE");
  EXPECT_EQ(failed.back(), "InstallError");
  EXPECT_TRUE(LogHas("set post registery fail")) << Log();
  EXPECT_TRUE(LogHas(std::string("registry write fail, key: ") + hive.logged)) << Log();
  const platform::registry::Hive which = std::string(hive.name) == "HKLM" ? platform::registry::Hive::kLocalMachine
                                                                          : platform::registry::Hive::kCurrentUser;
  const fs::path journal = platform::registry::HiveFile(which).string() + "-journal";
  ASSERT_TRUE(fs::is_directory(journal));

  // The disk has room again: the next run installs and registers.
  fs::remove_all(journal);
  const std::vector<std::string> rerun = RunToTheEnd();
  ASSERT_GE(rerun.size(), 3u) << Log();
  EXPECT_EQ(std::vector<std::string>(rerun.end() - 3, rerun.end()),
            (std::vector<std::string>{"BeginInstall", "Installing", "Installed"}));
  const std::string product = "SOFTWARE\\Quorvix\\Kestrim";
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, product, "Version", ""), "1.0.1.0");
  EXPECT_NE(base::RegReadStringAsUser(base::Hive::kLocalMachine, product, "InstallPath", ""), "");
  const std::string entry = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrim";
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, entry, "DisplayVersion", ""), "1.0.1.0");
  EXPECT_NE(base::RegReadStringAsUser(base::Hive::kLocalMachine, "SOFTWARE\\Classes\\Kestrim", "URL Protocol", ""), "");
  EXPECT_EQ(base::RegReadQwordAsUser(base::Hive::kLocalMachine, product, "OemCounter", 0), 1u);
  EXPECT_EQ(base::RegReadQwordAsUser(base::Hive::kLocalMachine, product + "\\Settings\\KestrimStore",
                                     "KestrimAutoStartSwitch", 0),
            1u);
  EXPECT_FALSE(base::RegTryReadQwordHklm(product, "RegistrationPending"));
  const MachineState after = Snapshot();
  EXPECT_TRUE(std::any_of(after.files.begin(), after.files.end(), [](const auto& file) {
    return file.first.find("/Desktop/") != std::string::npos && file.first.ends_with(".desktop");
  }));
}


// The first regular file of that name below the sandbox root, outside the test's own folders.
fs::path FindBelow(const fs::path& root, const std::string& name) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string part = it->path().filename().string();
    if (it.depth() == 0 && (part == "run" || part == "tmp" || part == "e2e")) {
      it.disable_recursion_pending();
      continue;
    }
    const bool store = name == "vn_*_0e.db" && part.rfind("vn_", 0) == 0 && part.ends_with("_0e.db");
    if (it->is_regular_file() && (part == name || store)) return it->path();
  }
  return {};
}

// The connections made to each of `files` from now on, by their opens: on a file another
// process holds locked, each is one busy wait. The closes are watched too, since the kernel
// merges an event with an identical one still unread.
class Connections {
 public:
  explicit Connections(const std::vector<fs::path>& files) : watch_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const fs::path& file : files) watches_.push_back(inotify_add_watch(watch_.get(), file.c_str(), IN_OPEN | IN_CLOSE));
    opens_.assign(watches_.size(), 0);
  }
  bool Watching() const {
    return watch_.valid() && std::none_of(watches_.begin(), watches_.end(), [](int w) { return w < 0; });
  }
  // The opens of each file so far, in the order of `files`.
  std::vector<int> Opens() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = read(watch_.get(), buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const auto watch = std::find(watches_.begin(), watches_.end(), event->wd);
        if ((event->mask & IN_OPEN) != 0 && watch != watches_.end()) ++opens_[watch - watches_.begin()];
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opens_;
  }

 private:
  platform::UniqueFd watch_;
  std::vector<int> watches_;
  std::vector<int> opens_;
};

// The user's SQLite files (the hive, the event store, the install states) locked by another
// process for the whole run: each costs one busy wait (one connection), logged once, and the run
// ends as a failed user-hive write does (4). The next run without the locks installs.
TEST_F(InterruptedInstall, UserFilesLockedForTheWholeRunCostOneWaitEach) {
  Start();
  const std::vector<std::string> plain_states = RunToTheEnd();
  ASSERT_FALSE(plain_states.empty());
  ASSERT_EQ(plain_states.back(), "Installed");
  std::vector<fs::path> files;
  std::vector<fs::perms> folder_modes;
  for (const char* name : {"HKCU.db", "vn_*_0e.db", "install_states.db"}) {
    files.push_back(FindBelow(Root(), name));
    ASSERT_FALSE(files.back().empty()) << name << " not used by a run";
    folder_modes.push_back(fs::status(files.back().parent_path()).permissions());
  }

  // A fresh machine whose user has the three files (empty), each held by a lock of the user's.
  Wipe();
  for (std::size_t i = 0; i < files.size(); ++i) {
    fs::create_directories(files[i].parent_path());
    fs::permissions(files[i].parent_path(), folder_modes[i]);
    std::ofstream(files[i]).close();
    fs::permissions(files[i], fs::perms::owner_read | fs::perms::owner_write);
  }
  const pid_t holder = testing_support::HoldWriteLocks(files);
  ASSERT_GT(holder, 0);
  Connections connections(files);
  ASSERT_TRUE(connections.Watching());
  const std::vector<std::string> failed = RunToTheEnd(4);
  const std::vector<int> opens = connections.Opens();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back(), "InstallError");
  EXPECT_EQ(opens, std::vector<int>(files.size(), 1)) << "connections to each of the locked files";
  const std::string log = Log();
  // The first user-hive write is the one beside the install folders, before any component: it
  // fails the run there, as any failed write of it does.
  EXPECT_TRUE(LogHas("set pre registery fail")) << log;
  for (const fs::path& file : files) {
    const std::string line = "sqlite file unavailable for the rest of the run, busy for ";
    int count = 0;
    for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) {
      const std::size_t end = log.find('\n', at);
      if (log.substr(at, end - at).ends_with(": " + file.string())) ++count;
    }
    EXPECT_EQ(count, 1) << file << "\n" << log;
  }

  const std::vector<std::string> rerun = RunToTheEnd();
  ASSERT_GE(rerun.size(), 3u);
  EXPECT_EQ(rerun.back(), "Installed");
  EXPECT_FALSE(base::RegTryReadQwordHklm("SOFTWARE\\Quorvix\\Kestrim", "RegistrationPending"));
}

INSTANTIATE_TEST_SUITE_P(Install, LostHives,
                         testing::Values(LostHive{"HKLM", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvix\\Kestrim"},
                                         LostHive{"HKCU", "HKEY_CURRENT_USER\\SOFTWARE\\Quorvix\\Kestrim"}),
                         [](const testing::TestParamInfo<LostHive>& info) { return std::string(info.param.name); });

}  // namespace
