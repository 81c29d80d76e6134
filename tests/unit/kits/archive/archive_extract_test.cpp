// Extraction by the archive plugin of archives made by 7zz in the forms the parallel path takes
// (and the damage and obstacles it hands to the sequential path): the output tree must be the
// source tree, file by file, with modification times and modes that only the owner can write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "kits/archive/bit7z.h"
#include "tests/support/install/component_archive.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {
namespace fs = std::filesystem;

fs::path Root() { return testing_support::SandboxRootOfTest(); }
std::string Plugin() { return testing_support::LibPath("lib7za.so").string(); }

bool Has7zz() { return std::system("command -v 7zz >/dev/null 2>&1") == 0; }

using testing_support::ReadText;

void WriteFile(const fs::path& p, const std::string& data, mode_t mode, time_t mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  chmod(p.c_str(), mode);
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::string Text(std::mt19937_64& gen, std::size_t size) {
  static const char* const words[] = {"kestrim ", "component ", "setup ", "archive\n"};
  std::string s;
  while (s.size() < size) s += words[gen() % 4];
  s.resize(size);
  return s;
}

std::string Random(std::mt19937_64& gen, std::size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Large text and random files, small files in nested folders, empty files and an empty folder,
// several modes and times.
void MakeSource(const fs::path& src) {
  std::mt19937_64 gen(5);
  WriteFile(src / "big.txt", Text(gen, 3 << 20), 0644, 1700000000);
  WriteFile(src / "big.bin", Random(gen, 2 << 20), 0600, 1700000100);
  WriteFile(src / "Setup.exe", Text(gen, 70000), 0755, 1700000200);
  for (int i = 0; i < 120; ++i) {
    WriteFile(src / ("dir" + std::to_string(i % 6)) / ("sub" + std::to_string(i % 2)) / ("f" + std::to_string(i)),
              Text(gen, 1 + gen() % 9000), i % 3 ? 0644 : 0444, 1700001000 + i);
  }
  WriteFile(src / "empty.txt", "", 0640, 1700002000);
  WriteFile(src / "dir1/empty", "", 0644, 1700002001);
  fs::create_directories(src / "hollow");
  chmod((src / "hollow").c_str(), 0750);
}

struct Node {
  bool dir;
  std::string data;
  mode_t mode;
  time_t mtime;
};

std::map<std::string, Node> Tree(const fs::path& root) {
  std::map<std::string, Node> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    const bool dir = S_ISDIR(st.st_mode);
    // Folders keep their times only when the archive lists them; their contents are compared.
    tree[fs::relative(e.path(), root).string()] = {dir, dir ? "" : ReadText(e.path()), st.st_mode & 07777,
                                                   dir ? 0 : st.st_mtime};
  }
  return tree;
}

void ExpectSameTree(const fs::path& expected, const fs::path& actual, const std::string& what) {
  const auto want = Tree(expected), got = Tree(actual);
  ASSERT_EQ(want.size(), got.size()) << what;
  for (const auto& [path, node] : want) {
    const auto it = got.find(path);
    ASSERT_NE(it, got.end()) << what << ": " << path;
    EXPECT_EQ(it->second.dir, node.dir) << what << ": " << path;
    EXPECT_TRUE(it->second.data == node.data) << what << ": content of " << path;
    // Nobody but the owner may write, whatever the archive says.
    const mode_t mode = node.dir || (node.mode & 0111) ? 0755 : 0644;
    EXPECT_EQ(it->second.mode, mode) << what << ": mode of " << path;
    EXPECT_EQ(it->second.mtime, node.mtime) << what << ": time of " << path;
  }
}

fs::path Make7z(const std::string& name, const std::string& options) {
  const fs::path archive = Root() / (name + ".7z");
  const std::string cmd = "cd '" + Root().string() + "' && 7zz a -bd -bso0 -bse0 " + options + " '" + archive.string() +
                          "' src/ >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return archive;
}

struct ArchiveForm {
  const char* name;
  const char* options;
};

void PrintTo(const ArchiveForm& form, std::ostream* os) { *os << form.options; }

const ArchiveForm kForms[] = {
    {"solid", "-mx=5"},
    {"solid, cut at dictionary resets", "-m0=LZMA2:d=256k:c=512k -mmt=4"},
    {"non-solid", "-mx=5 -ms=off"},
    {"x86 filter", "-mx=5 -mf=BCJ"},
    {"LZMA", "-m0=LZMA -mx=3"},
    {"x86 filter with LZMA", "-m0=BCJ -m1=LZMA -mx=3"},
    {"stored", "-mx=0"},
};

// One test per form: each packs and unpacks a few megabytes, and together they took longer than
// one test's bound on a busy machine.
class ArchiveExtractionForm : public ::testing::TestWithParam<ArchiveForm> {};

TEST_P(ArchiveExtractionForm, GivesTheSourceTree) {
  if (!Has7zz()) GTEST_SKIP() << "7zz not installed";
  MakeSource(Root() / "src");
  bit7z::Bit7zLibrary library(Plugin());
  const fs::path archive = Make7z("a", GetParam().options);
  const fs::path out = Root() / "out";
  bit7z::BitExtractor(library).Extract(archive.string(), out.string());
  ExpectSameTree(Root() / "src", out / "src", GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(ArchiveExtraction, ArchiveExtractionForm, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<ArchiveForm>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// Every file below `root` with its bytes.
std::map<std::string, std::string> Contents(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) files[fs::relative(e.path(), root).string()] = ReadText(e.path());
  }
  return files;
}

// What `7zz x` makes of the archive in `reference` (over what it already holds).
std::map<std::string, std::string> As7zzExtracts(const fs::path& archive, const fs::path& reference) {
  const std::string cmd = "7zz x -y -bd -bso0 -bse0 -o'" + reference.string() + "' '" + archive.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return Contents(reference);
}

void ExpectSameFiles(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got,
                     const std::string& what) {
  for (const auto& [path, data] : want) {
    const auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << what << ": missing " << path;
    } else {
      EXPECT_TRUE(it->second == data) << what << ": content of " << path;
    }
  }
  for (const auto& [path, data] : got) EXPECT_TRUE(want.count(path)) << what << ": extra " << path;
}

// Programs 7zz packs behind a branch filter, in the coders the plugin's own decoders take and
// in those only libarchive has. 7zz picks BCJ2 at -mx=9 by itself for real x86-64 programs;
// the small fixture needs it asked for.
struct FilteredForm {
  const char* name;
  const char* options;
  const char* method;  // as `7zz l -slt` shows the program's
  bool x86;
};

const FilteredForm kFilteredForms[] = {
    {"BCJ2", "-mx=9 -mf=BCJ2", "BCJ2 LZMA2", true},
    {"ARM64 with LZMA2", "-mf=ARM64", "ARM64 LZMA2", false},
    {"ARM64 with PPMd", "-m0=PPMd -mf=ARM64", "ARM64 PPMD", false},
    {"ARM64 with BZip2", "-m0=BZip2 -mf=ARM64", "ARM64 BZip2", false},
    {"ARM64 with Deflate", "-m0=Deflate -mf=ARM64", "ARM64 Deflate", false},
};

TEST(ArchiveExtraction, FilteredProgramsExtractAs7zzDoes) {
  if (!Has7zz()) GTEST_SKIP() << "7zz not installed";
  bit7z::Bit7zLibrary library(Plugin());
  std::mt19937_64 gen(9);
  int n = 0;
  for (const FilteredForm& form : kFilteredForms) {
    SCOPED_TRACE(form.name);
    const fs::path src = Root() / ("src" + std::to_string(n));
    WriteFile(src / "bin/program", form.x86 ? testing_support::X86_64Elf() : testing_support::Arm64Elf(), 0755,
              1700000000);
    WriteFile(src / "readme.txt", Text(gen, 50000), 0644, 1700000100);
    const fs::path archive = Root() / ("filtered" + std::to_string(n) + ".7z");
    const std::string cmd = "cd '" + src.string() + "' && 7zz a -bd -bso0 -bse0 " + form.options + " '" +
                            archive.string() + "' . >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const fs::path listing = Root() / ("listing" + std::to_string(n));
    ASSERT_EQ(std::system(("7zz l -slt '" + archive.string() + "' > '" + listing.string() + "'").c_str()), 0);
    EXPECT_NE(ReadText(listing).find(std::string("Method = ") + form.method), std::string::npos) << ReadText(listing);

    const fs::path out = Root() / ("out" + std::to_string(n));
    try {
      bit7z::BitExtractor(library).Extract(archive.string(), out.string());
    } catch (const bit7z::BitException& e) {
      ADD_FAILURE() << e.what() << " (" << e.nativeCode() << ")";
    }
    ExpectSameFiles(As7zzExtracts(archive, Root() / ("reference" + std::to_string(n++))), Contents(out), form.name);
  }
}

TEST(ArchiveExtraction, ReplacesWhatIsAlreadyThereAndKeepsTheRest) {
  if (!Has7zz()) GTEST_SKIP() << "7zz not installed";
  MakeSource(Root() / "src");
  const fs::path archive = Make7z("a", "-m0=LZMA2:d=256k:c=512k -mmt=4");
  bit7z::Bit7zLibrary library(Plugin());
  const fs::path out = Root() / "out";
  WriteFile(out / "src/big.txt", "stale", 0600, 1);
  WriteFile(out / "unrelated.txt", "keep", 0600, 1);
  bit7z::BitExtractor(library).Extract(archive.string(), out.string());
  EXPECT_EQ(ReadText(out / "unrelated.txt"), "keep");
  fs::remove(out / "unrelated.txt");
  ExpectSameTree(Root() / "src", out / "src", "over a stale file");
}

// Names the plugin might take for the new copy of a file it replaces: the archive's own entries
// and what the destination holds must come out as `7zz x` leaves them.
struct NameCase {
  const char* name;
  const char* options;
  std::vector<std::pair<std::string, std::size_t>> files;  // in the archive's order, with sizes
  std::vector<std::string> there_before;                   // in the destination
  bool twice;                                              // extracted twice into one folder
};

const NameCase kNameCases[] = {
    {"an entry named as the new copy of the file after it", "-mx=1", {{".kestrim-1.part", 3000}, {"a", 5000}},
     {"a"}, false},
    // Each in a folder of its own, unpacked side by side (the larger first): the new copy of "a"
    // is open while the other entry is written.
    {"the same, unpacked side by side", "-mx=1 -ms=off", {{".kestrim-1.part", 2 << 20}, {"a", 3 << 20}}, {"a"},
     false},
    {"a file of that name the archive does not hold", "-mx=1", {{"a", 5000}}, {"a", ".kestrim-0.part"}, false},
    {"a second extraction over the first", "-mx=1", {{".kestrim-1.part", 3000}, {"a", 5000}}, {}, true},
};

TEST(ArchiveExtraction, EntriesAndFilesThereMeetNoNameOfThePlugin) {
  if (!Has7zz()) GTEST_SKIP() << "7zz not installed";
  bit7z::Bit7zLibrary library(Plugin());
  std::mt19937_64 gen(11);
  int n = 0;
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(n++);
    const fs::path src = Root() / ("names" + id);
    std::string list;
    for (const auto& [name, size] : c.files) {
      WriteFile(src / name, Random(gen, size), 0644, 1700000000);
      list += " '" + name + "'";
    }
    const fs::path archive = Root() / ("names" + id + ".7z");
    const std::string cmd =
        "cd '" + src.string() + "' && 7zz a -bd -bso0 -bse0 " + c.options + " '" + archive.string() + "'" + list;
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    const fs::path out = Root() / ("out" + id), reference = Root() / ("reference" + id);
    for (const fs::path& folder : {out, reference}) {
      for (const std::string& name : c.there_before) WriteFile(folder / name, "there before: " + name, 0644, 1);
    }
    for (int round = 0; round < (c.twice ? 2 : 1); ++round) {
      try {
        bit7z::BitExtractor(library).Extract(archive.string(), out.string());
      } catch (const bit7z::BitException& e) {
        ADD_FAILURE() << e.what() << " (" << e.nativeCode() << ")";
      }
    }
    ExpectSameFiles(As7zzExtracts(archive, reference), Contents(out), c.name);
  }
}

TEST(ArchiveExtraction, DamagedDataFailsWithACodeAndLeavesOtherFilesAlone) {
  if (!Has7zz()) GTEST_SKIP() << "7zz not installed";
  MakeSource(Root() / "src");
  bit7z::Bit7zLibrary library(Plugin());
  for (const char* options : {"-m0=LZMA2:d=256k:c=512k -mmt=4", "-mx=0"}) {
    const fs::path archive = Make7z("a", options);
    // One byte inside the packed data of the stretch that holds the random file.
    std::string bytes = ReadText(archive);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    const fs::path out = Root() / "out";
    WriteFile(out / "unrelated.txt", "keep", 0600, 1);
    try {
      bit7z::BitExtractor(library).Extract(archive.string(), out.string());
      ADD_FAILURE() << options << ": damaged data was extracted";
    } catch (const bit7z::BitException& e) {
      EXPECT_NE(e.nativeCode(), 0) << options;
    }
    EXPECT_EQ(ReadText(out / "unrelated.txt"), "keep") << options;
    fs::remove_all(out);
    fs::remove(archive);
  }
}

}  // namespace
