// Runs a silent install of the demo component set against the demo services, and in the same
// run the same work done by `curl`, `md5sum`, `7zz x` and the component's "Setup.exe" in a
// row; prints the wall time of both (median and min–max of the runs, which alternate), their
// ratio, and the time of each stage of our install taken from the installer's log.
//
//   bench_install [--runs 3] [--compare OTHER/KestrimInstaller.exe]
//
// --compare runs another build of the installer in the same rounds (a before/after on one
// machine state) and prints its figures beside ours.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/demo_run.h"
#include "bench/common/measure.h"
#include "bench/common/summary.h"

namespace fs = std::filesystem;

namespace {

// Log lines that end each stage of a run, in order; the first stage starts at "log start".
struct Stage {
  const char* marker;
  const char* name;
};
constexpr Stage kStages[] = {
    {"not install rjf", "start-up"},
    {"request compinfo success", "component list"},
    {"[DownloadStage]: download success", "download and MD5"},
    {"set pre registery success", "install start, folders in registry"},
    {"install comps success", "extraction and Setup.exe"},
    {"set post registery success", "client type, experiment id, version"},
    {"NotifyInstallEnd", "uninstall entry, scheme, auto start, OEM"},
    {"install_task exit", "completion and store hand-off"},
    {"log end", "shut-down"},
};

// Seconds since midnight of a "[MM-DD HH:MM:SS.mmm]" log line.
std::optional<double> LineTime(const std::string& line) {
  int month = 0, day = 0, h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str(), "[%d-%d %d:%d:%d.%d]", &month, &day, &h, &m, &s, &ms) != 6) return std::nullopt;
  return h * 3600.0 + m * 60.0 + s + ms / 1000.0;
}

struct LogTimes {
  std::optional<double> start;
  std::vector<std::optional<double>> marks = std::vector<std::optional<double>>(std::size(kStages));
};

LogTimes ReadLog(const fs::path& log) {
  LogTimes times;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto t = LineTime(line);
    if (!t) continue;
    if (line.find("log start") != std::string::npos) times.start = t;
    for (size_t i = 0; i < std::size(kStages); ++i) {
      if (line.find(kStages[i].marker) != std::string::npos) times.marks[i] = t;
    }
  }
  return times;
}

// The walls and log stages of one installer's runs.
struct Installer {
  Installer(std::string name, fs::path exe) : name(std::move(name)), exe(std::move(exe)) {}
  std::string name;
  fs::path exe;
  std::vector<double> walls;
  std::map<size_t, std::vector<double>> stages;
  std::vector<double> outside_log;
  bool ok = true;

  void Run(const fs::path& root) {
    fs::create_directories(root);
    setenv("KESTRIM_SYSROOT", root.c_str(), 1);
    const bench::Run r = bench::Measure(name, {exe.string(), "--disable-self-update", "1"});
    ok = ok && r.ok;
    walls.push_back(r.wall);
    const LogTimes times = ReadLog(root / "home/.cache/Quorvix/Kestrim/kestrim_install.log");
    std::optional<double> previous = times.start;
    for (size_t i = 0; i < std::size(kStages); ++i) {
      if (previous && times.marks[i]) stages[i].push_back(*times.marks[i] - *previous);
      if (times.marks[i]) previous = times.marks[i];
    }
    const auto& end = times.marks[std::size(kStages) - 1];
    if (times.start && end) outside_log.push_back(r.wall - (*end - *times.start));
  }
};

// "1.23 s (1.20–1.31)" of a stage, "-" without samples.
std::string StageText(const std::map<size_t, std::vector<double>>& stages, size_t i) {
  const auto it = stages.find(i);
  return it == stages.end() ? "-" : bench::FormatSeconds(bench::Summarize(it->second));
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void Fail(const std::string& what) {
  fmt::print(stderr, "bench_install: {}\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [runs, compare] = bench::ParseRunOptions(argc, argv, 3);
  for (const char* tool : {"curl", "md5sum", "7zz"}) {
    if (system(fmt::format("command -v {} >/dev/null", tool).c_str()) != 0) {
      Fail(fmt::format("{} not found (scripts/bootstrap.sh installs it)", tool));
    }
  }
  const fs::path work = fs::temp_directory_path() / fmt::format("kestrim-bench-install-{}", getpid());
  bench::MakeOpenFolder(work);
  bench::DemoServices services;
  if (!services.Start(KESTRIM_DEMO_SERVICES, work)) Fail("the demo services did not start");
  const auto field = [&](const char* name) { return services.Field(name); };

  // The installer with its install settings (a silent run) and the device-id library beside it.
  Write(work / "settings.json", bench::DemoSettings(2));
  std::vector<Installer> installers = {Installer("kestrim", KESTRIM_INSTALLER)};
  if (!compare.empty()) installers.emplace_back("compared", compare);
  for (Installer& installer : installers) {
    const fs::path made = bench::MakeInstaller(KESTRIM_TRAILER, installer.exe, work / "settings.json",
                                               KESTRIM_DOVIX, work / installer.name);
    if (made.empty()) Fail("kestrim-trailer failed on " + installer.exe.string());
    installer.exe = made;
  }
  const fs::path archive = fs::path(field("data")) / "download" / "Kestrim.7z";

  // The same work in a row: download, digest, extraction, the component's own setup (which
  // reads the install folder from the registry, written beforehand as the installer does).
  const std::string pipeline_script =
      "set -e\n"
      "curl -sS --fail --cacert \"$2\" -o \"$3/Kestrim.7z\" \"$1\"\n"
      "md5sum \"$3/Kestrim.7z\" >/dev/null\n"
      "7zz x -bd -bso0 -y \"-o$3/Kestrim\" \"$3/Kestrim.7z\"\n"
      "\"$3/Kestrim/Setup.exe\" --install \"1\" --no-create-desktop-link \"1\" --no-create-start-menu-link \"1\"\n";

  std::vector<double> pipeline;
  bool all_ok = true;
  for (int run = 0; run < runs; ++run) {
    for (Installer& installer : installers) installer.Run(work / fmt::format("{}-root-{}", installer.name, run));

    const fs::path proot = work / fmt::format("pipeline-{}", run);
    const fs::path folder = proot / "download";
    fs::create_directories(folder);
    setenv("KESTRIM_SYSROOT", proot.c_str(), 1);
    const bool prepared =
        bench::Measure("reg", {KESTRIM_REG, "add", "HKLM\\SOFTWARE\\Quorvix\\Kestrim", "InstallPath", "REG_SZ",
                               (proot / "opt/Quorvix/Kestrim").string()})
            .ok;
    const bench::Run p = bench::Measure(
        "pipeline", {"sh", "-c", pipeline_script, "sh", field("download_url"), field("ca_bundle"), folder.string()});
    all_ok = all_ok && prepared && p.ok;
    pipeline.push_back(p.wall);
  }

  std::error_code ec;
  const uintmax_t archive_bytes = fs::file_size(archive, ec);
  const double archive_kib = ec ? 0 : static_cast<double>(archive_bytes) / 1024;
  services.Stop();
  fs::remove_all(work, ec);

  for (const Installer& installer : installers) all_ok = all_ok && installer.ok;
  const Installer& ours = installers.front();
  const bench::Summary o = bench::Summarize(ours.walls);
  const bench::Summary p = bench::Summarize(pipeline);
  fmt::print("silent install of the demo component set ({:.1f} KiB archive) on loopback; {} runs, {} cores\n",
             archive_kib, runs, bench::CoreCount());
  fmt::print("wall, median (min–max):\n");
  fmt::print("  {:<42} {}\n", "kestrim (KestrimInstaller.exe, silent)", bench::FormatSeconds(o));
  if (installers.size() > 1) {
    fmt::print("  {:<42} {}\n", "compared installer", bench::FormatSeconds(bench::Summarize(installers[1].walls)));
  }
  fmt::print("  {:<42} {}\n", "pipeline (curl, md5sum, 7zz x, Setup.exe)", bench::FormatSeconds(p));
  fmt::print("  {:<42} {:.2f}x, {:+.2f} s\n", "kestrim / pipeline (medians)", p.median > 0 ? o.median / p.median : 0,
             o.median - p.median);
  fmt::print("stages of our install from its log, median (min–max){}:\n",
             installers.size() > 1 ? "; then the compared installer's" : "");
  const auto row = [&](const char* name, const std::function<std::string(const Installer&)>& text) {
    std::string line = fmt::format("  {:<42}", name);
    for (const Installer& installer : installers) line += fmt::format(" {:<22}", text(installer));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    fmt::print("{}\n", line);
  };
  for (size_t i = 0; i < std::size(kStages); ++i) {
    row(kStages[i].name, [i](const Installer& installer) { return StageText(installer.stages, i); });
  }
  row("process start and exit (outside the log)", [](const Installer& installer) {
    return installer.outside_log.empty() ? std::string("-")
                                         : bench::FormatSeconds(bench::Summarize(installer.outside_log));
  });
  if (!all_ok) fmt::print("(some runs failed)\n");
  return all_ok ? 0 : 1;
}
