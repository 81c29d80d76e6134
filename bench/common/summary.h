// Repeated runs of one measurement summed up: median, min and max of the samples, the machine's
// core count, and the printing every benchmark shares.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
};

inline Summary Summarize(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return {median, samples.front(), samples.back()};
}

inline long CoreCount() { return sysconf(_SC_NPROCESSORS_ONLN); }

// "1.23 s (1.20–1.31)": median, then min–max.
inline std::string FormatSeconds(const Summary& s) {
  return fmt::format("{:.2f} s ({:.2f}–{:.2f})", s.median, s.min, s.max);
}

}  // namespace bench
