/*
 * Checks the base registry readers and writers on top of the platform hive store. Reads return the
 * caller's default for anything malformed: strings must be NUL-terminated UTF-16 of a string type,
 * and numbers must be exactly eight bytes of REG_QWORD. Writes create missing keys in one commit
 * and replace values of another type. A failed write changes nothing and leaves its reason in
 * RegLastWriteError. The tests also cover batches, ASCII-only case folding, the classes root
 * inside the machine hive, and value and tree deletion with its depth bound.
 */
#include "base/registry/registry_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/registry_commits.h"

namespace {
namespace reg = platform::registry;
namespace fs = std::filesystem;
using base::Hive;

constexpr const char* kKey = "SOFTWARE\\Quorvix\\Kestrim";

// Stores bytes of any type through a platform key, so tests can plant values the base writers
// would not make. An ASSERT failure here returns only from this helper.
void PutRaw(Hive hive, const std::string& key, const std::string& name, uint32_t type,
            std::vector<uint8_t> data) {
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(hive, key, &k), reg::kSuccess);
  ASSERT_EQ(k.SetValue(name, type, data.data(), static_cast<uint32_t>(data.size())), reg::kSuccess);
}

// Encodes each UTF-16 unit as two little-endian bytes, so u"a" gives {'a', 0}. No terminator is
// added; callers put one in the text when they want it.
std::vector<uint8_t> Utf16(std::u16string_view text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xff));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

struct StringCase {
  const char* what;
  uint32_t type;
  std::vector<uint8_t> data;
  std::string expected;
};

TEST(RegistryAccess, MalformedStringValuesReadAsTheDefault) {
  // A string reads only from REG_SZ or REG_EXPAND_SZ data with an even byte count that holds a NUL
  // unit, and it stops at the first one. So 'first\0second\0' gives 'first', and a lone NUL gives
  // the empty text. No NUL, an odd count, one byte or no bytes give the default. Expand strings
  // come back unexpanded, and non-ASCII text equals the narrow literal.
  const std::vector<StringCase> cases = {
      {"plain", reg::kRegSz, Utf16(std::u16string(u"1.2.3.4\0", 8)), "1.2.3.4"},
      {"no NUL", reg::kRegSz, Utf16(u"1.2.3.4"), "dflt"},
      {"lone NUL", reg::kRegSz, {0, 0}, ""},
      {"two texts", reg::kRegSz, Utf16(std::u16string(u"first\0second\0", 13)), "first"},
      {"odd length", reg::kRegSz, {'a', 0, 0, 0, 0}, "dflt"},
      {"one byte", reg::kRegSz, {0}, "dflt"},
      {"empty data", reg::kRegSz, {}, "dflt"},
      {"unexpanded", reg::kRegExpandSz, Utf16(std::u16string(u"%TEMP%\\x\0", 9)), "%TEMP%\\x"},
      {"dword", reg::kRegDword, {1, 0, 0, 0}, "dflt"},
      {"binary", reg::kRegBinary, Utf16(std::u16string(u"abc\0", 4)), "dflt"},
      {"non-ascii", reg::kRegSz, Utf16(std::u16string(u"澄岚\0", 3)), "澄岚"},
  };
  for (const auto& c : cases) {
    PutRaw(Hive::kCurrentUser, kKey, c.what, c.type, c.data);
    EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, kKey, c.what, "dflt"), c.expected) << c.what;
  }
  // A missing value or a missing key also gives the default.
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, kKey, "missing", "dflt"), "dflt");
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, "SOFTWARE\\Nope", "x", "dflt"), "dflt");
}

TEST(RegistryAccess, MalformedNumbersReadAsTheDefault) {
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
    uint64_t expected;
  };
  // Only a REG_QWORD of exactly 8 bytes is read, little-endian, so {1,2,0,0,0,0,0,0x80} is
  // 0x8000000000000201. A DWORD, 9 or 4 bytes, or a string give the default 77.
  const std::vector<Case> cases = {
      {"qword", reg::kRegQword, {1, 2, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000201ULL},
      {"dword", reg::kRegDword, {5, 0, 0, 0}, 77},
      {"long", reg::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0, 0}, 77},
      {"short", reg::kRegQword, {1, 0, 0, 0}, 77},
      {"string", reg::kRegSz, Utf16(std::u16string(u"12\0", 3)), 77},
  };
  for (const auto& c : cases) {
    PutRaw(Hive::kLocalMachine, kKey, c.what, c.type, c.data);
    EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, kKey, c.what, 77), c.expected) << c.what;
  }
  // Reports only whether a well-formed QWORD exists in the machine hive.
  EXPECT_TRUE(base::RegTryReadQwordHklm(kKey, "qword"));
  EXPECT_FALSE(base::RegTryReadQwordHklm(kKey, "dword"));
  EXPECT_FALSE(base::RegTryReadQwordHklm(kKey, "missing"));
}

TEST(RegistryAccess, WritesCreateThePathAndReplaceOtherTypes) {
  const std::string deep = "SOFTWARE\\A\\B\\C";
  // The first write creates every missing key of SOFTWARE\A\B\C. The string write after it
  // replaces the number, so a QWORD read then gives its default.
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, deep, "n", 42));
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, deep, "n", 0), 42u);
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, deep, "n", "text"));
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, deep, "n", 9), 9u);
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, deep, "n", ""), "text");

  // Only the part before an embedded NUL is stored.
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, deep, "cut", std::string_view("ab\0cd", 5)));
  reg::Key k;
  ASSERT_EQ(reg::Key::Open(Hive::kCurrentUser, deep, reg::Access::kRead, &k), reg::kSuccess);
  reg::Value v;
  ASSERT_EQ(k.GetValue("cut", &v), reg::kSuccess);
  EXPECT_EQ(v.type, reg::kRegSz);
  EXPECT_EQ(v.data, (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));

  // Empty name and text: nothing written; empty name with a text: the default value.
  EXPECT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, deep, "", ""));
  EXPECT_EQ(k.GetValue("", &v), reg::kFileNotFound);
  EXPECT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, deep, "", "dflt"));
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, deep, "", "x"), "dflt");
}

TEST(RegistryAccess, AWriteIsOneCommitAlsoWhenItCreatesTheKey) {
  // The key already exists before any commit is counted.
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, kKey, "first", 1));
  struct Case {
    const char* what;
    std::function<bool()> write;
  };
  // HiveCommits counts commits to the user hive. Each write, including one that first creates the
  // keys of its path, must raise the count by exactly one.
  const std::vector<Case> cases = {
      {"number, new path", [] { return base::RegWriteQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\N\\1", "n", 1); }},
      {"number, same key", [] { return base::RegWriteQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\N\\1", "n", 2); }},
      {"text, new key", [] { return base::RegWriteStringAsUser(Hive::kCurrentUser, "SOFTWARE\\N\\2", "t", "x"); }},
      {"key only", [] { return base::RegWriteStringAsUser(Hive::kCurrentUser, "SOFTWARE\\N\\3", "", ""); }},
  };
  for (const Case& c : cases) {
    const uint32_t before = testing_support::HiveCommits(Hive::kCurrentUser);
    ASSERT_TRUE(c.write()) << c.what;
    EXPECT_EQ(testing_support::HiveCommits(Hive::kCurrentUser) - before, 1u) << c.what;
  }
  reg::Key k;
  EXPECT_EQ(reg::Key::Open(Hive::kCurrentUser, "SOFTWARE\\N\\3", reg::Access::kRead, &k), reg::kSuccess);
  // Creating an existing key commits nothing.
  const uint32_t before = testing_support::HiveCommits(Hive::kCurrentUser);
  EXPECT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, "SOFTWARE\\N\\3", "", ""));
  EXPECT_EQ(testing_support::HiveCommits(Hive::kCurrentUser), before);
}

TEST(RegistryAccess, AFailedWriteLeavesNothingAndSaysWhy) {
  // A bad path: told before any hive file is made.
  EXPECT_FALSE(base::RegWriteQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\\\Bad", "n", 1));
  EXPECT_EQ(base::RegLastWriteError(), reg::kBadPathname);
  EXPECT_FALSE(fs::exists(reg::HiveFile(Hive::kLocalMachine)));

  // A commit that cannot be made (its journal name taken by a link): a missing key stays
  // missing, and is what the error says, as it always was; an existing key gets the commit's.
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, kKey, "n", 1));
  const fs::path journal = reg::HiveFile(Hive::kLocalMachine).string() + "-journal";
  fs::create_symlink(fs::path(std::getenv("KESTRIM_SYSROOT")) / "elsewhere", journal);
  const std::string fresh = std::string(kKey) + "\\Fresh";
  EXPECT_FALSE(base::RegWriteStringAsUser(Hive::kLocalMachine, fresh, "t", "x"));
  EXPECT_EQ(base::RegLastWriteError(), reg::kFileNotFound);
  EXPECT_FALSE(base::RegWriteQwordAsUser(Hive::kLocalMachine, kKey, "n", 2));
  EXPECT_EQ(base::RegLastWriteError(), reg::kCantOpen);
  // With the link gone, neither failed write has left a trace: the new key is absent and n is
  // still 1.
  fs::remove(journal);
  reg::Key k;
  EXPECT_EQ(reg::Key::Open(Hive::kLocalMachine, fresh, reg::Access::kRead, &k), reg::kFileNotFound);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, kKey, "n", 0), 1u);
  // The kept connection the failed commits went through serves the next ones.
  EXPECT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, kKey, "n", 3));
  EXPECT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, fresh, "t", "x"));
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, kKey, "n", 0), 3u);
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kLocalMachine, fresh, "t", ""), "x");
}

TEST(RegistryAccess, BatchStoresWhatTheSingleWritersStore) {
  // A batch queues writes and stores them on Commit. Its stored types and bytes must match those
  // of the single writers, including the cut at an embedded NUL and the empty key made for an
  // empty name and text.
  base::RegWriteBatch batch(Hive::kCurrentUser);
  batch.WriteString(kKey, "Text", std::string_view("1.2\0tail", 8));
  batch.WriteQword(kKey, "Number", 0x0102030405060708ULL);
  batch.WriteString(std::string(kKey) + "\\Empty", "", "");
  ASSERT_TRUE(batch.Commit());
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, kKey, "Text2", "1.2"));
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, kKey, "Number2", 0x0102030405060708ULL));

  reg::Key k;
  ASSERT_EQ(reg::Key::Open(Hive::kCurrentUser, kKey, reg::Access::kRead, &k), reg::kSuccess);
  // Compares each batched value with its single-writer twin, byte for byte.
  for (const auto& [batched, single] : {std::pair{"Text", "Text2"}, std::pair{"Number", "Number2"}}) {
    reg::Value a, b;
    ASSERT_EQ(k.GetValue(batched, &a), reg::kSuccess);
    ASSERT_EQ(k.GetValue(single, &b), reg::kSuccess);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.data, b.data);
  }
  reg::Key empty;
  ASSERT_EQ(reg::Key::Open(Hive::kCurrentUser, std::string(kKey) + "\\Empty", reg::Access::kRead, &empty), reg::kSuccess);
  std::string name;
  // Index 0 already gives kNoMoreItems, so the Empty key holds no values, not even a default.
  EXPECT_EQ(empty.EnumValue(0, &name, nullptr), reg::kNoMoreItems);
}

TEST(RegistryAccess, NamesMatchWithoutRegardToAsciiCase) {
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, "Software\\Quorvix\\KESTRIM", "Version", "2.0"));
  // Names match without regard to ASCII case, and a trailing backslash on the path is ignored.
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, "SOFTWARE\\quorvix\\kestrim\\", "VERSION", ""), "2.0");
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, kKey, "version", "3.0"));
  reg::Key k;
  ASSERT_EQ(reg::Key::Open(Hive::kCurrentUser, kKey, reg::Access::kRead, &k), reg::kSuccess);
  std::string name;
  ASSERT_EQ(k.EnumValue(0, &name, nullptr), reg::kSuccess);
  EXPECT_EQ(name, "Version");  // the case first written is kept
  // Writing 'version' replaced the existing value instead of adding a second one.
  EXPECT_EQ(k.EnumValue(1, &name, nullptr), reg::kNoMoreItems);
  reg::Key parent;
  ASSERT_EQ(reg::Key::Open(Hive::kCurrentUser, "SOFTWARE\\QUORVIX", reg::Access::kRead, &parent), reg::kSuccess);
  // Key names keep their first-written case too.
  ASSERT_EQ(parent.EnumKey(0, &name), reg::kSuccess);
  EXPECT_EQ(name, "KESTRIM");
  // Only ASCII letters fold.
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, kKey, "Ä", "upper"));
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, kKey, "ä", "none"), "none");
}

TEST(RegistryAccess, HivesAreSeparateAndClassesRootIsMachineClasses) {
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, kKey, "ChannelId", 5));
  // The machine-hive ChannelId is not seen through the user hive, which returns the default 2000.
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, kKey, "ChannelId", 2000), 2000u);
  // A classes-root path is stored under SOFTWARE\Classes of the machine hive.
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kClassesRoot, "kestrim\\shell\\open\\command", "", "run"));
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kLocalMachine, "SOFTWARE\\Classes\\kestrim\\shell\\open\\command", "", ""),
            "run");
}

TEST(RegistryAccess, DeleteValuesCountsMissingAsGone) {
  // Works on the user hive. A missing key or value counts as deleted, so the call succeeds when
  // every named value is gone afterwards.
  EXPECT_TRUE(base::RegDeleteValueAsUser("SOFTWARE\\Missing", {"a"}));
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, kKey, "a", 1));
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, kKey, "b", 2));
  // 'A' deletes 'a' because names ignore case, and 'nope' does not make the call fail.
  EXPECT_TRUE(base::RegDeleteValueAsUser(kKey, {"A", "nope", "b"}));
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, kKey, "a", 0), 0u);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, kKey, "b", 0), 0u);
}

TEST(RegistryAccess, DeleteKeyTreeRemovesEverythingBelow) {
  // Deleting a tree that does not exist succeeds.
  EXPECT_TRUE(base::RegDeleteKeyTreeAsUser(Hive::kCurrentUser, "SOFTWARE\\Missing"));
  for (const char* key : {"SOFTWARE\\T\\a\\x\\y", "SOFTWARE\\T\\a\\z", "SOFTWARE\\T\\b", "SOFTWARE\\T2"}) {
    ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, key, "v", 1));
  }
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\T", "v", 1));
  // A plain delete refuses a key that still has sub-keys.
  EXPECT_EQ(reg::DeleteKey(Hive::kCurrentUser, "SOFTWARE\\T"), reg::kAccessDenied);
  // The lower-case path with a trailing backslash still names SOFTWARE\T. Its whole subtree goes,
  // while the sibling T2 stays.
  EXPECT_TRUE(base::RegDeleteKeyTreeAsUser(Hive::kCurrentUser, "software\\t\\"));
  reg::Key k;
  EXPECT_EQ(reg::Key::Open(Hive::kCurrentUser, "SOFTWARE\\T", reg::Access::kRead, &k), reg::kFileNotFound);
  EXPECT_EQ(reg::Key::Open(Hive::kCurrentUser, "SOFTWARE\\T\\a\\x", reg::Access::kRead, &k), reg::kFileNotFound);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\T2", "v", 0), 1u);
  // Re-creating the key does not bring back old values.
  ASSERT_EQ(reg::Key::Create(Hive::kCurrentUser, "SOFTWARE\\T\\a", &k), reg::kSuccess);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\T", "v", 0), 0u);
}

// The person's process answers HKCU's enumerations, so a tree removal is bounded: 512 levels, as
// on the source platform, and no deeper.
TEST(RegistryAccess, DeleteKeyTreeStopsPastItsDepth) {
  // T with 511 levels of k below it is 512 keys deep and is removed. One level more makes the call
  // return false and leaves T in place.
  for (const int levels : {512, 513}) {
    SCOPED_TRACE(levels);
    std::string key = "T";
    for (int i = 1; i < levels; ++i) key += "\\k";
    reg::WriteBatch batch(Hive::kLocalMachine);
    // One CreateKey in a batch makes every missing level of the chain in a single commit.
    batch.CreateKey(key);
    ASSERT_EQ(batch.Commit(), reg::kSuccess);
    EXPECT_EQ(base::RegDeleteKeyTreeAsUser(Hive::kLocalMachine, "T"), levels == 512);
    reg::Key k;
    EXPECT_EQ(reg::Key::Open(Hive::kLocalMachine, "T", reg::Access::kRead, &k) == reg::kFileNotFound, levels == 512);
  }
}

}  // namespace
