// Extracts a 7z archive of mixed compressible and random data with our archive plugin and with
// `7zz x`, and prints the wall time, CPU time and peak memory of each and the ratios.
//
//   bench_extract [--size-mib 200]
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/measure.h"
#include "kits/archive/bit7z.h"

namespace fs = std::filesystem;

namespace {

// Files of text-like (compressible) and random data, half each.
std::vector<std::string> MakeSources(const fs::path& folder, long size_mib) {
  fs::create_directories(folder);
  std::vector<std::string> files;
  std::mt19937_64 gen(7);
  const char* words[] = {"kestrim ", "component ", "install ", "archive ", "setup ", "download ", "\n"};
  for (long i = 0; i < size_mib / 8; ++i) {
    const fs::path path = folder / fmt::format("part{:03}.{}", i, i % 2 ? "bin" : "txt");
    std::ofstream out(path, std::ios::binary);
    std::string block;
    block.reserve(8 << 20);
    if (i % 2) {
      while (block.size() < (8u << 20)) {
        const uint64_t w = gen();
        block.append(reinterpret_cast<const char*>(&w), 8);
      }
    } else {
      while (block.size() < (8u << 20)) block += words[gen() % 7];
      block.resize(8u << 20);
    }
    out << block;
    files.push_back(path.string());
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--extract") == 0) {
    try {
      bit7z::Bit7zLibrary library(KESTRIM_PLUGIN_PATH);
      bit7z::BitExtractor(library).Extract(argv[2], argv[3]);
      return 0;
    } catch (const bit7z::BitException& e) {
      std::fprintf(stderr, "extract failed (%d): %s\n", e.nativeCode(), e.what());
      return 1;
    }
  }
  long size_mib = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::atol(argv[i + 1]);
  }
  if (system("command -v 7zz >/dev/null") != 0) {
    std::fprintf(stderr, "7zz not found (scripts/bootstrap.sh installs the 7zip package)\n");
    return 1;
  }
  const fs::path work = fs::temp_directory_path() / fmt::format("kestrim-bench-extract-{}", getpid());
  const std::vector<std::string> files = MakeSources(work / "src", size_mib);
  const fs::path archive = work / "bench.7z";
  std::vector<std::string> create = {"7zz", "a", "-bd", "-bso0", "-mx=5", archive.string()};
  create.insert(create.end(), files.begin(), files.end());
  if (!bench::Measure("create", create).ok) return 1;

  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<bench::Run> runs;
  runs.push_back(bench::Measure("kestrim", {self, "--extract", archive.string(), (work / "ours").string()}));
  runs.push_back(bench::Measure("7zz x", {"7zz", "x", "-bd", "-bso0", "-y", "-o" + (work / "7zz").string(), archive.string()}));
  fs::remove_all(work);

  fmt::print("{} MiB of files, archive made by 7zz -mx=5\n", size_mib);
  fmt::print("{:<10} {:>8} {:>8} {:>10} {:>10} {:>10}\n", "tool", "wall s", "cpu s", "peak MiB", "wall/ours", "mem/ours");
  for (const bench::Run& r : runs) {
    fmt::print("{:<10} {:>8.2f} {:>8.2f} {:>10.1f} {:>10.2f} {:>10.2f}{}\n", r.name, r.wall, r.cpu, r.peak_kib / 1024.0,
               r.wall / runs[0].wall, static_cast<double>(r.peak_kib) / runs[0].peak_kib, r.ok ? "" : "  (failed)");
  }
  return runs[0].ok && runs[1].ok ? 0 : 1;
}
