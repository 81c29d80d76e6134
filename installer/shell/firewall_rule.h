// The installer's firewall rule ("Kestrim Installer" for its own executable).
//
// Linux firewalls do not filter by program and the installer listens on no port, so the rule is
// kept in the product's own rule store: the key HKLM "SOFTWARE\Quorvix\FirewallRules\<rule name>"
// with "Name", "ApplicationName" (REG_SZ), "Action" (1 allow), "Profiles" (0x7FFFFFFF, all) and
// "Enabled" (REG_QWORD). No system firewall is changed. The store lies outside the product key,
// which a failed install removes, so the rule lives from start-up to shut-down.
#pragma once

#include <string>
#include <string_view>

namespace installer::shell {

// The store's key of a rule.
std::string FirewallRuleKey(std::string_view rule_name);

// Repairs an existing rule in place (application path, enabled); a rule that cannot be repaired
// is removed and added anew; a missing rule is added. Failures are quiet.
void EnsureFirewallRule(std::string_view rule_name, std::string_view application_path);

// Removes the rule when it exists.
void RemoveFirewallRule(std::string_view rule_name);

}  // namespace installer::shell
