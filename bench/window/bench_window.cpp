// Measures the install window's first paint: from the start of the installer (a run with the
// window against the demo services, on an Xvfb display of our own) until the window with the
// role "kestrim_install" is mapped, and until its first pixels are drawn; median and min–max of
// the runs, after one round not counted. Each run ends the installer's whole process group (its
// UI process with it) once the window has painted, and has a sandbox root of its own, removed
// afterwards.
//
//   bench_window [--runs 7] [--compare OTHER/KestrimInstaller.exe]
//
// --compare runs another build of the installer in the same rounds, alternating with ours.
//
// "Painted" is read back from the server every 2 ms: the window's middle row holds a pixel that
// is not zero. GTK maps its window without a background, so until the first draw the window shows
// the black root (-br) and reads as zero; the skin's first draw fills the whole window at once.
// Reading back what the display shows needs nothing from the installer, so any build is measured
// the same way; a map or expose event says nothing about the window's contents.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/demo_run.h"
#include "bench/common/summary.h"

// Last: Xlib's macros (None, Status, Bool) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kRole[] = "kestrim_install";
constexpr auto kPoll = std::chrono::milliseconds(2);
constexpr auto kPatience = std::chrono::seconds(30);  // only a bound against a window that never comes

// Thrown, so that the Xvfb and the demo services end with the bench.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// The window may go between listing and asking: that error only fails the call.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

std::string Role(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string role;
  if (XGetWindowProperty(d, w, XInternAtom(d, "WM_WINDOW_ROLE", False), 0, 64, False, XA_STRING, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    role.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return role;
}

struct Shown {
  Window window;
  int width;
  int height;
};

// The mapped top-level window with our role (there is no window manager to reparent it).
std::optional<Shown> FindWindow(Display* d) {
  Window root = DefaultRootWindow(d), parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::optional<Shown> found;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (Role(d, children[i]) == kRole) found = Shown{children[i], attrs.width, attrs.height};
  }
  if (children != nullptr) XFree(children);
  return found;
}

// One row: the whole window at every poll would load the server the installer draws on.
bool Painted(Display* d, const Shown& w) {
  XImage* image = XGetImage(d, w.window, 0, w.height / 2, w.width, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  bool painted = false;
  for (int x = 0; x < w.width && !painted; ++x) painted = XGetPixel(image, x, 0) != 0;
  XDestroyImage(image);
  return painted;
}

// An Xvfb of our own, ended with the bench. It takes the first display number from 150 on that
// no lock file claims (xvfb-run's and other servers' convention; xvfb-run starts at 99), and
// tells through -displayfd when it takes clients; one that cannot take the number ends at once.
class Xvfb {
 public:
  Xvfb() {
    for (int number = 150; number < 250 && name_.empty(); ++number) {
      if (!fs::exists(fmt::format("/tmp/.X{}-lock", number))) TryStart(number);
    }
    if (name_.empty()) Fail("Xvfb did not start (scripts/bootstrap.sh installs it)");
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }

 private:
  void TryStart(int number) {
    int fds[2];
    if (pipe(fds) != 0) Fail("no pipe");
    const std::string display = fmt::format(":{}", number);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      // -br: a black root, so that a window not drawn yet reads as zero.
      execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-br", nullptr);
      _exit(127);
    }
    close(fds[1]);
    // It writes the number once it holds the display, the newline once it takes clients; nothing
    // when it ends.
    char text[16] = {};
    size_t got = 0;
    ssize_t n = 0;
    while (got < sizeof text - 1 && std::strchr(text, '\n') == nullptr &&
           (n = read(fds[0], text + got, sizeof text - 1 - got)) > 0) {
      got += static_cast<size_t>(n);
    }
    close(fds[0]);
    if (std::strchr(text, '\n') != nullptr) {
      name_ = display;
      return;
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

// Seconds from the start of one window run to its map and to its first paint.
struct Sample {
  double mapped = 0;
  double painted = 0;
};

std::optional<Sample> RunOnce(Display* d, const fs::path& exe, const fs::path& root) {
  bench::MakeOpenFolder(root);
  setenv("KESTRIM_SYSROOT", root.c_str(), 1);
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // the UI process joins it: one kill ends both
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(exe.c_str(), exe.c_str(), "--disable-self-update", "1", nullptr);
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the kill below cannot come before the child's own call
  const auto since = [start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::optional<Sample> sample;
  std::optional<double> mapped;
  while (Clock::now() - start < kPatience && waitpid(pid, nullptr, WNOHANG) == 0) {
    if (const std::optional<Shown> w = FindWindow(d)) {
      if (!mapped) mapped = since();
      if (Painted(d, *w)) {
        sample = Sample{*mapped, since()};
        break;
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The next run must not find this one's window: the server drops it with the client.
  for (int i = 0; i < 2500 && FindWindow(d); ++i) std::this_thread::sleep_for(kPoll);
  std::error_code ec;
  fs::remove_all(root, ec);
  return sample;
}

struct Installer {
  std::string name;
  fs::path exe;
  std::vector<std::optional<Sample>> rounds;  // nothing: no painted window in that round

  std::vector<double> Values(double Sample::*field) const {
    std::vector<double> values;
    for (const auto& sample : rounds) {
      if (sample) values.push_back((*sample).*field);
    }
    return values;
  }
  long Failed() const { return std::count(rounds.begin(), rounds.end(), std::nullopt); }
};

// "235 ms (199–710)": median, then min–max.
std::string Ms(const bench::Summary& s) {
  return fmt::format("{:.0f} ms ({:.0f}–{:.0f})", s.median * 1000, s.min * 1000, s.max * 1000);
}

int Bench(int argc, char** argv) {
  const auto [runs, compare] = bench::ParseRunOptions(argc, argv, 7);
  const Xvfb xvfb;
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  XSetErrorHandler(IgnoreXError);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) Fail("cannot open " + xvfb.name());

  const fs::path work = fs::temp_directory_path() / fmt::format("kestrim-bench-window-{}", getpid());
  bench::MakeOpenFolder(work);
  // Removed at the end, on a failure too; after the services (declared later) have stopped.
  const struct Removal {
    fs::path path;
    ~Removal() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removal{work};
  bench::DemoServices services;
  if (!services.Start(KESTRIM_DEMO_SERVICES, work)) Fail("the demo services did not start");
  std::ofstream(work / "settings.json") << bench::DemoSettings(0);

  std::vector<Installer> installers = {{"kestrim", KESTRIM_INSTALLER, {}}};
  if (!compare.empty()) installers.push_back({"compared", compare, {}});
  for (Installer& installer : installers) {
    const fs::path made = bench::MakeInstaller(KESTRIM_TRAILER, installer.exe, work / "settings.json", KESTRIM_DOVIX,
                                               work / installer.name);
    if (made.empty()) Fail("kestrim-trailer failed on " + installer.exe.string());
    installer.exe = made;
  }
  // One round first that is not counted: the first window on a fresh server, and the first start
  // of an installer just written, take longer, and would fall on whichever runs first.
  for (const Installer& installer : installers) RunOnce(display, installer.exe, work / (installer.name + "-warm-up"));
  for (int run = 0; run < runs; ++run) {
    for (Installer& installer : installers) {
      installer.rounds.push_back(
          RunOnce(display, installer.exe, work / fmt::format("{}-root-{}", installer.name, run)));
    }
  }
  XCloseDisplay(display);

  fmt::print("install window of the demo run on Xvfb {}, from the installer's start; {} runs, {} cores\n",
             xvfb.name(), runs, bench::CoreCount());
  fmt::print("  {:<20} {:<24} {}\n", "", "mapped", "first paint");
  bool all_ok = true;
  for (const Installer& installer : installers) {
    fmt::print("  {:<20} {:<24} {}{}\n", installer.name, Ms(bench::Summarize(installer.Values(&Sample::mapped))),
               Ms(bench::Summarize(installer.Values(&Sample::painted))),
               installer.Failed() ? fmt::format("  ({} runs without a painted window)", installer.Failed()) : "");
    all_ok = all_ok && installer.Failed() == 0;
  }
  if (installers.size() > 1) {
    // Round by round: both saw the same machine state.
    std::vector<double> difference;
    const Installer& ours = installers[0];
    const Installer& other = installers[1];
    for (size_t i = 0; i < ours.rounds.size(); ++i) {
      if (ours.rounds[i] && other.rounds[i]) difference.push_back(ours.rounds[i]->painted - other.rounds[i]->painted);
    }
    const bench::Summary d = bench::Summarize(difference);
    fmt::print("  first paint, kestrim − compared, per round: {:+.0f} ms ({:+.0f} to {:+.0f})\n", d.median * 1000,
               d.min * 1000, d.max * 1000);
  }
  return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_window: {}\n", e.what());
    return 1;
  }
}
