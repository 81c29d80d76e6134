// Extracts 7z archives (made by `7zz a -mx=5`) with our archive plugin (`kestrim-extract`) and
// with `7zz x`, side by side, and prints per tool the median and range of the wall time over the
// runs, the median CPU time, the peak memory, and our ratios against 7zz.
//
//   bench_extract [--size-mib 200] [--small-files 20000] [--runs 3]
//
// Two archives: --size-mib of mixed files (8 MiB each, text-like and random by halves), and
// --small-files small files (0.5-16 KiB, text-like, in 100 folders); 0 leaves one out.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/measure.h"
#include "bench/common/summary.h"

namespace fs = std::filesystem;

namespace {

const char* const kWords[] = {"kestrim ", "component ", "install ", "archive ", "setup ", "download ", "\n"};

// Appends random words until the block reaches the size, then truncates so the result is exactly
// `size` bytes. The extra reserve covers the overshoot of the last word.
std::string Text(std::mt19937_64& gen, std::size_t size) {
  std::string block;
  block.reserve(size + 16);
  while (block.size() < size) block += kWords[gen() % 7];
  block.resize(size);
  return block;
}

void Write(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Files of text-like (compressible) and random data, half each.
void MakeMixed(const fs::path& folder, long size_mib) {
  std::mt19937_64 gen(7);
  // Makes size_mib / 8 files of 8 MiB each, dropping any remainder. For example, 200 gives 25
  // files and 20 gives 2 files (16 MiB).
  for (long i = 0; i < size_mib / 8; ++i) {
    std::string block;
    // Odd indices are random .bin files and even ones are text .txt files. So 25 files give 13
    // text files and 12 random ones.
    if (i % 2) {
      block.reserve(8 << 20);
      while (block.size() < (8u << 20)) {
        const uint64_t w = gen();
        block.append(reinterpret_cast<const char*>(&w), 8);
      }
    } else {
      block = Text(gen, 8u << 20);
    }
    Write(folder / fmt::format("part{:03}.{}", i, i % 2 ? "bin" : "txt"), block);
  }
}

void MakeSmall(const fs::path& folder, long count) {
  std::mt19937_64 gen(11);
  for (long i = 0; i < count; ++i) {
    // Sizes run from 512 to 16895 bytes. Because of i % 100, file i lands in dir00..dir99, e.g.
    // file 00123 goes into dir23.
    Write(folder / fmt::format("dir{:02}/file{:05}.txt", i % 100, i), Text(gen, 512 + gen() % (16 << 10)));
  }
}

struct Tool {
  std::string name;
  std::vector<bench::Run> runs;
};

// Runs ours and 7zz alternately, each into a fresh folder.
std::vector<Tool> Race(const fs::path& work, const fs::path& archive, int runs) {
  // kestrim-extract is found beside this benchmark's own executable, resolved through
  // /proc/self/exe.
  const std::string ours = (fs::canonical("/proc/self/exe").parent_path() / "kestrim-extract").string();
  std::vector<Tool> tools{{"kestrim", {}}, {"7zz x", {}}};
  for (int r = 0; r < runs; ++r) {
    const fs::path out = work / "out";
    // Clearing out before each tool keeps either one from extracting over files the other left.
    // Clearing it after the round stops the last output from lingering.
    fs::remove_all(out);
    tools[0].runs.push_back(bench::Measure("kestrim", {ours, archive.string(), out.string()}));
    fs::remove_all(out);
    tools[1].runs.push_back(bench::Measure("7zz x", {"7zz", "x", "-bd", "-bso0", "-y", "-o" + out.string(), archive.string()}));
    fs::remove_all(out);
  }
  return tools;
}

bool Report(const std::string& title, const std::vector<Tool>& tools) {
  fmt::print("\n{}\n", title);
  fmt::print("{:<10} {:>9} {:>15} {:>9} {:>10} {:>10} {:>10}\n", "tool", "wall s", "wall min-max", "cpu s", "peak MiB",
             "wall/7zz", "mem/7zz");
  struct Row {
    bench::Summary wall, cpu;
    double peak = 0;
    bool ok = true;
  };
  std::vector<Row> rows;
  for (const Tool& t : tools) {
    Row row;
    std::vector<double> wall, cpu;
    for (const bench::Run& r : t.runs) {
      wall.push_back(r.wall);
      cpu.push_back(r.cpu);
      // Peak memory is the worst run, not the median as for wall and CPU time.
      row.peak = std::max(row.peak, r.peak_kib / 1024.0);
      // One failed run marks the whole tool as failed.
      row.ok = row.ok && r.ok;
    }
    row.wall = bench::Summarize(wall);
    row.cpu = bench::Summarize(cpu);
    rows.push_back(row);
  }
  // The reference is the last row, 7zz in Race's order, so its own ratio columns read 1.00. A zero
  // median or peak there would make the ratios divide by zero.
  const Row& ref = rows.back();
  bool ok = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    fmt::print("{:<10} {:>9.3f} {:>7.3f}-{:<7.3f} {:>9.3f} {:>10.1f} {:>10.2f} {:>10.2f}{}\n", tools[i].name, r.wall.median,
               r.wall.min, r.wall.max, r.cpu.median, r.peak, r.wall.median / ref.wall.median, r.peak / ref.peak,
               r.ok ? "" : "  (failed)");
    ok = ok && r.ok;
  }
  return ok;
}

// Builds the archive from the inputs, races both tools on it and reports. Returns false if
// creation or any extraction failed.
bool Scenario(const fs::path& work, const std::string& title, const std::vector<std::string>& inputs, int runs) {
  const fs::path archive = work / "bench.7z";
  std::vector<std::string> create = {"7zz", "a", "-bd", "-bso0", "-mx=5", archive.string()};
  create.insert(create.end(), inputs.begin(), inputs.end());
  // If `7zz a` fails, the scenario returns false without racing.
  if (!bench::Measure("create", create).ok) return false;
  const bool ok = Report(fmt::format("{}; archive {:.1f} MiB", title, fs::file_size(archive) / 1048576.0),
                         Race(work, archive, runs));
  // Removing the archive means the next scenario's `7zz a` starts a new archive instead of adding
  // to this one.
  fs::remove(archive);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long size_mib = 200, small_files = 20000;
  int runs = 3;
  // Options are read as flag and value pairs. An unknown pair is skipped, and a trailing flag with
  // no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--small-files") == 0) small_files = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  // Exits early when the shell finds no 7zz on PATH, since both creation and the race use it.
  if (system("command -v 7zz >/dev/null") != 0) {
    std::fprintf(stderr, "7zz not found (scripts/bootstrap.sh installs the 7zip package)\n");
    return 1;
  }
  const fs::path work = fs::temp_directory_path() / fmt::format("kestrim-bench-extract-{}", getpid());
  fmt::print("{} cores, {} runs per tool, median and min-max of each\n", bench::CoreCount(), runs);
  bool ok = true;
  if (size_mib > 0) {
    MakeMixed(work / "mixed", size_mib);
    // Putting `&& ok` after the call means the second scenario still runs when the first fails.
    ok = Scenario(work, fmt::format("{} MiB of mixed files", size_mib), {(work / "mixed").string() + "/"}, runs) && ok;
    // Deleting the mixed data before generating the small files keeps only one input set on disk
    // at a time.
    fs::remove_all(work / "mixed");
  }
  if (small_files > 0) {
    MakeSmall(work / "small", small_files);
    ok = Scenario(work, fmt::format("{} small files", small_files), {(work / "small").string() + "/"}, runs) && ok;
  }
  // Removes the small files and anything else left under the work folder.
  fs::remove_all(work);
  return ok ? 0 : 1;
}
