#include "platform/desktop/mime_apps.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/file/user_space.h"
#include "platform/text/lines.h"

namespace platform::desktop {
namespace {

constexpr const char* kDefaults = "[Default Applications]";
constexpr const char* kAdded = "[Added Associations]";

// Desktop files keep "\r" of CRLF lines as they were; keys and values lose it.
constexpr std::string_view kBlanks = " \t\r";

// The key of a "key=value" line, or nothing.
std::optional<std::string> KeyOf(const std::string& line) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return std::string(Trim(std::string_view(line).substr(0, eq), kBlanks));
}

std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    std::string item(Trim(std::string_view(value).substr(start, end - start), kBlanks));
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  }
  return items;
}

// The value of a key in a group, "" when absent.
std::string ValueInGroup(const std::vector<std::string>& lines, const std::string& group, const std::string& key) {
  bool in_group = false;
  for (const std::string& line : lines) {
    const std::string_view trimmed = Trim(line, kBlanks);
    if (trimmed.rfind('[', 0) == 0) {
      in_group = trimmed == group;
      continue;
    }
    if (in_group && KeyOf(line) == key) {
      return std::string(Trim(std::string_view(line).substr(line.find('=') + 1), kBlanks));
    }
  }
  return {};
}

// Sets key=value lines of one group: replaces existing keys in place and appends the others at
// the group's end (the group is added at the file's end when missing).
void SetInGroup(std::vector<std::string>& lines, const std::string& group,
                const std::vector<std::pair<std::string, std::string>>& values) {
  std::size_t begin = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (Trim(lines[i], kBlanks) == group) {
      begin = i;
      break;
    }
  }
  if (begin == lines.size()) {
    if (!lines.empty() && !Trim(lines.back(), kBlanks).empty()) lines.push_back("");
    begin = lines.size();
    lines.push_back(group);
  }
  std::size_t end = begin + 1;
  while (end < lines.size() && Trim(lines[end], kBlanks).rfind('[', 0) != 0) ++end;
  std::vector<bool> done(values.size(), false);
  for (std::size_t i = begin + 1; i < end; ++i) {
    const auto key = KeyOf(lines[i]);
    if (!key) continue;
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (*key != values[v].first) continue;
      lines[i] = values[v].first + "=" + values[v].second;
      done[v] = true;
    }
  }
  // Insert after the group's last non-empty line.
  std::size_t at = end;
  while (at > begin + 1 && Trim(lines[at - 1], kBlanks).empty()) --at;
  for (std::size_t v = 0; v < values.size(); ++v) {
    if (done[v]) continue;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), values[v].first + "=" + values[v].second);
    ++at;
  }
}

}  // namespace

std::string WithDefaultApplication(std::string_view list_text, const std::vector<std::string>& mime_types,
                                   const std::string& desktop_id) {
  std::vector<std::string> lines = SplitLines(list_text, LineEnd::kKeepCr);

  std::vector<std::pair<std::string, std::string>> defaults;
  for (const std::string& type : mime_types) defaults.emplace_back(type, desktop_id + ";");
  SetInGroup(lines, kDefaults, defaults);

  // Added associations: ours first, the others kept in their order.
  std::vector<std::pair<std::string, std::string>> added;
  for (const std::string& type : mime_types) {
    std::vector<std::string> items = SplitList(ValueInGroup(lines, kAdded, type));
    items.erase(std::remove(items.begin(), items.end(), desktop_id), items.end());
    std::string value = desktop_id + ";";
    for (const std::string& item : items) value += item + ";";
    added.emplace_back(type, value);
  }
  SetInGroup(lines, kAdded, added);

  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string DefaultApplicationIn(std::string_view list_text, const std::string& mime_type) {
  const auto items = SplitList(ValueInGroup(SplitLines(list_text, LineEnd::kKeepCr), kDefaults, mime_type));
  return items.empty() ? std::string() : items.front();
}

DefaultsResult SetDefaultApplication(const std::filesystem::path& list, const std::vector<std::string>& mime_types,
                                    const std::string& desktop_id) {
  std::string text;
  if (auto read = ReadSmallFile(list)) {
    text = std::move(*read);
  } else if (errno != ENOENT) {
    // A list that cannot be read whole (a link, a FIFO, too long, a read error) would lose the
    // user's other associations if it were replaced.
    return DefaultsResult::kListUnreadable;
  }
  return ReplaceFile(list, WithDefaultApplication(text, mime_types, desktop_id), 0644, true) == 0
             ? DefaultsResult::kSet
             : DefaultsResult::kWriteFailed;
}

std::string DefaultApplication(const std::filesystem::path& list, const std::string& mime_type) {
  const auto text = ReadSmallFile(list);
  if (!text) return {};
  return DefaultApplicationIn(*text, mime_type);
}

}  // namespace platform::desktop
