#include "vantor_sdk/src/report/utils/ini_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/file/user_space.h"
#include "platform/text/lines.h"
#include "vantor_sdk/src/report/utils/debug_log.h"

namespace Vantor::utils {
namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;

// INI lines are trimmed of these only (a vertical tab or form feed stays part of a name).
constexpr std::string_view kIniBlanks = " \t\r\n";

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The section named by a "[name]" line.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = platform::Trim(line, kIniBlanks);
  if (line.empty() || line.front() != '[') return std::nullopt;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return platform::Trim(line.substr(1, close - 1), kIniBlanks);
}

std::optional<std::string_view> KeyName(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return platform::Trim(line.substr(0, eq), kIniBlanks);
}

// The file as it is when it is a regular file of the user's of at most kMaxFileBytes; a longer
// one reads as missing and is replaced by the next write. `exists` is false, with errno set,
// when there is nothing to read.
std::string ReadFileText(const std::filesystem::path& file, bool& exists) {
  const auto text = platform::ReadSmallFile(file, kMaxFileBytes);
  exists = text.has_value();
  return text.value_or(std::string());
}

}  // namespace

std::optional<std::string> IniFindValue(const std::string& text, const std::string& section, const std::string& key) {
  bool in_section = false;
  for (const std::string& line : platform::SplitLines(text, platform::LineEnd::kDropCr)) {
    if (auto name = SectionName(line)) {
      in_section = SameName(*name, section);
      continue;
    }
    if (!in_section) continue;
    auto name = KeyName(line);
    if (!name || !SameName(*name, key)) continue;
    std::string_view value = platform::Trim(std::string_view(line).substr(line.find('=') + 1), kIniBlanks);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value.substr(0, kIniValueRoom));
  }
  return std::nullopt;
}

std::string IniApplyValues(const std::string& text, const IniValues& values) {
  std::vector<std::string> lines = platform::SplitLines(text, platform::LineEnd::kDropCr);
  for (const auto& [section, keys] : values) {
    for (const auto& [key, value] : keys) {
      const std::string entry = key + "=" + value;
      // Find the section's lines [begin, end), then the key inside.
      std::optional<std::size_t> begin;
      std::size_t end = lines.size();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        auto name = SectionName(lines[i]);
        if (!name) continue;
        if (begin) {
          end = i;
          break;
        }
        if (SameName(*name, section)) begin = i + 1;
      }
      if (!begin) {
        lines.push_back("[" + section + "]");
        lines.push_back(entry);
        continue;
      }
      bool replaced = false;
      std::size_t last = *begin;  // after the section's last non-blank line
      for (std::size_t i = *begin; i < end; ++i) {
        if (!platform::Trim(lines[i], kIniBlanks).empty()) last = i + 1;
        auto name = KeyName(lines[i]);
        if (name && SameName(*name, key)) {
          lines[i] = entry;
          replaced = true;
          break;
        }
      }
      if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last), entry);
    }
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

std::optional<std::string> IniReadValue(const std::filesystem::path& file, const std::string& section,
                                        const std::string& key) {
  bool exists = false;
  const std::string text = ReadFileText(file, exists);
  if (!exists) return std::nullopt;
  return IniFindValue(text, section, key);
}

bool IniWriteValues(const std::filesystem::path& file, const IniValues& values) {
  if (file.empty()) return false;
  bool exists = false;
  const std::string before = ReadFileText(file, exists);
  const std::string text = IniApplyValues(before, values);
  // Every report writes the values back; most of them are what the file holds already, and a
  // rewrite costs a synced replace.
  if (exists && text == before) return true;
  // A link, a FIFO or a file not the user's own under the name is left as the user made it.
  // Not synced: the counters change with every event, and a power cut taking back the last
  // increments costs nothing worse than a repeated number; a crash of ours still finds the file
  // whole.
  const int error = platform::ReplaceUsersFile(file, text, 0644, /*sync=*/false);
  if (error == ELOOP || error == EINVAL || error == EPERM) {
    DebugLog(kLogWarn, "ini file left alone, not a file of the user's: " + file.string());
  }
  return error == 0;
}

}  // namespace Vantor::utils
