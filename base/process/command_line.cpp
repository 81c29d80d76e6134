/*
 * Turns an option map into either one quoted command-line text or an argument vector, both in the
 * map's key order. QuoteArgument counts a run of backslashes and writes them only once it knows
 * what follows: a quote, another character, or the end.
 */
#include "base/process/command_line.h"

namespace base {

std::string QuoteArgument(const std::string& value) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Example: a\"b becomes "a\\\"b". The single backslash is doubled, and a third one escapes
      // the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');  // they stand before the closing quote
  // The trailing blank lets BuildCommandLine join entries without adding a separator of its own.
  out += "\" ";
  return out;
}

std::string BuildCommandLine(const std::map<std::string, std::string>& options) {
  std::string line;
  for (const auto& [key, value] : options) {
    line += "--" + key + " ";
    line += QuoteArgument(value);
  }
  return line;
}

std::vector<std::string> BuildArgv(const std::map<std::string, std::string>& options) {
  std::vector<std::string> argv;
  for (const auto& [key, value] : options) {
    argv.push_back("--" + key);
    argv.push_back(value);
  }
  return argv;
}

}  // namespace base
