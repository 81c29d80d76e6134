// Summaries of repeated benchmark runs: median and range of a series of numbers.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

struct Summary {
  double median = 0, min = 0, max = 0;
};

inline Summary Summarize(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

}  // namespace bench
