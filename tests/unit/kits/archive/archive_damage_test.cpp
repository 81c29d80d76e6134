// The archive plugin against 7z archives whose headers lie, and against archives it must read
// that its sequential reader cannot: each case is extracted in a child process, which must not
// crash, must give the expected result code within a memory bound, and must leave the expected
// files (with modes nobody but the owner can write) on disk.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "kits/archive/plugin/parallel_extract.h"
#include "tests/support/child_memory.h"
#include "tests/support/install/component_archive.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {
namespace fs = std::filesystem;
using testing_support::Raw7z;

// Each case writes its archive and output folder below this per-test sandbox root.
fs::path Root() { return testing_support::SandboxRootOfTest(); }

using testing_support::ReadText;

// The defaults (exited false, rc -1, empty message, no growth) are what a child that died by a
// signal or could not be run reports; the fields are filled only after a normal exit.
struct Outcome {
  bool exited = false;  // normally, not by a signal
  int rc = -1;
  std::string message;
  // Growth of the child's peak resident memory as MeasureInChild reports it, compared in the test
  // against the case's peak_mib bound.
  std::uint64_t peak_growth_bytes = 0;
};

// Extracts in a child process (a crash or a runaway allocation stays there) and measures its
// peak resident memory.
Outcome ExtractInChild(const fs::path& archive, const fs::path& out) {
  // The plugin's path is resolved before MeasureInChild is called, so the child only has to dlopen
  // it.
  const std::string plugin = testing_support::LibPath("lib7za.so").string();
  const auto run = testing_support::MeasureInChild(
      [&](std::string& message) -> std::int64_t {
        // If dlopen, dlsym or open fails, extract stays null or fd stays negative, and the child
        // returns -1 instead of calling through a null pointer.
        void* lib = dlopen(plugin.c_str(), RTLD_NOW);
        using Extract = int (*)(int, const char*, char*, size_t);
        const auto extract = lib ? reinterpret_cast<Extract>(dlsym(lib, "k7z_extract_fd")) : nullptr;
        const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        // Zero-filled so the message is empty when the plugin writes nothing; the plugin gets the
        // buffer's full 512-byte size.
        char text[512] = "";
        const int rc = extract && fd >= 0 ? extract(fd, out.c_str(), text, sizeof text) : -1;
        message = text;
        // The returned value reaches the parent as run->result, and the message as run->text.
        return rc;
      },
      {.always_fork = true});
  Outcome outcome;
  // No result, or an end by signal, returns the defaults with exited false, which the test's
  // ASSERT reports as a crash.
  if (!run || run->end_signal != 0) return outcome;
  outcome.exited = true;
  outcome.rc = static_cast<int>(run->result);
  outcome.message = run->text;
  outcome.peak_growth_bytes = run->peak_growth_bytes;
  return outcome;
}

// Raw deflate, which the plugin's fast path has libarchive decode.
std::string Deflate(const std::string& data) {
  // Zeroed so zalloc, zfree and opaque are null, which makes zlib use its default allocators.
  z_stream z{};
  // A windowBits of -15 gives raw deflate with no zlib header or Adler-32 trailer; level 6 and
  // memLevel 8 are zlib's usual settings.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized by deflateBound, so the single deflate call with Z_FINISH below has room
  // for all output; it is then cut to total_out.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Builds a copy-coded solid folder from the streams, then swaps its coder for deflate and
// compresses its packed bytes; only the coder and the packed bytes change here.
Raw7z::Folder DeflateFolder(const std::vector<std::string>& streams) {
  Raw7z::Folder f = testing_support::SolidFolder(streams, testing_support::k7zCopy);
  f.coders = {{testing_support::k7zDeflate, ""}};
  f.packed = Deflate(f.packed);
  return f;
}

// File and Folder differ only in the two flags they pass; Folder defaults its attributes to 0x10,
// the DOS directory bit, while File leaves them unset.
Raw7z::File File(const std::u16string& name, std::optional<uint32_t> attributes = std::nullopt) {
  return {name, true, false, attributes};
}
Raw7z::File Folder(const std::u16string& name, std::optional<uint32_t> attributes = 0x10) {
  return {name, false, true, attributes};
}

const std::string kText = "kestrim component text, unchanged by any branch filter\n";
// 0x20 is the DOS archive bit; 0x21 adds the read-only bit 0x01.
constexpr uint32_t kWindowsFile = 0x20, kWindowsReadOnly = 0x21;
// 7-Zip keeps a Unix mode in the high 16 bits with 0x8000 marking it present; UnixMode(0100777) is
// 0x8000 | (0x81FF << 16) = 0x81FF8000.
constexpr uint32_t UnixMode(uint32_t mode) { return 0x8000 | (mode << 16); }

// Every file and folder below `out`, none writable by group or others.
void ExpectOwnerOnlyWrite(const fs::path& out) {
  // lstat looks at each entry itself, so a link is judged by its own mode; 022 selects the group
  // and other write bits.
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << e.path();
  }
}

// Permission bits including setuid, setgid and sticky, or 0 when lstat fails, so a missing file
// fails every mode check except one for 0.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Deep(3) is u"d/d/d/f": the given number of folders, then a file; Deep(30000) is 60001 characters
// long.
std::u16string Deep(std::size_t levels) {
  std::u16string name;
  for (std::size_t i = 0; i < levels; ++i) name += u"d/";
  return name + u"f";
}

// Made on Windows: DOS attributes only (libarchive makes files 0666 and folders 0777 of them),
// but for one file with a Unix mode of 0777; "existing" is there before with 0700.
const std::vector<std::string> kWindowsStreams = {"#!/bin/sh\n", kText, kText};
// The two folders take no streams, so the three streams go in order to Setup.exe, readme.txt and
// tool; Setup.exe gets the shebang yet is still expected at 0644.
Raw7z WindowsMade(Raw7z::Folder folder) {
  Raw7z a;
  a.folders = {std::move(folder)};
  a.files = {Folder(u"app"), Folder(u"existing"), File(u"app/Setup.exe", kWindowsFile),
             File(u"app/readme.txt", kWindowsReadOnly), File(u"tool", UnixMode(0100777))};
  return a;
}
// chmod after creating sets exactly 0700 whatever the umask was when the folder was made.
void MakeExistingFolder(const fs::path& out) {
  fs::create_directories(out / "existing");
  chmod((out / "existing").c_str(), 0700);
}
// DOS-only entries must come out as 0755 folders and 0644 files, read-only bit or not; the 0777
// Unix mode of tool must lose its group and other write bits but keep execute.
void ExpectWindowsModes(const fs::path& out) {
  EXPECT_EQ(Mode(out / "app"), 0755u);
  EXPECT_EQ(Mode(out / "existing"), 0700u);  // never loosened
  EXPECT_EQ(Mode(out / "app/Setup.exe"), 0644u);
  EXPECT_EQ(Mode(out / "app/readme.txt"), 0644u);
  EXPECT_EQ(Mode(out / "tool"), 0755u);
  EXPECT_EQ(ReadText(out / "app/readme.txt"), kText);
  EXPECT_EQ(ReadText(out / "tool"), kText);
}

// The archive with one folder entry twice, which the fast path leaves to the sequential one
// (libarchive makes one folder of it).
Raw7z Sequential(Raw7z a) {
  // The added entries carry the directory attribute only when the archive's first entry has
  // attributes, so they follow the archive's own style.
  const std::optional<uint32_t> attributes = a.files.front().attributes ? std::optional<uint32_t>(0x10) : std::nullopt;
  a.files.push_back(Folder(u"twice", attributes));
  a.files.push_back(Folder(u"twice", attributes));
  return a;
}

// One file "big" that says it is 1 TiB, with the folder's few bytes.
Raw7z Huge(Raw7z::Folder folder) {
  Raw7z a;
  a.folders = {std::move(folder)};
  // Every unpack size becomes 1 TiB (1099511627776 bytes) and the CRC is dropped, so only the data
  // ending early can expose the damage.
  a.folders[0].unpack_sizes.assign(a.folders[0].unpack_sizes.size(), uint64_t{1} << 40);
  a.folders[0].stream_sizes = {uint64_t{1} << 40};
  a.folders[0].crcs = {std::nullopt};
  a.files = {File(u"big")};
  return a;
}

Raw7z LoneSurrogate(Raw7z::Folder folder) {
  Raw7z a;
  a.folders = {std::move(folder)};
  // 0xD800 is a high surrogate with no low one after it; the checks expect it to come out as
  // U+FFFD, the UTF-8 bytes EF BF BD.
  a.files = {File(std::u16string(u"bad") + char16_t(0xD800) + u"name")};
  return a;
}

// succeeds expects rc 0, otherwise any nonzero rc; prepare runs on the output folder before
// extraction, check after it; peak_mib bounds memory growth in MiB.
struct Case {
  const char* name;
  std::function<Raw7z()> archive;
  bool succeeds;
  std::function<void(const fs::path& out)> check;
  std::function<void(const fs::path& out)> prepare = {};
  long peak_mib = 256;
};

const Case kCases[] = {
    {"Windows attributes, fast path", [] { return WindowsMade(testing_support::SolidFolder(kWindowsStreams)); }, true,
     ExpectWindowsModes, MakeExistingFolder},
    {"Windows attributes, sequential path", [] { return Sequential(WindowsMade(DeflateFolder(kWindowsStreams))); }, true,
     ExpectWindowsModes, MakeExistingFolder},
    {"a name 30000 levels deep",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({kText})};
       // The check looks only 20 levels down: none of the deep path may be created, not even its
       // first folders.
       a.files = {File(Deep(30000))};
       return a;
     },
     false, [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d")); }},
    {"a name 300 levels deep",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({kText})};
       a.files = {File(Deep(300))};
       return a;
     },
     false, [](const fs::path&) {}},
    {"more streams declared than the header can hold",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({kText})};
       // One real stream but 99999999 declared; the lower 128 MiB bound passed below catches
       // memory sized by the declared count.
       a.declared_streams = 99999999;
       a.files = {File(u"a")};
       return a;
     },
     false, [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "a")); }, {}, 128},
    {"more folders declared than the header can hold",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({kText})};
       // 1 << 22 is 4194304 declared folders against one real one, with the same 128 MiB bound.
       a.declared_folders = 1 << 22;
       a.files = {File(u"a")};
       return a;
     },
     false, [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "a")); }, {}, 128},
    {"a pack position that wraps round to the signature header",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({std::string(32, 'x')}, testing_support::k7zCopy)};
       a.folders[0].crcs = {std::nullopt};
       // This is 2^64 - 32, so adding the 32 packed bytes wraps to offset 0; with the CRC dropped,
       // only the position check can reject it.
       a.pack_pos = ~uint64_t{0} - 31;
       a.files = {File(u"a")};
       return a;
     },
     false, [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "a")); }},
    {"a declared size smaller than the stream",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({kText})};
       a.folders[0].unpack_sizes = {10};
       a.folders[0].stream_sizes = {10};
       // The CRC matches the first 10 bytes, so it passes; the rejection must come from the stream
       // holding more than the declared size.
       a.folders[0].crcs = {testing_support::Crc32(kText.substr(0, 10))};
       a.files = {File(u"a")};
       return a;
     },
     false, [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "a")); }},
    {"LZMA2 with bytes after its end",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({kText})};
       a.folders[0].packed += "trailing";
       a.files = {File(u"a")};
       return a;
     },
     false, [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "a")); }},
    {"a branch filter whose inner size lies",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({kText}, testing_support::k7zLzma2, testing_support::k7zX86)};
       // With LZMA2 and the x86 filter the folder has two coders; raising the second unpack size
       // by 7 makes their sizes disagree.
       a.folders[0].unpack_sizes[1] += 7;
       a.files = {File(u"a")};
       return a;
     },
     false, [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "a")); }},
    {"an empty stream whose CRC is not that of nothing",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({"", kText})};
       // The CRC-32 of no bytes is 0, so any nonzero value must fail the empty file.
       a.folders[0].crcs[0] = 0x12345678;
       a.files = {File(u"empty"), File(u"b")};
       return a;
     },
     false, [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "empty")); }},
    {"a 1 TiB file whose data ends early, fast path",
     [] { return Huge(testing_support::SolidFolder({kText}, testing_support::k7zCopy)); }, false,
     [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "big")); }},
    {"a 1 TiB file whose data ends early, fast path through libarchive", [] { return Huge(DeflateFolder({kText})); },
     false, [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "big")); }},
    {"a 1 TiB file whose data ends early, sequential path", [] { return Sequential(Huge(DeflateFolder({kText}))); }, false,
     [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "big")); }},
    {"a CRC failure in the middle of a solid folder",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({"first " + kText, "second " + kText, "third " + kText})};
       // Flipping every bit of b's CRC must drop only b: a and c still come out, and the overall
       // rc must be nonzero.
       a.folders[0].crcs[1] = ~*a.folders[0].crcs[1];
       a.files = {File(u"a"), File(u"b"), File(u"c")};
       return a;
     },
     false,
     [](const fs::path& out) {
       EXPECT_EQ(ReadText(out / "a"), "first " + kText);
       EXPECT_FALSE(fs::exists(out / "b"));
       EXPECT_EQ(ReadText(out / "c"), "third " + kText);
     }},
    {"the ARM64 filter",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({kText}, testing_support::k7zLzma2, testing_support::k7zArm64)};
       a.files = {File(u"lib/libarm.so", UnixMode(0100755))};
       return a;
     },
     true, [](const fs::path& out) { EXPECT_EQ(ReadText(out / "lib/libarm.so"), kText); }},
    {"a rerun over what an interrupted run left",
     [] {
       Raw7z a;
       a.folders = {testing_support::SolidFolder({kText, kText}, testing_support::k7zLzma2, testing_support::k7zArm64)};
       a.files = {File(u"a"), File(u"b")};
       return a;
     },
     true,
     [](const fs::path& out) {
       EXPECT_EQ(ReadText(out / "a"), kText);
       EXPECT_EQ(ReadText(out / "b"), kText);
       EXPECT_EQ(Mode(out / "a"), 0644u);
       // Not the plugin's to remove: it names its new copies so that no file can be one.
       EXPECT_EQ(ReadText(out / ".kestrim-0.part"), "not from this archive");
     },
     [](const fs::path& out) {
       fs::create_directories(out);
       // Each ofstream is a temporary, closed at the end of its statement, so the chmod that
       // follows sees the written file.
       std::ofstream(out / "a") << "stale";
       chmod((out / "a").c_str(), 0666);
       std::ofstream(out / ".kestrim-0.part") << "not from this archive";
     }},
    {"a name with a lone UTF-16 surrogate, fast path", [] { return LoneSurrogate(testing_support::SolidFolder({kText})); },
     true, [](const fs::path& out) { EXPECT_EQ(ReadText(out / "bad\xEF\xBF\xBDname"), kText); }},
    {"a name with a lone UTF-16 surrogate, sequential path", [] { return Sequential(LoneSurrogate(DeflateFolder({kText}))); }, true,
     [](const fs::path& out) { EXPECT_EQ(ReadText(out / "bad\xEF\xBF\xBDname"), kText); }},
};

TEST(ArchiveDamage, EveryCaseGivesItsResultAndLeavesWhatItShould) {
  // n gives each case its own archive and output folder, so no case sees another's leftovers.
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = Root() / ("case" + std::to_string(n) + ".7z");
    const fs::path out = Root() / ("out" + std::to_string(n++));
    testing_support::WriteRaw7z(archive, c.archive());
    if (c.prepare) c.prepare(out);
    const Outcome outcome = ExtractInChild(archive, out);
    // ASSERT ends the whole test here, so the cases after a crash are not run.
    ASSERT_TRUE(outcome.exited) << "the extraction crashed";
    if (c.succeeds) {
      EXPECT_EQ(outcome.rc, 0) << outcome.message;
    } else {
      EXPECT_NE(outcome.rc, 0) << "damage reported as success";
      // The plugin's message for an expected failure is printed to the test log.
      std::printf("%s: %s\n", c.name, outcome.message.c_str());
    }
    // peak_mib << 20 turns MiB into bytes: the default 256 becomes 268435456.
    EXPECT_LT(outcome.peak_growth_bytes, static_cast<std::uint64_t>(c.peak_mib) << 20) << "peak memory";
    c.check(out);
    // A failing case may create no folder, and recursive_directory_iterator throws on a missing
    // one.
    if (fs::exists(out)) ExpectOwnerOnlyWrite(out);
  }
}

// The decoders' windows: another decoder starts only while the sum stays within the budget, and
// one always runs.
TEST(ArchiveDecoderBudget, StartsADecoderOnlyWhileTheWindowsFit) {
  constexpr uint64_t kMiB = 1 << 20;
  // With 8192 MiB available a quarter is 2048 MiB, no less than the constant, so the constant
  // itself must come back.
  const uint64_t budget = k7z::DecoderBudget(8192 * kMiB);
  EXPECT_EQ(budget, k7z::kDecoderMemoryBudget);
  struct Row {
    const char* name;
    uint64_t in_use, memory;
    bool starts;
  };
  // Together the rows fix the budget between 224 MiB (3 × 64 + 32 starts) and 279 MiB (4 × 70 =
  // 280 waits); a sum equal to the budget starts, one byte more does not, nothing in use always
  // starts, and 1 MiB + UINT64_MAX, which wraps to 1 MiB - 1, must not start.
  const Row rows[] = {
      {"the first decoder", 0, 64 * kMiB, true},
      {"alone, a window larger than the budget", 0, 4 * budget, true},
      {"the sum under the budget", 3 * 64 * kMiB, 32 * kMiB, true},
      {"the sum at the budget", budget - 64 * kMiB, 64 * kMiB, true},
      {"the sum a byte over the budget", budget - 64 * kMiB + 1, 64 * kMiB, false},
      {"four 70 MiB windows", 3 * 70 * kMiB, 70 * kMiB, false},
      {"beside another, a window larger than the budget", kMiB, budget + kMiB, false},
      {"a window that would wrap the sum", kMiB, UINT64_MAX, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(k7z::MayStartDecoder(r.in_use, r.memory, budget), r.starts) << r.name;
  }
}

TEST(ArchiveDecoderBudget, IsAQuarterOfTheAvailableMemoryWhenThatIsLess) {
  constexpr uint64_t kMiB = 1 << 20;
  const uint64_t full = k7z::kDecoderMemoryBudget;
  // 0 stands for unknown available memory, and gives the full budget.
  EXPECT_EQ(k7z::DecoderBudget(0), full) << "unknown";
  EXPECT_EQ(k7z::DecoderBudget(4 * full), full);
  // A quarter is taken rounding down: (4 × full - 4) / 4 = full - 1, which is less than full and
  // so wins.
  EXPECT_EQ(k7z::DecoderBudget(4 * full - 4), full - 1);
  EXPECT_EQ(k7z::DecoderBudget(400 * kMiB), 100 * kMiB);
  // With little memory, a 64 MiB window beside another waits; alone it runs.
  EXPECT_FALSE(k7z::MayStartDecoder(64 * kMiB, 64 * kMiB, k7z::DecoderBudget(400 * kMiB)));
  EXPECT_TRUE(k7z::MayStartDecoder(0, 64 * kMiB, k7z::DecoderBudget(400 * kMiB)));
}

}  // namespace
