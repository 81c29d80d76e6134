/*
 * Runs the kestrim-reg export command and searches the JSON tree it prints for a key and a value,
 * matching names without regard to ASCII case.
 */
#include "tests/support/install/registry_export.h"

#include <sys/wait.h>

#include <cstdio>

#include "tests/support/sandbox.h"

namespace testing_support {
namespace {

// Wraps text in single quotes and turns each quote inside it into '\'' so the shell passes it
// through unchanged: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Depth-first search through nested "keys" arrays that checks each node before its children; the
// first match wins.
const nlohmann::json* FindKey(const nlohmann::json& node, const std::string& key) {
  if (node.contains("key") && SameName(node["key"].get<std::string>(), key)) return &node;
  if (!node.contains("keys")) return nullptr;
  for (const auto& child : node["keys"]) {
    if (const auto* found = FindKey(child, key)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<nlohmann::json> ExportRegistry(const std::string& root) {
  // stderr is discarded, so a failure shows only in the exit status.
  const std::string command = ShellQuote(BinPath("kestrim-reg").string()) + " export " + ShellQuote(root) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  // A nonzero exit or a death by signal gives nothing. JSON that fails to parse gives a discarded
  // value rather than an exception.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return nlohmann::json::parse(out, nullptr, false);
}

std::optional<nlohmann::json> ExportedValue(const nlohmann::json& tree, const std::string& key,
                                            const std::string& name) {
  const nlohmann::json* node = FindKey(tree, key);
  if (node == nullptr || !node->contains("values")) return std::nullopt;
  for (const auto& value : (*node)["values"]) {
    // Returns the first matching value's "data" if it has one, else its "hex".
    if (SameName(value["name"].get<std::string>(), name)) return value.contains("data") ? value["data"] : value["hex"];
  }
  return std::nullopt;
}

}  // namespace testing_support
