// kestrim-reg driven from a shell, as component setup scripts use it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "base/registry/registry_access.h"
#include "tests/support/sandbox.h"

namespace {
using base::Hive;

// Exit status and merged output of one shell run. The code stays -1 when popen fails or when the
// shell ends by a signal.
struct ShellRun {
  int code = -1;
  std::string out;
};

// Runs a shell script with $REG set to the tool; standard error goes to standard output.
ShellRun Shell(const std::string& script) {
  // The tool path is single-quoted so that a space in the sandbox path survives. exec 2>&1 puts
  // the tool's error messages into the captured text.
  const std::string command =
      "REG='" + testing_support::BinPath("kestrim-reg").string() + "'; exec 2>&1; " + script;
  ShellRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  const int status = pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(KestrimReg, EveryTypeRoundTripsFromAShell) {
  // The steps are joined by && so the first failure sets the exit code. An empty value name ('')
  // addresses the default value.
  const ShellRun add = Shell(
      "K='HKCU\\SOFTWARE\\Quorvix\\Kestrim'\n"
      "$REG add \"$K\" Version REG_SZ '澄岚 2.1.0.5' &&\n"
      "$REG add \"$K\" Path REG_EXPAND_SZ '%TEMP%\\Kestrim' &&\n"
      "$REG add \"$K\" Small REG_DWORD 4294967295 &&\n"
      "$REG add \"$K\" ChannelId REG_QWORD 0x7d0 &&\n"
      "$REG add \"$K\" '' REG_SZ '' &&\n"
      "$REG query \"$K\" Version && $REG query \"$K\" Path && $REG query \"$K\" Small &&\n"
      "$REG query \"$K\" ChannelId && $REG query \"$K\" ''");
  ASSERT_EQ(add.code, 0) << add.out;
  const std::string k = "HKEY_CURRENT_USER\\SOFTWARE\\Quorvix\\Kestrim\n";
  // Query prints the long hive name, then the value row with four-space separators. The DWORD
  // 4294967295 shows as 0xffffffff, and the default value shows as (Default).
  EXPECT_EQ(add.out, k + "    Version    REG_SZ    澄岚 2.1.0.5\n" + k + "    Path    REG_EXPAND_SZ    %TEMP%\\Kestrim\n" +
                         k + "    Small    REG_DWORD    0xffffffff\n" + k + "    ChannelId    REG_QWORD    0x7d0\n" +
                         k + "    (Default)    REG_SZ    \n");

  // The installer reads what the shell wrote, with its own rules (a REG_DWORD is no number).
  const char* key = "SOFTWARE\\Quorvix\\Kestrim";
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, "Version", ""), "澄岚 2.1.0.5");
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, "Path", ""), "%TEMP%\\Kestrim");
  // 0x7d0 is 2000. Small below is a REG_DWORD, which the QWORD reader refuses, so its default 1
  // comes back.
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, key, "ChannelId", 0), 2000u);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, key, "Small", 1), 1u);

  // And the shell reads what the installer wrote, as JSON.
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Quorvix\\Kestrim\\Env", "svid", 9));
  const ShellRun exported = Shell("$REG export 'HKCU\\SOFTWARE\\Quorvix'");
  ASSERT_EQ(exported.code, 0) << exported.out;
  const auto tree = nlohmann::json::parse(exported.out);
  // The product key is the first sub-key of the exported one. Its first sub-key, Env, carries svid
  // 9 as a JSON number.
  const auto& kestrim = tree["keys"][0];
  EXPECT_EQ(kestrim["key"], "HKEY_CURRENT_USER\\SOFTWARE\\Quorvix\\Kestrim");
  EXPECT_EQ(kestrim["keys"][0]["values"][0]["data"], 9);
  bool saw_version = false;
  // Version is found by name, so the test does not depend on the order of the values.
  for (const auto& v : kestrim["values"]) {
    if (v["name"] == "Version") {
      saw_version = true;
      EXPECT_EQ(v["type"], "REG_SZ");
      EXPECT_EQ(v["data"], "澄岚 2.1.0.5");
    }
  }
  EXPECT_TRUE(saw_version);
}

TEST(KestrimReg, ExitCodesTellNotFoundFromBadArguments) {
  struct Case {
    const char* script;
    int code;
  };
  // Exit code 1 means a missing key or value. Exit code 2 is a usage error: no command, an unknown
  // hive, an unsupported type, a number out of range, missing data, or deleting a hive root.
  const Case cases[] = {
      {"$REG query 'HKLM\\SOFTWARE\\Nope'", 1},
      {"$REG add 'HKLM\\SOFTWARE\\K' v REG_SZ x && $REG query 'HKLM\\SOFTWARE\\K' w", 1},
      {"$REG delete 'HKLM\\SOFTWARE\\K' w", 1},
      {"$REG delete 'HKLM\\SOFTWARE\\Nope'", 1},
      {"$REG", 2},
      {"$REG query 'HKXX\\SOFTWARE'", 2},
      {"$REG add 'HKCU\\SOFTWARE\\K' v REG_BINARY 00", 2},
      {"$REG add 'HKCU\\SOFTWARE\\K' v REG_DWORD 0x100000000", 2},
      {"$REG add 'HKCU\\SOFTWARE\\K' v REG_QWORD -1", 2},
      {"$REG add 'HKCU\\SOFTWARE\\K' v REG_SZ", 2},
      {"$REG delete 'HKCU'", 2},
  };
  for (const auto& c : cases) {
    const ShellRun run = Shell(c.script);
    EXPECT_EQ(run.code, c.code) << c.script << "\n" << run.out;
    // Every failure also prints a message that starts with the tool name.
    EXPECT_NE(run.out.find("kestrim-reg: "), std::string::npos) << c.script;
  }
}

TEST(KestrimReg, DeleteRemovesValuesAndWholeTrees) {
  // HKCR is stored under HKLM\SOFTWARE\Classes, and value names match in any case. A key delete
  // takes the whole tree, so the last query must fail.
  const ShellRun run = Shell(
      "$REG add 'HKCR\\kestrim\\shell\\open\\command' '' REG_SZ 'run %1' &&\n"
      "$REG add 'HKCR\\kestrim' 'URL Protocol' REG_SZ '' &&\n"
      "$REG delete 'HKCR\\kestrim' 'url protocol' &&\n"
      "$REG query 'HKLM\\SOFTWARE\\Classes\\kestrim\\shell\\open\\command' '' &&\n"
      "$REG delete 'HKCR\\Kestrim' && ! $REG query 'HKCR\\kestrim\\shell' >/dev/null");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("(Default)    REG_SZ    run %1"), std::string::npos) << run.out;
}

}  // namespace
