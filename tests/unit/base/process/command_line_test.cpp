/*
 * Checks that base::QuoteArgument wraps any value in double quotes plus one trailing space, and
 * that ReadQuoted, a reference reader, turns the result back into the same value. It also checks
 * that BuildCommandLine and BuildArgv emit options in key order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/process/command_line.h"

namespace {

// The standard reading of one quoted argument (as CommandLineToArgvW reads it): 2n backslashes
// before a quote give n and end the quote, 2n+1 give n and a literal quote.
std::string ReadQuoted(const std::string& text, size_t* pos) {
  std::string out;
  // Precondition: pos sits on the opening quote. The reader steps past it and leaves pos just
  // after the closing quote.
  EXPECT_EQ(text[*pos], '"');
  ++*pos;
  while (*pos < text.size()) {
    // Count the run of backslashes, since their meaning depends on whether a quote follows them.
    size_t n = 0;
    while (*pos < text.size() && text[*pos] == '\\') ++n, ++*pos;
    // Before a quote, the run is halved. With three backslashes, as in `a\\\"b`, n=3 gives one
    // backslash and, because n is odd, a literal quote.
    if (*pos < text.size() && text[*pos] == '"') {
      out.append(n / 2, '\\');
      if (n % 2 == 0) {
        ++*pos;
        return out;
      }
      out.push_back('"');
      ++*pos;
    } else {
      // Backslashes not followed by a quote are kept as they are, so `a\b\c` reads back unchanged.
      out.append(n, '\\');
      if (*pos < text.size()) out.push_back(text[(*pos)++]);
    }
  }
  ADD_FAILURE() << "no closing quote in " << text;
  return out;
}

TEST(CommandLine, QuoteArgumentTable) {
  const struct {
    std::string value, quoted;
  } cases[] = {
      {"", "\"\" "},
      {"9", "\"9\" "},
      {"a b", "\"a b\" "},
      {R"(C:\Program Files\)", R"("C:\Program Files\\" )"},
      {R"(/opt/Quorvix/Kestrim)", R"("/opt/Quorvix/Kestrim" )"},
      {R"(a\b\c)", R"("a\b\c" )"},
      {R"(say "hi")", R"("say \"hi\"" )"},
      {R"(a\"b)", R"("a\\\"b" )"},
      {R"(\\server\share\\)", R"("\\server\share\\\\" )"},
      {"中文 路径", "\"中文 路径\" "},
  };
  // Each case is checked twice: once as exact text and once by reading it back. For `C:\Program
  // Files\` the trailing backslash is doubled, so the reader sees n=2, yields one backslash and
  // ends at the quote.
  for (const auto& c : cases) {
    EXPECT_EQ(base::QuoteArgument(c.value), c.quoted) << c.value;
    size_t pos = 0;
    const std::string quoted = base::QuoteArgument(c.value);
    EXPECT_EQ(ReadQuoted(quoted, &pos), c.value) << "does not read back: " << quoted;
    // Only the separating space may remain after the closing quote.
    EXPECT_EQ(quoted.substr(pos), " ");
  }
}

TEST(CommandLine, BuildCommandLineInKeyOrder) {
  std::map<std::string, std::string> options;
  // No options give an empty string and an empty argv.
  EXPECT_EQ(base::BuildCommandLine(options), "");
  EXPECT_TRUE(base::BuildArgv(options).empty());
  options["silent"] = "1";
  options["from"] = "9";
  // std::map orders its keys, so "from" comes before "silent" whatever the insertion order.
  EXPECT_EQ(base::BuildCommandLine(options), "--from \"9\" --silent \"1\" ");
  options["no-create-service"] = "";
  options["install-engine"] = "1";
  options["install"] = R"(/opt/Kestrim dir\)";
  // An empty value still gets its own `""`, so its flag keeps a paired argument.
  EXPECT_EQ(base::BuildCommandLine(options),
            R"(--from "9" --install "/opt/Kestrim dir\\" --install-engine "1" --no-create-service "" --silent "1" )");
  // BuildArgv gives the raw values without quoting, so the trailing backslash stays single.
  EXPECT_EQ(base::BuildArgv(options),
            (std::vector<std::string>{"--from", "9", "--install", R"(/opt/Kestrim dir\)", "--install-engine", "1",
                                      "--no-create-service", "", "--silent", "1"}));
}

}  // namespace
