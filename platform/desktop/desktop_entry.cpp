/*
 * Builds and reads back desktop-entry files. An argument vector is quoted one argument at a time,
 * joined with an optional field code, then escaped as a string value before FormatDesktopEntry
 * produces the file text. Reading goes the other way: ReadExecArguments finds the Exec key in the
 * [Desktop Entry] group, undoes the string-value escaping, and ParseExecLine splits the result
 * into arguments. The two layers must be undone in the reverse order they were applied.
 */
#include "platform/desktop/desktop_entry.h"

#include "platform/file/user_space.h"

namespace platform::desktop {
namespace {

// Escapes for string values of the key-value file format.
std::string EscapeValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  // Only a leading space becomes \s, because ReadExecArguments strips spaces right after '=';
  // inner spaces stay as they are.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string UnescapeValue(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps both characters, so \x stays \x.
      default:
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

// Keys hold no line breaks; a stray one would start a new key.
std::string OneLine(std::string_view text) { return EscapeValue(text); }

std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += item + ";";
  return out;
}

}  // namespace

// Example: the argument a"b%c becomes "a\"b%%c": the quote gets a backslash and the percent sign
// is doubled.
std::string QuoteExecArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string BuildExecLine(const std::vector<std::string>& argv, std::string_view field_code) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += QuoteExecArgument(arg);
  }
  if (!field_code.empty()) {
    if (!line.empty()) line += ' ';
    line += field_code;
  }
  return line;
}

std::string FormatDesktopEntry(const DesktopEntry& entry) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + OneLine(entry.name) + "\n";
  // The quoted line is escaped again as a string value, so one backslash in an argument ends up as
  // four: QuoteExecArgument makes it \\, and EscapeValue doubles each of those.
  text += "Exec=" + EscapeValue(BuildExecLine(entry.exec, entry.field_code)) + "\n";
  if (!entry.icon.empty()) text += "Icon=" + OneLine(entry.icon) + "\n";
  if (!entry.mime_types.empty()) text += "MimeType=" + JoinList(entry.mime_types) + "\n";
  if (entry.no_display) text += "NoDisplay=true\n";
  text += "Terminal=false\n";
  return text;
}

bool WriteDesktopEntry(const std::filesystem::path& path, const DesktopEntry& entry, unsigned mode) {
  return ReplaceFile(path, FormatDesktopEntry(entry), mode, true) == 0;
}

// Splits on spaces and tabs outside quotes. Example: "a b" %u gives one argument, a b; %u leaves
// an empty word marked as a field code, which is dropped.
std::optional<std::vector<std::string>> ParseExecLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string arg;
    bool field_code = false;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside quotes a backslash takes the next character literally.
        if (c == '\\' && i + 1 < line.size()) {
          arg += line[i + 1];
          i += 2;
          continue;
        }
        if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
          arg += '%';
          i += 2;
          continue;
        }
        arg += c;
        ++i;
      }
      if (!closed) return std::nullopt;
      // A closing quote must be followed by a blank or the end, so "a"b is rejected rather than
      // joined.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t') return std::nullopt;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
        const char c = line[i];
        if (c == '"' || c == '\\') return std::nullopt;  // reserved outside quotes
        // A % at the end of an unquoted word has no letter after it and stays a plain character;
        // %% gives %, and any other pair is a field code dropped with its letter.
        if (c == '%' && i + 1 < line.size()) {
          if (line[i + 1] == '%') {
            arg += '%';
          } else {
            field_code = true;
          }
          i += 2;
          continue;
        }
        arg += c;
        ++i;
      }
    }
    // Only a word made of field codes alone is dropped: x%f keeps x, and an empty quoted "" is
    // kept because field_code stays false for it.
    if (!(field_code && arg.empty())) args.push_back(std::move(arg));
  }
  return args;
}

std::optional<std::vector<std::string>> ReadExecArguments(const std::filesystem::path& path) {
  const auto text = ReadSmallFile(path);
  if (!text) return std::nullopt;
  bool in_main_group = false;
  std::size_t start = 0;
  // The <= lets a last line without a newline be read. A trailing newline adds one empty line,
  // which matches nothing.
  while (start <= text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      // Every group header resets the state, so an Exec key in any other group is ignored.
      in_main_group = line == "[Desktop Entry]";
    } else if (in_main_group && line.rfind("Exec", 0) == 0) {
      std::string_view rest = line.substr(4);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (!rest.empty() && rest.front() == '=') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        // Only the first Exec key of the main group counts; a malformed value returns nothing
        // rather than searching further.
        return ParseExecLine(UnescapeValue(rest));
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace platform::desktop
