/*
 * Drives base::Logger through its life cycle and checks the text it leaves in the product temp
 * folder. Nothing is written before Start or after Stop, and a second Start is ignored. Each run
 * appends a block framed by banners, and Stop drains every queued line even when many threads
 * write. A bounded logger must drop the lines it cannot queue and report how many it dropped.
 * Start must also cope with a file or a link sitting where its folder or log should be. The last
 * two tests pin how BareFunctionName and QualifiedFunctionName cut a compiler signature down to
 * the name shown in each line.
 */
#include "base/log/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "tests/support/text_file.h"

namespace {
namespace fs = std::filesystem;

using testing_support::ReadText;

// Splits on '\n' with getline, so a final newline adds no empty entry, while the empty lines
// before each banner stay as "" entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A named free function lets the test check that the function field reads "NamedCaller". The
// std::string argument checks that non-integer arguments are formatted too.
void NamedCaller(base::Logger& logger, int value) { logger.Write("value {} {}", value, std::string("x")); }

TEST(Logger, BannersLineFormatAndAppendAcrossRuns) {
  const fs::path file = platform::ProductTempFolder() / "kestrim_install.log";
  // Each pass uses a fresh logger on the same file name, and both blocks must be in the file
  // afterwards, so Start appends to an existing log rather than replacing it.
  for (int run = 0; run < 2; ++run) {
    base::Logger logger;
    logger.Write("before start is dropped");
    logger.Start("kestrim_install");
    logger.Start("other");  // a second start does nothing
    NamedCaller(logger, run);
    logger.Write("braces {{}} stay single");
    [&] { logger.Write("from a lambda"); }();
    logger.Stop();
    logger.Write("after stop is dropped");
  }
  EXPECT_FALSE(fs::exists(platform::ProductTempFolder() / "other.log"));
  const std::string text = ReadText(file);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);

  const std::vector<std::string> lines = Lines(text);
  // Each run adds nine lines: two empty lines, a banner of 65 '=', the start line, the three
  // written messages, the end line and a closing banner. The dropped writes and the ignored second
  // Start add nothing.
  ASSERT_EQ(lines.size(), 2u * 9u);
  const std::regex prefix(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] )");
  // The groups capture thread id, process id, function name and message, in that order. The thread
  // id comes before the dot, which is why m[2] is compared with getpid().
  const std::regex line(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[(\d+)\.(\d+)\]\[(.*)\]: (.*))");
  for (int run = 0; run < 2; ++run) {
    const std::vector<std::string> part(lines.begin() + run * 9, lines.begin() + run * 9 + 9);
    EXPECT_EQ(part[0], "");
    EXPECT_EQ(part[1], "");
    EXPECT_EQ(part[2], std::string(65, '='));
    // The bracketed timestamp and its trailing space take 1 + 5 + 1 + 8 + 4 + 1 + 1 = 21
    // characters. The start and end lines carry only " log start" or " log end" after that, with
    // no thread or function field.
    EXPECT_TRUE(std::regex_match(part[3].substr(0, 21), prefix));
    EXPECT_EQ(part[3].substr(21), " log start");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(part[4], m, line)) << part[4];
    EXPECT_EQ(m[2].str(), std::to_string(getpid()));
    EXPECT_EQ(m[1].str(), std::to_string(base::CurrentThreadId()));
    EXPECT_EQ(m[3].str(), "NamedCaller");
    EXPECT_EQ(m[4].str(), "value " + std::to_string(run) + " x");
    ASSERT_TRUE(std::regex_match(part[5], m, line));
    // Doubled braces in the format come out as single braces in the message.
    EXPECT_EQ(m[4].str(), "braces {} stay single");
    ASSERT_TRUE(std::regex_match(part[6], m, line));
    // A lambda's call operator is reported as "operator ()", the same name BareFunctionName gives
    // lambda signatures below.
    EXPECT_EQ(m[3].str(), "operator ()");
    EXPECT_EQ(part[7].substr(21), " log end");
    EXPECT_EQ(part[8], std::string(65, '='));
  }
}

TEST(Logger, DrainsEveryLineOnStopUnderManyThreads) {
  base::Logger logger;
  logger.Start("many");
  constexpr int kThreads = 16, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.Write("t{} i{}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  logger.Stop();
  const std::vector<std::string> lines = Lines(ReadText(platform::ProductTempFolder() / "many.log"));
  // next[t] is the index the thread's next line must carry. The equality check means no line of a
  // thread was lost, repeated or reordered, while lines of different threads may interleave
  // freely.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  const std::regex body(R"(.*\]: t(\d+) i(\d+))");
  for (const std::string& l : lines) {
    std::smatch m;
    // Banners, blank lines and the start and end lines do not match and are skipped.
    if (!std::regex_match(l, m, body)) continue;
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]) << "lines of one thread keep their order";
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A queue the writers outrun drops lines instead of growing or holding them: every line is
// either written whole or counted in a "dropped" line, and the end banner still comes last.
TEST(Logger, AFullQueueDropsLinesAndSaysHowMany) {
  // The bound passed to the constructor is small next to 8 × 2000 lines that each carry a
  // 64-character tail, so the queue must fill while the threads run.
  constexpr std::size_t kBound = 4096;
  base::Logger logger(kBound);
  logger.Start("bounded");
  logger.Write("{}", std::string(kBound, 'x'));  // never fits
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.Write("t{} i{} {}", t, i, std::string(64, 'p'));
    });
  }
  for (auto& th : threads) th.join();
  logger.Stop();
  const std::vector<std::string> lines = Lines(ReadText(platform::ProductTempFolder() / "bounded.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::string(65, '='));
  // The end line is second to last, after any drop note, so a pending drop count is written before
  // the closing banner.
  EXPECT_EQ(lines[lines.size() - 2].substr(21), " log end");
  const std::regex body(R"(.*\]: t(\d+) i(\d+) p+)");
  const std::regex note(R"(.*\]: log queue full, (\d+) lines dropped)");
  std::vector<int> next(kThreads, 0);
  long written = 0, dropped = 0;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("xxxx"), std::string::npos);
    std::smatch m;
    if (std::regex_match(l, m, note)) {
      dropped += std::stol(m[1]);
    } else if (std::regex_match(l, m, body)) {
      const int t = std::stoi(m[1]), i = std::stoi(m[2]);
      // Dropped lines leave gaps, so a thread's indices only have to rise, not step by one.
      EXPECT_GE(i, next[t]) << "lines of one thread keep their order";
      next[t] = i + 1;
      ++written;
    }
  }
  EXPECT_GE(dropped, 1);
  // The extra 1 is the message of kBound 'x' characters. It never appears in the file, so it must
  // be counted in a drop note.
  EXPECT_EQ(written + dropped, kThreads * kLines + 1);
}

TEST(Logger, ReplacesAFileInTheFolderPlaceAndSurvivesAnUnwritableFolder) {
  const fs::path folder = platform::ProductTempFolder();
  fs::create_directories(folder.parent_path());
  // Puts a regular file where the temp folder should be; Start must turn that place into a
  // directory and still write the log there.
  std::ofstream(folder) << "not a folder";
  {
    base::Logger logger;
    logger.Start("kestrim_install");
    logger.Write("kept");
    logger.Stop();
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_NE(ReadText(folder / "kestrim_install.log").find("]: kept"), std::string::npos);

  // A link in the log's place is never followed.
  const fs::path target = folder / "elsewhere.txt";
  std::ofstream(target) << "";
  // linked.log is a symbolic link to a file in the same folder. The test requires only that the
  // target stays empty after a full Start, Write, Stop cycle.
  fs::create_symlink(target, folder / "linked.log");
  base::Logger linked;
  linked.Start("linked");
  linked.Write("lost");
  linked.Stop();
  EXPECT_EQ(ReadText(target), "");
}

TEST(Logger, BareFunctionNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"void Init()", "Init"},
      {"bool ns::Class::Init(int, const char*)", "Init"},
      {"static void ns::Install::Main(std::vector<int>)", "Main"},
      {"ns::Foo::Bar(int)::<lambda()>", "operator ()"},
      {"std::string* ns::Make<std::pair<int, int> >(int)", "Make"},
      {"int main(int, char**)", "main"},
  };
  // Return type, static, class and namespace qualifiers, parameters and template arguments are all
  // cut away, leaving the last name. A lambda signature gives "operator ()".
  for (const auto& [sig, name] : cases) EXPECT_EQ(base::BareFunctionName(sig), name) << sig;
}

TEST(Logger, QualifiedFunctionNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"void Init()", "Init"},
      {"static void VantorClient::InitSDK(const Vantor::VantorConfig&)", "VantorClient::InitSDK"},
      {"bool Vantor::TransportMgr::Upload(std::shared_ptr<VantorRequest>) const", "Vantor::TransportMgr::Upload"},
      {"std::map<int, int> ns::Make<std::pair<int, int> >(int)", "ns::Make"},
      {"const char* ns::Name()", "ns::Name"},
      {"Vantor::Store::Open(int)::<lambda()>", "Vantor::Store::Open"},
  };
  // Class and namespace qualifiers are kept up to the function name. Return type, template
  // arguments, parameters and a trailing const are dropped, and a lambda yields the function that
  // encloses it.
  for (const auto& [sig, name] : cases) EXPECT_EQ(base::QualifiedFunctionName(sig), name) << sig;
}

}  // namespace
