/*
 * Keeps one named rule in a registry rule store under HKLM. EnsureFirewallRule finds the rule's
 * key, tries to repair its application path and enabled flag in place, and otherwise deletes the
 * key tree and writes a fresh rule as one batch; RemoveFirewallRule deletes the tree. Both refuse
 * an empty name, or one holding a backslash, before building the key.
 */
#include "installer/shell/firewall_rule.h"

#include <optional>

#include "base/registry/registry_access.h"
#include "platform/registry/store.h"

namespace installer::shell {
namespace {

namespace reg = platform::registry;

constexpr std::string_view kRulesKey = "SOFTWARE\\Quorvix\\FirewallRules";
constexpr uint64_t kActionAllow = 1;
constexpr uint64_t kProfilesAll = 0x7FFFFFFF;

// A value as stored, telling a failed read from a missing value (both give nothing here: the
// repair fails on either).
std::optional<reg::Value> ReadValue(const std::string& key, std::string_view name) {
  reg::Key handle;
  if (reg::Key::Open(reg::Hive::kLocalMachine, key, reg::Access::kRead, &handle) != reg::kSuccess) return std::nullopt;
  reg::Value value;
  if (handle.GetValue(name, &value) != reg::kSuccess) return std::nullopt;
  return value;
}

bool KeyExists(const std::string& key) {
  reg::Key handle;
  return reg::Key::Open(reg::Hive::kLocalMachine, key, reg::Access::kRead, &handle) == reg::kSuccess;
}

std::optional<std::string> ReadText(const std::string& key, std::string_view name) {
  const auto value = ReadValue(key, name);
  // Only a REG_SZ value counts; another type gives nothing, as a missing value does.
  if (!value || value->type != reg::kRegSz) return std::nullopt;
  const std::u16string text = reg::Utf16FromBytes(value->data);
  // The UTF-16 text must end with its NUL, which is dropped: u"ab\0" gives "ab"; data without a
  // terminator, or empty, gives nothing.
  if (text.empty() || text.back() != u'\0') return std::nullopt;
  return reg::Utf16ToUtf8(std::u16string_view(text).substr(0, text.size() - 1));
}

std::optional<uint64_t> ReadNumber(const std::string& key, std::string_view name) {
  const auto value = ReadValue(key, name);
  if (!value || value->type != reg::kRegQword || value->data.size() != 8) return std::nullopt;
  uint64_t number = 0;
  // The bytes are little-endian: the loop starts at the last byte, so data[0] ends lowest; 01 00
  // 00 00 00 00 00 00 gives 1.
  for (int i = 7; i >= 0; --i) number = (number << 8) | value->data[static_cast<std::size_t>(i)];
  return number;
}

bool Repair(const std::string& key, std::string_view application_path) {
  const auto application = ReadText(key, "ApplicationName");
  if (!application) return false;
  // The path is written only when it differs from the stored one.
  if (*application != application_path &&
      !base::RegWriteStringAsUser(base::Hive::kLocalMachine, key, "ApplicationName", application_path)) {
    return false;
  }
  const auto enabled = ReadNumber(key, "Enabled");
  if (!enabled) return false;
  // Any nonzero Enabled is left as stored; only 0 becomes 1. Action and Profiles are not checked
  // here.
  if (*enabled == 0 && !base::RegWriteQwordAsUser(base::Hive::kLocalMachine, key, "Enabled", 1)) return false;
  return true;
}

void AddRule(const std::string& key, std::string_view rule_name, std::string_view application_path) {
  // A rule is stored whole or not at all.
  base::RegWriteBatch batch(base::Hive::kLocalMachine);
  batch.WriteString(key, "Name", rule_name);
  batch.WriteString(key, "ApplicationName", application_path);
  batch.WriteQword(key, "Action", kActionAllow);
  batch.WriteQword(key, "Profiles", kProfilesAll);
  batch.WriteQword(key, "Enabled", 1);
  batch.Commit();
}

}  // namespace

std::string FirewallRuleKey(std::string_view rule_name) {
  return std::string(kRulesKey) + "\\" + std::string(rule_name);
}

void EnsureFirewallRule(std::string_view rule_name, std::string_view application_path) {
  // A name holding the separator would address another key.
  if (rule_name.empty() || rule_name.find('\\') != std::string_view::npos) return;
  const std::string key = FirewallRuleKey(rule_name);
  if (KeyExists(key)) {
    if (Repair(key, application_path)) return;
    // An unrepairable rule is removed whole, so the rule written below starts from an empty key.
    base::RegDeleteKeyTreeAsUser(base::Hive::kLocalMachine, key);
  }
  AddRule(key, rule_name, application_path);
}

void RemoveFirewallRule(std::string_view rule_name) {
  if (rule_name.empty() || rule_name.find('\\') != std::string_view::npos) return;
  const std::string key = FirewallRuleKey(rule_name);
  if (KeyExists(key)) base::RegDeleteKeyTreeAsUser(base::Hive::kLocalMachine, key);
}

}  // namespace installer::shell
