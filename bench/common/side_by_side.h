// Side-by-side rounds of a benchmark and their summary, the same for every benchmark.
//
// MeasureSideBySide runs each command once per round, in order, so ours and its peers see the
// same load; PrintSummary prints per command the median and min–max wall time, the median CPU
// time, throughput and peak memory, the core count, and for each peer the ratios ours / peer
// taken round by round (below 1: ours is quicker or smaller). The first command is ours. For a
// benchmark's main thread.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/common/measure.h"
#include "bench/common/summary.h"

namespace bench {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  bool quiet = false;  // its output goes to /dev/null
};

struct Series {
  std::string name;
  std::vector<Run> runs;  // one per round
};

// The rounds a benchmark was asked for with "--runs N" (default 3, at least 1).
inline int RunsFromArgs(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return 3;
}

// `before_each` runs before every single measurement, on a copy of the command it may change
// (to clear what the last one left, or to give it arguments of its own).
inline std::vector<Series> MeasureSideBySide(int rounds, const std::vector<Command>& commands,
                                             const std::function<void(Command&)>& before_each = {}) {
  std::vector<Series> series;
  for (const Command& c : commands) series.push_back({c.name, {}});
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      Command command = commands[i];
      if (before_each) before_each(command);
      series[i].runs.push_back(Measure(command.name, command.argv, command.quiet));
    }
  }
  return series;
}

// `amount` of `unit` (say 512 MiB) gives a throughput column; 0 leaves it out.
inline void PrintSummary(const std::string& title, const std::vector<Series>& series, double amount = 0,
                         const std::string& unit = "MiB") {
  if (series.empty()) return;
  const auto values = [](const Series& s, auto field) {
    std::vector<double> v;
    for (const Run& r : s.runs) v.push_back(field(r));
    return v;
  };
  const auto wall = [](const Run& r) { return r.wall; };
  const auto cpu = [](const Run& r) { return r.cpu; };
  const auto peak = [](const Run& r) { return r.peak_kib / 1024.0; };
  fmt::print("{} ({} runs, {} cores)\n", title, series.front().runs.size(), CoreCount());
  fmt::print("  {:<18} {:>8} {:>15} {:>8} {:>10} {:>9}\n", "tool", "wall s", "min-max", "cpu s",
             amount > 0 ? unit + "/s" : "", "peak MiB");
  for (const Series& s : series) {
    const Summary w = Summarize(values(s, wall));
    const bool failed = std::any_of(s.runs.begin(), s.runs.end(), [](const Run& r) { return !r.ok; });
    fmt::print("  {:<18} {:>8.2f} {:>15} {:>8.2f} {:>10} {:>9.1f}{}\n", s.name, w.median,
               fmt::format("{:.2f}-{:.2f}", w.min, w.max), Summarize(values(s, cpu)).median,
               amount > 0 ? fmt::format("{:.1f}", amount / w.median) : "", Summarize(values(s, peak)).median,
               failed ? "  (failed)" : "");
  }
  const Series& ours = series.front();
  for (std::size_t p = 1; p < series.size(); ++p) {
    std::vector<double> time, memory;
    for (std::size_t i = 0; i < std::min(ours.runs.size(), series[p].runs.size()); ++i) {
      time.push_back(ours.runs[i].wall / series[p].runs[i].wall);
      memory.push_back(static_cast<double>(ours.runs[i].peak_kib) / std::max(1L, series[p].runs[i].peak_kib));
    }
    const Summary t = Summarize(time), m = Summarize(memory);
    fmt::print("  {} / {}: time {:.2f} ({:.2f}-{:.2f}), memory {:.2f} ({:.2f}-{:.2f})\n", ours.name, series[p].name,
               t.median, t.min, t.max, m.median, m.min, m.max);
  }
}

}  // namespace bench
