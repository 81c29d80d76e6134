/*
 * Exercises GlobalConfig, the installer's run configuration, through gtest tables and single
 * tests. Command-line arguments are parsed by ParseCommandLine and copied into fields by ParseCmd.
 * The settings text comes from a trailer on the installer file, merged with "--from-source" by
 * InitInstallConfig, and tests call it before ParseCmd so options land on top of the settings.
 * Further groups cover Init against a sandboxed registry, the choice of install and data folders
 * from faked volumes, and RecordResult's rules for the run's result code. The install log is
 * shared, so each test reads only what it wrote, by its size before acting or through one
 * process-wide forwarded string.
 */
#include "installer/global_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include <fstream>
#include <iostream>
#include <mutex>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/install/install_flags.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "installer/auto_continue_install.h"
#include "tests/support/config/install_files.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;
using testing_support::ReadInstallLog;

// ---- options

struct OptionCase {
  // Printed by PrintTo and used as the generated test name, so each must be unique and hold only
  // letters, digits and underscores.
  const char* name;
  // Arguments handed to ParseCommandLine; the table uses both the "--name=value" form and the name
  // and value as two separate entries.
  std::vector<std::string> args;
  // Runs the expectations on the parsed config; each case checks only the fields its own options
  // touch.
  std::function<void(const GlobalConfig&)> check;
};
// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTable, CopiesGivenOptions) {
  // A fresh config per case, so no option from an earlier case can leak into this one.
  GlobalConfig config;
  // Parsing comes first and ParseCmd second, the same order every test here uses; the checks read
  // the fields only after both.
  config.ParseCommandLine(GetParam().args);
  config.ParseCmd();
  GetParam().check(config);
}

// Besides plain copies, some rows show refusals: "--mode=2x" has trailing letters and leaves mode
// 0, "--from=abc" leaves from at 0, and "-5" for the unsigned forced channel leaves the default
// 2000.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionTable,
    ::testing::Values(
        OptionCase{"none", {},
                   [](const GlobalConfig& c) {
                     // With no arguments at all the expected defaults are mode 0, pullup type 1,
                     // channel 2000, no flags, from 0 and an empty component folder.
                     EXPECT_EQ(*c.install_config.install_mode, 0);
                     EXPECT_EQ(*c.install_config.pullup_type, 1);
                     EXPECT_EQ(*c.install_config.channel_id, 2000u);
                     EXPECT_EQ(c.flags, 0u);
                     EXPECT_EQ(c.from, 0);
                     EXPECT_TRUE(c.component_dir.Get().empty());
                   }},
        OptionCase{"mode_equals", {"--mode=2"}, [](const GlobalConfig& c) { EXPECT_EQ(*c.install_config.install_mode, 2); }},
        OptionCase{"mode_next", {"--mode", "2"}, [](const GlobalConfig& c) { EXPECT_EQ(*c.install_config.install_mode, 2); }},
        OptionCase{"mode_bad", {"--mode=2x"}, [](const GlobalConfig& c) { EXPECT_EQ(*c.install_config.install_mode, 0); }},
        OptionCase{"from", {"--from", "1002"}, [](const GlobalConfig& c) { EXPECT_EQ(c.from, 1002); }},
        OptionCase{"from_bad", {"--from=abc"}, [](const GlobalConfig& c) { EXPECT_EQ(c.from, 0); }},
        OptionCase{"app_install_mode_presence", {"--app-install-mode=0"},
                   [](const GlobalConfig& c) { EXPECT_EQ(c.flags, 4u); }},
        OptionCase{"force_channel", {"--force-channel=5"},
                   [](const GlobalConfig& c) { EXPECT_EQ(*c.install_config.channel_id, 5u); }},
        OptionCase{"force_channel_negative", {"--force-channel=-5"},
                   [](const GlobalConfig& c) { EXPECT_EQ(*c.install_config.channel_id, 2000u); }},
        // The named folder is kept apart: the download stage makes a folder of its own in it.
        OptionCase{"download_directory", {"--download-directory", "/mnt/e/dl"},
                   [](const GlobalConfig& c) {
                     // The path is copied exactly as given and is not turned into the component or
                     // data folder; both of those stay empty.
                     EXPECT_EQ(c.download_directory, "/mnt/e/dl");
                     EXPECT_TRUE(c.component_dir.Get().empty());
                     EXPECT_TRUE(c.data_dir.empty());
                   }},
        OptionCase{"booleans", {"--show-install-tips=1", "--disable-self-update=0", "--full-install=1"},
                   [](const GlobalConfig& c) {
                     // Each switch follows its own value: 1 turns it on and 0 leaves it off, even
                     // when given in the same command line.
                     EXPECT_TRUE(c.show_install_tips);
                     EXPECT_FALSE(c.disable_self_update);
                     EXPECT_TRUE(c.full_install);
                   }},
        OptionCase{"settings",
                   {"--pullup-type=0", "--auto-start-market=0", "--client-type=4", "--create-desktop-link=0",
                    "--create-start-menu-link=0", "--auto-authorize=1", "--app-id=com.x", "--pseudo-protocol",
                    "kestrim://a?rid=1"},
                   [](const GlobalConfig& c) {
                     // Each option fills the matching optional member of InstallConfig, hence the
                     // dereferences; the query in the protocol passes through the
                     // separate-argument form unchanged.
                     const InstallConfig& i = c.install_config;
                     EXPECT_EQ(*i.pullup_type, 0);
                     EXPECT_EQ(*i.auto_start_market, 0u);
                     EXPECT_EQ(*i.client_type, 4);
                     EXPECT_EQ(*i.create_desktop_link, 0u);
                     EXPECT_EQ(*i.create_start_menu_link, 0u);
                     EXPECT_EQ(*i.auto_authorize, 1u);
                     EXPECT_EQ(*i.app_id, "com.x");
                     EXPECT_EQ(*i.client_pseudo_protocol, "kestrim://a?rid=1");
                   }},
        OptionCase{"run_fields",
                   {"--engine-type=2", "--install-action", "1", "--install-ui=1", "--sdk-product=Tollvex",
                    "--window-config={\"w\":1}"},
                   [](const GlobalConfig& c) {
                     // These options land in plain fields of GlobalConfig rather than in
                     // install_config; window-config keeps its JSON text verbatim, quotes
                     // included.
                     EXPECT_EQ(c.engine_type, 2);
                     EXPECT_EQ(c.install_action, 1);
                     EXPECT_EQ(c.install_ui, 1);
                     EXPECT_EQ(c.sdk_product, "Tollvex");
                     EXPECT_EQ(c.window_config, "{\"w\":1}");
                   }},
        OptionCase{"read_elsewhere", {"--from-source={}", "--auto-continue-install=1"},
                   [](const GlobalConfig& c) {
                     // Options that no field takes stay readable through the parser: OptionGiven
                     // reports that the option was present, and the typed getters return its
                     // value.
                     EXPECT_TRUE(c.OptionGiven("from-source"));
                     EXPECT_EQ(c.GetOptionString("from-source"), "{}");
                     EXPECT_EQ(c.GetOptionInt("auto-continue-install"), 1);
                     // from-source is declared as a string option, so asking for it as an int
                     // gives nullopt instead of a conversion.
                     EXPECT_EQ(c.GetOptionInt("from-source"), std::nullopt);
                     // A name that was never declared also gives nullopt rather than an error.
                     EXPECT_EQ(c.GetOptionString("nope"), std::nullopt);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// One unsigned 64-bit option, sixteen signed 32-bit ones and six strings add up to the
// twenty-three options checked.
TEST(GlobalConfig, DeclaresTheTwentyThreeOptionsWithTheirTypes) {
  GlobalConfig config;
  // option_parser is a public member, so the declarations can be checked without parsing any
  // arguments.
  const cmdline::Parser& p = config.option_parser;
  // force-channel is the only unsigned 64-bit option, which fits the refusal of "-5" in the option
  // table.
  EXPECT_TRUE(p.HasType<uint64_t>("force-channel"));
  for (const char* name : {"mode", "pullup-type", "show-install-tips", "disable-self-update", "full-install",
                           "auto-start-market", "client-type", "create-desktop-link", "create-start-menu-link",
                           "engine-type", "install-action", "install-ui", "app-install-mode", "auto-authorize",
                           "auto-continue-install", "from"}) {
    // The streamed name says which option failed, since all sixteen share this one assertion.
    EXPECT_TRUE(p.HasType<int32_t>(name)) << name;
  }
  for (const char* name :
       {"app-id", "from-source", "download-directory", "pseudo-protocol", "sdk-product", "window-config"}) {
    EXPECT_TRUE(p.HasType<std::string>(name)) << name;
  }
}

// ParseCmd writes the channel before and after forcing, and the pullup type beside the install
// mode, to the install log.
TEST(GlobalConfig, ParseCmdLogsForcedChannelAndPullup) {
  base::GetAppLogger().Start("kestrim_install");
  GlobalConfig config;
  config.ParseCommandLine(std::vector<std::string>{"--force-channel", "5", "--mode=2"});
  config.ParseCmd();
  base::GetAppLogger().Stop();
  const std::string log = ReadInstallLog();
  // Origin is the default channel 2000, which the run had before the option; Force is the 5 from
  // the command line.
  EXPECT_NE(log.find("[ParseCmd]: [ForceChannel][Origin]:2000 [Force]: 5"), std::string::npos) << log;
  EXPECT_NE(log.find("[ParseCmd]: [PullupType]: 1 [InstallMode]: 2"), std::string::npos) << log;
}

// A value root cannot take as a folder is logged and leaves the default download folder; one it
// can take is kept in its normal form for the download stage to check.
TEST(GlobalConfig, ADownloadDirectoryRootCannotTakeLeavesTheDefault) {
  // Each row gives the argument, the folder the config should keep, and the refusal line expected
  // in the log.
  const struct {
    const char* name;
    std::string value;
    std::string kept;      // "" when refused
    const char* log_line;  // expected when refused
  } cases[] = {
      {"relative", "dl/Kestrim", "", "download directory dl/Kestrim not used: not an absolute folder"},
      {"empty", "", "", "download directory  not used: not an absolute folder"},
      {"not UTF-8", "/srv/\xff\xfe", "", "download directory not used: not UTF-8"},
      {"too long", "/" + std::string(PATH_MAX, 'd'), "", "download directory not used: longer than 4095 bytes"},
      {"absolute", "/srv/./dl/../Downloads/", "/srv/Downloads", nullptr},
  };
  // Each case starts and stops the logger itself, so its lines are in the log file by the time it
  // is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t earlier = ReadInstallLog().size();  // the log is appended to
    base::GetAppLogger().Start("kestrim_install");
    GlobalConfig config;
    config.ParseCommandLine(std::vector<std::string>{"--download-directory", c.value});
    config.ParseCmd();
    base::GetAppLogger().Stop();
    EXPECT_EQ(config.download_directory, c.kept);
    // Only the text written after `earlier` belongs to this case.
    const std::string log = ReadInstallLog().substr(earlier);
    // The first mention of "download directory" in this case's part of the log must start the
    // expected line exactly; for the accepted row both sides are npos, so any mention at all fails
    // it.
    EXPECT_EQ(log.find("download directory"), c.log_line ? log.find(c.log_line) : std::string::npos) << log;
  }
}

// ---- numbers the installer offers

// A number no reader gives every value a meaning that reaches the machine (the client type, the
// flag bits), as an option or as a settings key merged by "from-source": one value it offers is
// taken; a value outside (negative, past the last one, huge) is refused with a log line and the
// run keeps the default, in the record and in the settings' text.
struct OfferedCase {
  const char* name;  // "--option" or a settings key
  // The one value the table expects to be taken; it is run first.
  int64_t good;
  // Values outside what the installer offers; each one must be refused.
  std::vector<int64_t> bad;
  int64_t fallback;  // what the run has without the argument
  // Reads the run's value back as int64_t, so the client type and the flags compare the same way.
  std::function<int64_t(const GlobalConfig&)> value;
};
void PrintTo(const OfferedCase& c, std::ostream* os) { *os << c.name; }

class OfferedTable : public ::testing::TestWithParam<OfferedCase> {};

// The log's messages, forwarded as they are written (once per process, in place of the file).
std::string& Logged() {
  // Function-local statics: one string for the whole process, filled by the forwarder from the
  // first call on. Callers note its size before acting and read only the substring after it.
  static std::string log;
  static std::once_flag once;
  // call_once installs the forwarder on the first call only, even when many tests call Logged.
  std::call_once(once, [] { base::GetAppLogger().Forward([](const std::string& message) { log += message + "\n"; }); });
  return log;
}

// Declared ahead because TakeNumber needs it; the body sits with the merge tests further down.
GlobalConfig& Prepared(GlobalConfig& config, const std::optional<std::string>& install_json,
                       std::vector<std::string> args);

// `config` as a run takes the number `value` for `name`: an option ("--name") on the command line,
// else a key of the settings passed with "--from-source".
void TakeNumber(GlobalConfig& config, const std::string& name, int64_t value) {
  // For "--client-type" and 777 the arguments are {"--client-type=777"}; for "ctrl_code" and 16
  // they are "--from-source" followed by {"ctrl_code":16}.
  const std::vector<std::string> args =
      name.starts_with("--") ? std::vector<std::string>{name + "=" + std::to_string(value)}
                             : std::vector<std::string>{"--from-source", json{{name, value}}.dump()};
  // The trailer gives a settings text to merge into. InitInstallConfig runs before ParseCmd, the
  // same order the options-over-JSON test uses.
  Prepared(config, R"({"channel_id":7})", args).InitInstallConfig();
  config.ParseCmd();
}

TEST_P(OfferedTable, TakesOnlyWhatTheInstallerOffers) {
  const OfferedCase& c = GetParam();
  const std::string name = c.name;
  const bool option = name.starts_with("--");
  // The good value goes first, followed by every bad one; each runs against its own fresh config.
  std::vector<int64_t> values = c.bad;
  values.insert(values.begin(), c.good);
  for (const int64_t v : values) {
    SCOPED_TRACE(v);
    // The shared log's length before this value, so the refusal check sees only the lines this
    // value caused.
    const std::size_t seen = Logged().size();
    GlobalConfig config;
    TakeNumber(config, name, v);
    const std::string log = Logged().substr(seen);
    const bool good = v == c.good;
    // A refused value must leave the fallback, for example -1 for the client type or 0 for the
    // flags.
    EXPECT_EQ(c.value(config), good ? c.good : c.fallback);
    // For "--client-type" and 777 the expected line reads "option client-type refused: 777 is not
    // one the installer offers"; a settings key uses "install setting" and the key as written.
    const std::string line = option ? "option " + name.substr(2) + " refused: " + std::to_string(v) +
                                          " is not one the installer offers"
                                    : "install setting " + name + " refused: " + std::to_string(v) +
                                          " is not one the installer offers";
    // The refusal line must appear exactly when the value is bad, and never for the good one.
    EXPECT_EQ(log.find(line) != std::string::npos, !good) << log;
    // Only settings keys pass through install_source; the text must carry the taken value or the
    // fallback, never the refused number.
    if (!option) {
      const json settings = json::parse(config.install_source);
      EXPECT_EQ(settings.at(name), good ? c.good : c.fallback) << config.install_source;
    }
  }
}

// The largest value a signed 32-bit integer holds.
constexpr int64_t kHuge = 2147483647;
// LL keeps the literal 64-bit: 2147483648 alone does not fit an int before the minus is applied.
constexpr int64_t kLeast = -2147483648LL;

INSTANTIATE_TEST_SUITE_P(
    Numbers, OfferedTable,
    ::testing::Values(
        OfferedCase{"--client-type", 4, {-2, 3, 777, kHuge, kLeast}, -1,
                    [](const GlobalConfig& c) { return *c.install_config.client_type; }},
        OfferedCase{"client_type", 2, {-2, 3, 777, kHuge}, -1,
                    [](const GlobalConfig& c) { return *c.install_config.client_type; }},
        OfferedCase{"ctrl_code", 15, {16, 256, 4294967295LL}, 0, [](const GlobalConfig& c) { return c.flags; }}),
    [](const auto& info) {
      // gtest names may hold only letters, digits and underscores, so "--client-type" becomes
      // "clienttype" while "client_type" stays as it is, keeping the two rows apart.
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

// A number whose reader gives every value a meaning keeps it: any value is taken as given,
// with no refusal, in the record and in the settings' text (what the run then does with it is
// its reader's: "install-action" 3 completes at once, "pullup-type" 7 starts the store with its
// main window and no tray, a switch is on when not 0).
struct MeaningCase {
  const char* name;  // "--option" or a settings key
  // Every value listed must be kept as given, with no refusal.
  std::vector<int64_t> values;
  std::function<int64_t(const GlobalConfig&)> value;  // the run's value for the one given
  bool is_switch = false;  // read as "not 0": the run's value is 1 for any number but 0
};
void PrintTo(const MeaningCase& c, std::ostream* os) { *os << c.name; }

class MeaningTable : public ::testing::TestWithParam<MeaningCase> {};

// A switch read as "not 0" is on for any number but 0; a presence counts whatever its value.
int64_t On(bool on) { return on ? 1 : 0; }

TEST_P(MeaningTable, KeepsTheMeaningItsReaderGivesEveryValue) {
  const MeaningCase& c = GetParam();
  const std::string name = c.name;
  const bool option = name.starts_with("--");
  for (const int64_t v : c.values) {
    SCOPED_TRACE(v);
    const std::size_t seen = Logged().size();
    GlobalConfig config;
    TakeNumber(config, name, v);
    // For example "--full-install" with kHuge expects 1, and "--mode" with -1 expects -1.
    EXPECT_EQ(c.value(config), c.is_switch ? On(v != 0) : v);
    // No refusal line of any kind may appear for these values.
    EXPECT_EQ(Logged().substr(seen).find("refused"), std::string::npos) << Logged().substr(seen);
    if (!option) {
      // Settings keys keep the given number in the settings text as well, even when it is negative
      // or kHuge.
      EXPECT_EQ(json::parse(config.install_source).at(name), v) << config.install_source;
    }
  }
}

// Unlike OfferedTable, negatives and extremes such as -1, kHuge and kLeast are all taken here.
// Only the three switches compare through On.
INSTANTIATE_TEST_SUITE_P(
    Numbers, MeaningTable,
    ::testing::Values(
        MeaningCase{"--pullup-type", {0, 3, -1, 4, kHuge, kLeast}, [](const GlobalConfig& c) { return *c.install_config.pullup_type; }},
        MeaningCase{"--mode", {2, -1, 3, kHuge}, [](const GlobalConfig& c) { return *c.install_config.install_mode; }},
        MeaningCase{"--install-action", {2, -1, 3, 777, kHuge}, [](const GlobalConfig& c) { return c.install_action; }},
        MeaningCase{"--engine-type", {2, -1, 3, kHuge}, [](const GlobalConfig& c) { return c.engine_type; }},
        MeaningCase{"--install-ui", {1, -1, 2, kHuge}, [](const GlobalConfig& c) { return c.install_ui; }},
        MeaningCase{"--auto-authorize", {1, 2, kHuge}, [](const GlobalConfig& c) { return *c.install_config.auto_authorize; }},
        MeaningCase{"--auto-start-market", {0, 2, kHuge}, [](const GlobalConfig& c) { return *c.install_config.auto_start_market; }},
        MeaningCase{"--create-desktop-link", {0, 2, kHuge}, [](const GlobalConfig& c) { return *c.install_config.create_desktop_link; }},
        MeaningCase{"--create-start-menu-link", {0, 2, kHuge}, [](const GlobalConfig& c) { return *c.install_config.create_start_menu_link; }},
        MeaningCase{"--show-install-tips", {1, 2, kHuge}, [](const GlobalConfig& c) { return On(c.show_install_tips); }, true},
        MeaningCase{"--disable-self-update", {1, 2, kHuge}, [](const GlobalConfig& c) { return On(c.disable_self_update); }, true},
        MeaningCase{"--full-install", {1, 2, kHuge}, [](const GlobalConfig& c) { return On(c.full_install); }, true},
        MeaningCase{"install_mode", {1, -1, 3, kHuge}, [](const GlobalConfig& c) { return *c.install_config.install_mode; }},
        MeaningCase{"pullup_type", {0, -1, 4, kHuge}, [](const GlobalConfig& c) { return *c.install_config.pullup_type; }},
        MeaningCase{"auto_start_market", {0, 2, kHuge}, [](const GlobalConfig& c) { return *c.install_config.auto_start_market; }},
        MeaningCase{"create_desktop_link", {0, 2, kHuge}, [](const GlobalConfig& c) { return *c.install_config.create_desktop_link; }},
        MeaningCase{"create_start_menu_link", {0, 2, kHuge}, [](const GlobalConfig& c) { return *c.install_config.create_start_menu_link; }}),
    [](const auto& info) {
      // The same renaming as above, so "--install-action" becomes "installaction".
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

// A switch or a presence takes any number: on for any but 0, present whatever the value.
TEST(GlobalConfig, ASwitchIsOnForAnyNumberButZero) {
  // 0 comes last and must turn each switch off, while the app-install-mode flag is still expected
  // to be set.
  for (const int64_t v : {int64_t{-1}, int64_t{2}, kHuge, kLeast, int64_t{0}}) {
    SCOPED_TRACE(v);
    GlobalConfig config;
    const std::string n = std::to_string(v);
    config.ParseCommandLine(std::vector<std::string>{"--show-install-tips=" + n, "--disable-self-update=" + n,
                                                     "--full-install=" + n, "--app-install-mode=" + n});
    config.ParseCmd();
    EXPECT_EQ(config.show_install_tips, v != 0);
    EXPECT_EQ(config.disable_self_update, v != 0);
    EXPECT_EQ(config.full_install, v != 0);
    // app-install-mode counts by its presence, so its flag is set whatever the number, 0 included.
    EXPECT_TRUE(base::HasFlag(config.flags, base::kFlagShowProgress));
  }
}

// ---- install JSON and "from-source"

struct MergeCase {
  const char* name;
  std::optional<std::string> install_json;  // nullopt: no trailer
  // nullopt means no "--from-source" argument is passed at all.
  std::optional<std::string> from_source;
  // The exact text expected in install_source after InitInstallConfig.
  std::string expected_source;
  // Expected in resume_or_app_source; the rows set it whenever from-source carries an "app_id"
  // key, even a null one, and even when the merge fails.
  bool resume;
  const char* log_line;  // expected in the log, or nullptr
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeTable : public ::testing::TestWithParam<MergeCase> {};

GlobalConfig& Prepared(GlobalConfig& config, const std::optional<std::string>& install_json,
                       std::vector<std::string> args) {
  // The installer file is placed under this test's sandbox root, and the trailer is read back from
  // there.
  config.executable = testing_support::SandboxRootOfTest() / "KestrimInstaller.exe";
  if (install_json) {
    testing_support::WriteInstallerWithTrailer(config.executable, *install_json);
  } else {
    // Without a trailer the file holds 256 filler bytes; the "nothing" row expects "compare magic
    // failed." for it.
    std::ofstream(config.executable) << std::string(256, '\x7f');
  }
  // Only the arguments are parsed here; calling InitInstallConfig and ParseCmd, and in which
  // order, is left to the caller.
  config.ParseCommandLine(args);
  return config;
}

TEST_P(MergeTable, MergesIntoTheInstallJson) {
  const MergeCase& c = GetParam();
  base::GetAppLogger().Start("kestrim_install");
  GlobalConfig config;
  std::vector<std::string> args;
  if (c.from_source) args = {"--from-source", *c.from_source};
  Prepared(config, c.install_json, args).InitInstallConfig();
  base::GetAppLogger().Stop();
  EXPECT_EQ(config.install_source, c.expected_source);
  // In every row the merged text equals install_source right after InitInstallConfig.
  EXPECT_EQ(config.merged_install_source, config.install_source);
  EXPECT_EQ(config.resume_or_app_source, c.resume);
  if (c.log_line != nullptr) {
    EXPECT_NE(ReadInstallLog().find(c.log_line), std::string::npos) << ReadInstallLog();
  }
}

// Objects merge key by key, keeping keys the other side lacks, while scalars and arrays replace;
// an object meeting a scalar fails the merge. Keys are handled in sorted order, so in
// "keys_before_failure_stay" "a":2 lands, "m" fails and "z":3 never arrives, leaving
// {"a":2,"m":1}. With a broken trailer, from-source alone becomes the text. A type error keeps the
// raw text, spaces included; otherwise the output is compact with sorted keys.
INSTANTIATE_TEST_SUITE_P(
    Merges, MergeTable,
    ::testing::Values(
        MergeCase{"nothing", std::nullopt, std::nullopt, "null", false, "compare magic failed."},
        MergeCase{"app_id_without_trailer", std::nullopt, R"({"app_id":"x"})", R"({"app_id":"x"})", true,
                  "from source cmd: {\"app_id\":\"x\"}"},
        MergeCase{"recursive", R"({"a":{"b":1,"c":2},"d":1})", R"({"a":{"b":3},"e":[1]})",
                  R"({"a":{"b":3,"c":2},"d":1,"e":[1]})", false, nullptr},
        MergeCase{"object_replaces_missing_key", R"({"d":1})", R"({"a":{"b":3}})", R"({"a":{"b":3},"d":1})", false,
                  nullptr},
        MergeCase{"scalar_replaces_object", R"({"a":{"b":1}})", R"({"a":2})", R"({"a":2})", false, nullptr},
        MergeCase{"object_meets_scalar", R"({"a":1})", R"({"a":{"b":1}})", R"({"a":1})", false,
                  "merge install json failed. raw: {\"a\":{\"b\":1}}"},
        MergeCase{"keys_before_failure_stay", R"({"m":1})", R"({"a":2,"m":{"x":1},"z":3})", R"({"a":2,"m":1})",
                  false, "merge install json failed."},
        MergeCase{"install_json_array", "[1,2]", R"({"a":1})", "[1,2]", false, "merge install json failed."},
        MergeCase{"from_source_not_json", R"({"a":1})", "{nope", R"({"a":1})", false, "merge install json failed."},
        MergeCase{"from_source_not_object", R"({"a":1})", "[1]", R"({"a":1})", false, "merge install json failed."},
        MergeCase{"app_id_set_even_if_merge_fails", "5", R"({"app_id":null})", "5", true,
                  "merge install json failed."},
        MergeCase{"broken_install_json", "{", R"({"app_id":"y"})", R"({"app_id":"y"})", true,
                  "parse install json failed: "},
        MergeCase{"type_error_keeps_raw_text", R"({"version" : null})", std::nullopt, R"({"version" : null})", false,
                  "json to struct error"},
        MergeCase{"compact_sorted_form", "{ \"z\" : 1,\n \"a\" : [ ] }", std::nullopt, R"({"a":[],"z":1})", false,
                  "install source after merge: {\"a\":[],\"z\":1}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts nested deeper than 64 levels are refused as they are read: written out again they would
// exhaust the stack.
TEST(GlobalConfig, InstallTextsNestedTooDeeplyAreRefused) {
  // nested(2) is "[[]]"; 64 levels are accepted and 58000 are refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deep = nested(58000);
  {
    GlobalConfig config;
    Prepared(config, nested(64), {}).InitInstallConfig();
    // At exactly 64 levels the text is kept as given.
    EXPECT_EQ(config.install_source, nested(64));
  }
  {
    SCOPED_TRACE("the trailer");
    GlobalConfig config;
    Prepared(config, deep, {}).InitInstallConfig();
    // A refused trailer leaves "null", the same as a file with no trailer.
    EXPECT_EQ(config.install_source, "null");
  }
  {
    SCOPED_TRACE("from-source");
    GlobalConfig config;
    Prepared(config, R"({"a":1})", {"--from-source", R"({"b":)" + deep + "}"}).InitInstallConfig();
    // A refused from-source leaves the trailer's text untouched.
    EXPECT_EQ(config.install_source, R"({"a":1})");
  }
  {
    SCOPED_TRACE("the task file");
    // Product paths are set up before the task file is saved and read back.
    base::ProductPaths::Instance().Init("Kestrim");
    // The saved task carries the deeply nested text.
    SaveContinueInstallTaskInfo({1, deep, "", 0});
    GlobalConfig config;
    // The task is found, so the call succeeds, yet its refused text leaves install_source "null".
    ASSERT_TRUE(Prepared(config, std::nullopt, {"--auto-continue-install=1"}).InitInstallConfig());
    EXPECT_EQ(config.install_source, "null");
  }
}

TEST(GlobalConfig, PseudoProtocolIsCutFromItsMemberOnly) {
  GlobalConfig config;
  const std::string protocol = "kestrim://x?rid=7&a=1";
  // The same protocol also sits in two other members, one of them nested, to show that only
  // client_pseudo_protocol is blanked.
  const json j = {{"client_pseudo_protocol", protocol}, {"display_name", protocol}, {"report_info", {{"p", protocol}}}};
  Prepared(config, j.dump(), {}).InitInstallConfig();
  json cut = j;
  // The expected texts have that one member emptied and everything else as given.
  cut["client_pseudo_protocol"] = "";
  EXPECT_EQ(config.install_source, cut.dump());
  EXPECT_EQ(config.merged_install_source, cut.dump());
  // The in-memory value keeps the whole protocol, rid included.
  EXPECT_EQ(*config.install_config.client_pseudo_protocol, protocol);
}

TEST(GlobalConfig, ConfigFromJsonWithOptionsOnTop) {
  GlobalConfig config;
  Prepared(config,
           R"({"channel_id":2304000000,"ctrl_code":4,"carousel_image_url":["u1","u2"],"install_mode":1,)"
           R"("app_id":"com.y"})",
           {"--mode=2", "--app-install-mode", "1"});
  config.InitInstallConfig();
  config.ParseCmd();
  // 2304000000 is beyond the signed 32-bit range but fits the channel's unsigned 64-bit type, so
  // it is kept.
  EXPECT_EQ(*config.install_config.channel_id, 2304000000u);
  // The option's 2 overrides the JSON's 1 because ParseCmd runs after InitInstallConfig.
  EXPECT_EQ(*config.install_config.install_mode, 2);
  // Had the bit been added instead of OR-ed, 4 + 4 would give 8.
  EXPECT_EQ(config.flags, 4u);  // the option's bit was already set: no carry into bit 8
  EXPECT_EQ(config.install_source.find("\"install_mode\":2"), std::string::npos);  // texts keep the JSON's value
  // Each URL string becomes an entry with url and state fields, and state starts at 0.
  const auto images = config.carousel_images.Get();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].url, "u2");
  EXPECT_EQ(images[1].state, 0);
  // A non-empty app_id with no app pullup type counts as an app install request, matching the
  // rules table below.
  EXPECT_TRUE(config.IsAppInstallRequest());
}

TEST(GlobalConfig, TypeErrorKeepsDefaults) {
  GlobalConfig config;
  Prepared(config, R"({"channel_id":7,"ctrl_code":true,"version":null})", {});
  config.InitInstallConfig();
  // One member of the wrong type, ctrl_code as a bool, makes the whole conversion fail, so even
  // the valid channel_id 7 is dropped: the channel stays 2000 and the flags 0.
  EXPECT_EQ(*config.install_config.channel_id, 2000u);
  EXPECT_EQ(config.flags, 0u);
}

TEST(GlobalConfig, AutoContinueWithoutTaskAborts) {
  base::GetAppLogger().Start("kestrim_install");
  GlobalConfig config;
  Prepared(config, R"({"channel_id":7})", {"--auto-continue-install=1"});
  // Asking to continue when no task was saved makes InitInstallConfig return false.
  EXPECT_FALSE(config.InitInstallConfig());
  base::GetAppLogger().Stop();
  EXPECT_TRUE(config.resume_or_app_source);
  // Nothing from the trailer is applied: the channel keeps its default and install_source stays
  // empty.
  EXPECT_EQ(*config.install_config.channel_id, 2000u);
  EXPECT_TRUE(config.install_source.empty());
  EXPECT_NE(ReadInstallLog().find("auto continue install but not find task info. abort!!"), std::string::npos);
}

TEST(GlobalConfig, RidFromThePseudoProtocol) {
  for (const auto& [protocol, rid] : std::vector<std::pair<std::string, std::string>>{
           {"kestrim://x?rid=7&a=1", "7"}, {"kestrim://x?a=1", ""}, {"", ""}}) {
    GlobalConfig config;
    config.install_config.client_pseudo_protocol = protocol;
    // rid is the value of the "rid" query parameter; a protocol without one, or an empty protocol,
    // gives an empty rid.
    config.ReadRidFromPseudoProtocol();
    EXPECT_EQ(config.rid, rid) << protocol;
  }
}

TEST(GlobalConfig, AppInstallRequestRules) {
  struct Row {
    const char* app_id;
    std::optional<int32_t> pullup;
    bool expected;
  };
  // An empty app_id is never a request, and neither is the second row's id, even with pullup 0; an
  // ordinary id counts when app_pullup_type is 1 or unset, and not when it is 2.
  for (const Row& r : {Row{"", 0, false}, Row{"com.ruzidezo.install.123", 0, false}, Row{"com.example.app", 2, false},
                       Row{"com.example.app", 1, true}, Row{"com.example.app", std::nullopt, true}}) {
    GlobalConfig config;
    config.install_config.app_id = r.app_id;
    config.install_config.app_pullup_type = r.pullup;
    EXPECT_EQ(config.IsAppInstallRequest(), r.expected) << r.app_id;
  }
  GlobalConfig config;
  config.install_config.source_trace = "RuzidEzo";
  // The source trace check is case-sensitive: the mixed-case spelling matches and the lowercase
  // one does not.
  EXPECT_TRUE(config.IsSourceTraceRjfSdk());
  config.install_config.source_trace = "ruzidezo";
  EXPECT_FALSE(config.IsSourceTraceRjfSdk());
}

}  // namespace

namespace {

// ---- Init in the sandbox

void InstallStore(const std::string& client_version, const std::string& product_version) {
  // Registers an installed client in the sandboxed registry (its component version, the product
  // version and install path), then places two executables in the component folder.
  auto& paths = base::ProductPaths::Instance();
  const std::string client_key = paths.ComponentRegistryKey(base::ComponentKind::kKestrim);
  base::RegWriteStringAsUser(base::Hive::kLocalMachine, client_key, "Version", client_version);
  base::RegWriteStringAsUser(base::Hive::kLocalMachine, paths.product_key, "Version", product_version);
  base::RegWriteStringAsUser(base::Hive::kLocalMachine, paths.product_key, "InstallPath",
                             paths.InstallPath(false).string());
  const auto folder = paths.ComponentPath(base::ComponentKind::kKestrim, true);
  std::ofstream(folder / "KestrimStore.exe") << "x";
  std::ofstream(folder / "Kestrim.exe") << "x";
}

TEST(GlobalConfigInit, FreshMachineRecordsChannelAndSource) {
  base::GetAppLogger().Start("kestrim_install");
  base::ProductPaths::Instance().Init("Kestrim");
  GlobalConfig config;
  // The same channel is given both in the trailer and as "--force-channel".
  Prepared(config, R"({"channel_id":4294967303,"app_id":"com.z"})", {"--force-channel", "4294967303"});
  EXPECT_TRUE(config.Init());
  base::GetAppLogger().Stop();

  const std::string key = base::ProductPaths::Instance().product_key;
  // 4294967303 is 2^32 + 7, so the low 32 bits are 7.
  EXPECT_EQ(base::RegReadQwordAsUser(base::Hive::kLocalMachine, key, "ChannelId", 0), 7u);  // low 32 bits
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, key, "InstallSource", ""), config.install_source);
  // Nothing is installed yet, so this is neither an installed client nor a reinstall.
  EXPECT_FALSE(config.IsRjfInstalled());
  EXPECT_FALSE(config.IsReinstall());
  const std::string log = ReadInstallLog();
  EXPECT_NE(log.find("[Init]: install version: 1.0.0.0"), std::string::npos) << log;
  EXPECT_NE(log.find("[Init]: set channel id: 4294967303"), std::string::npos) << log;
}

// Init's return value is not checked here, only what it fills in.
TEST(GlobalConfigInit, InstalledStoreFillsMainVersionAndWritesNothing) {
  base::ProductPaths::Instance().Init("Kestrim");
  InstallStore("3.0.90.0", "3.0.90.0");
  GlobalConfig config;
  Prepared(config, R"({"channel_id":5})", {});
  config.Init();
  EXPECT_TRUE(config.IsRjfInstalled());
  EXPECT_EQ(*config.install_config.kestrim_main_version, "3.0.90.0");
  EXPECT_FALSE(config.IsInstalledFully());  // no UI library, version above 3.0.87.0
  EXPECT_TRUE(config.IsReinstall());
  const std::string key = base::ProductPaths::Instance().product_key;
  // With a client already installed, Init writes no ChannelId.
  EXPECT_FALSE(base::RegTryReadQwordHklm(key, "ChannelId"));
}

TEST(GlobalConfigInit, OldStoreCountsAsInstalledFully) {
  base::ProductPaths::Instance().Init("Kestrim");
  InstallStore("3.0.80.0", "3.0.80.0");
  GlobalConfig config;
  Prepared(config, R"({"kestrim_main_version":"2.0.0.0"})", {});
  config.Init();
  EXPECT_TRUE(config.IsInstalledFully());
  // Installed, yet not a reinstall at this version.
  EXPECT_FALSE(config.IsReinstall());
  EXPECT_EQ(*config.install_config.kestrim_main_version, "2.0.0.0");  // given: not replaced
}

}  // namespace

namespace {

// ---- install and data folders from the volumes

constexpr uint64_t kGiB = 1ull << 30;

// The facts of one volume that a case varies.
struct FakeVolume {
  std::string name;
  // Free space in GiB.
  uint64_t gib;
  // Solid-state when true, rotating disk otherwise.
  bool ssd;
  // Bus name; "usb" keeps a solid-state volume out of the SSD list in the table below.
  std::string bus = "ata";
  // The system volume is mounted at the sandbox root itself, not under "mnt".
  bool system = false;
};

// Shorthand so each table row fits on one line.
FakeVolume Vol(const std::string& name, uint64_t gib, bool ssd, const std::string& bus = "ata", bool system = false) {
  return FakeVolume{name, gib, ssd, bus, system};
}

// Made in the test body: the mount points are folders of the test's sandbox.
platform::volumes::Volume MakeVolume(const FakeVolume& fake) {
  const auto& [name, gib, ssd, bus, system] = fake;
  platform::volumes::Volume v;
  // The system volume's mount is the sandbox root, so its default folders under /opt and /var/lib
  // resolve inside the sandbox.
  v.mount_point = system ? testing_support::SandboxRootOfTest() : testing_support::SandboxRootOfTest() / "mnt" / name;
  // Created now so later steps can change the folder's owner or mode.
  std::filesystem::create_directories(v.mount_point);
  v.device = "/dev/" + name + "1";
  v.disk = name;
  v.fs_type = "ext4";
  // Solid-state shows as non-rotational with a nonzero discard size of 1 GiB; a rotating disk has
  // 0.
  v.rotational = !ssd;
  v.discard_max_bytes = ssd ? 1u << 30 : 0;
  v.bus = bus;
  // For example 21 GiB is 22548578304 bytes.
  v.free_bytes = gib * kGiB;
  v.system = system;
  return v;
}

struct PathsCase {
  const char* name;
  std::vector<FakeVolume> volumes;
  std::string install_under;  // "" for the system volume's /opt, else a volume name
  std::string data_under;     // "" for /var/lib/KestrimData, else a volume name
  // When true, preferred_ssd_letter must be the install volume's mount point.
  bool preferred;
  // Volume names expected in ssd_letters, in order.
  std::vector<std::string> ssd;
};
void PrintTo(const PathsCase& c, std::ostream* os) { *os << c.name; }

class PathsTable : public ::testing::TestWithParam<PathsCase> {};

TEST_P(PathsTable, ChoosesVolumes) {
  const PathsCase& c = GetParam();
  std::vector<platform::volumes::Volume> volumes;
  for (const auto& fake : c.volumes) volumes.push_back(MakeVolume(fake));
  // FixtureDiskFacts hands the made volumes to ComputeInstallPaths as the machine's disks.
  platform::volumes::FixtureDiskFacts facts(volumes);
  GlobalConfig config;
  config.ComputeInstallPaths(facts);
  const auto root = testing_support::SandboxRootOfTest();
  const auto mount = [&](const std::string& name) { return root / "mnt" / name; };
  EXPECT_EQ(config.install_dir.Get(),
            c.install_under.empty() ? root / "opt/Quorvix/Kestrim" : mount(c.install_under) / "opt/Quorvix/Kestrim");
  const auto data = c.data_under.empty() ? root / "var/lib/KestrimData" : mount(c.data_under) / "KestrimData";
  EXPECT_EQ(config.data_dir, data);
  // In each case the component folder is the data folder's "Component".
  EXPECT_EQ(config.component_dir.Get(), data / "Component");
  // The preferred SSD is empty exactly when the row expects none.
  EXPECT_EQ(config.preferred_ssd_letter.empty(), !c.preferred);
  if (c.preferred) {
    EXPECT_EQ(config.preferred_ssd_letter, mount(c.install_under));
  }
  std::vector<std::filesystem::path> ssd;
  for (const auto& name : c.ssd) ssd.push_back(mount(name));
  EXPECT_EQ(config.ssd_letters, ssd);
}

// An SSD with 21 GiB free takes the install folder and one with 20 GiB does not, though both are
// listed as SSDs. Data goes to the volume with most free space (500 GiB over 30 and 10). A USB SSD
// is neither listed nor used.
INSTANTIATE_TEST_SUITE_P(
    Volumes, PathsTable,
    ::testing::Values(
        PathsCase{"ssd_with_21_gib", {Vol("sys", 100, false, "ata", true), Vol("fast", 21, true, "nvme")}, "fast", "",
                  true, {"fast"}},
        PathsCase{"ssd_with_20_gib", {Vol("sys", 100, false, "ata", true), Vol("fast", 20, true, "nvme")}, "", "",
                  false, {"fast"}},
        PathsCase{"data_on_the_largest", {Vol("sys", 10, false, "ata", true), Vol("big", 500, false), Vol("fast", 30, true)},
                  "fast", "big", true, {"fast"}},
        PathsCase{"usb_ssd_left_out", {Vol("sys", 10, false, "ata", true), Vol("stick", 64, true, "usb")}, "", "",
                  false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Root extracts and runs programs in the data folder: a volume whose top folder another user
// can change is passed over for the next by free space, and a data folder planted there is never
// used; with none left the system volume's default folders remain.
TEST(InstallPaths, AVolumeOthersCanChangeIsPassedOver) {
  const struct {
    const char* name;
    // Giving the folder to another user requires root.
    bool needs_root;
    std::function<void(const std::filesystem::path&)> spoil;  // the volume's top folder
  } cases[] = {
      {"another owner",
       true,
       [](const std::filesystem::path& top) {
         // That user's own data folder, planted before the run.
         std::filesystem::create_directories(top / "KestrimData/Component");
         std::filesystem::create_directories(top / "opt/Quorvix/Kestrim");
         for (const auto& p : std::filesystem::recursive_directory_iterator(top)) {
           // lchown changes the entries themselves rather than any link target; every entry below
           // the top gets the other owner and group.
           ASSERT_EQ(lchown(p.path().c_str(), 65534, 65534), 0);
         }
         // The iterator yields only entries below the top folder, so the top folder is changed on
         // its own.
         ASSERT_EQ(chown(top.c_str(), 65534, 65534), 0);
       }},
      {"others can write", false,
       [](const std::filesystem::path& top) { std::filesystem::permissions(top, std::filesystem::perms(0777)); }},
  };
  const auto root = testing_support::SandboxRootOfTest();
  std::vector<std::string> passed_over;  // log lines, read once the log is written
  base::GetAppLogger().Start("kestrim_install");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A run without root skips the owner case and says so on stdout.
    if (c.needs_root && geteuid() != 0) {
      std::cout << "skipped \"" << c.name << "\": another owner needs root\n";
      continue;
    }
    // Names carry the case, so both cases, which share one sandbox, get their own mount folders.
    const std::string given = std::string("given-") + (c.needs_root ? "foreign" : "open");
    const std::string fast = std::string("fast-") + (c.needs_root ? "foreign" : "open");
    const std::string big = std::string("big-") + (c.needs_root ? "foreign" : "open");
    // The given volume is the largest and solid-state; then a hard disk, then a solid-state one.
    std::vector<platform::volumes::Volume> volumes = {MakeVolume(Vol("sys", 10, false, "ata", true)),
                                                      MakeVolume(Vol(given, 900, true, "nvme")),
                                                      MakeVolume(Vol(fast, 300, true, "nvme")),
                                                      MakeVolume(Vol(big, 500, false))};
    // First only the largest volume is spoiled.
    c.spoil(root / "mnt" / given);
    platform::volumes::FixtureDiskFacts facts(volumes);
    GlobalConfig config;
    config.ComputeInstallPaths(facts);
    // Data goes to the next volume by free space, the 500 GiB disk, and never to the folder
    // planted on the spoiled one.
    EXPECT_EQ(config.data_dir, root / "mnt" / big / "KestrimData");
    EXPECT_EQ(config.component_dir.Get(), root / "mnt" / big / "KestrimData/Component");
    // The solid-state volume refused, the install folder follows the same order.
    EXPECT_EQ(config.install_dir.Get(), root / "mnt" / big / "opt/Quorvix/Kestrim");
    // No SSD is preferred once the given one is refused.
    EXPECT_EQ(config.preferred_ssd_letter, std::filesystem::path());
    // The expected line names the refused data folder and its volume; lines are collected now and
    // checked once the logger stops.
    passed_over.push_back("folder " + (root / "mnt" / given / "KestrimData").string() + " passed over: " +
                          (root / "mnt" / given).string());

    // Every volume refused: the system volume's default folders.
    for (const std::string& name : {fast, big}) c.spoil(root / "mnt" / name);
    // With fast and big spoiled as well, only the system volume is left.
    GlobalConfig fallback;
    fallback.ComputeInstallPaths(facts);
    EXPECT_EQ(fallback.data_dir, root / "var/lib/KestrimData");
    EXPECT_EQ(fallback.install_dir.Get(), root / "opt/Quorvix/Kestrim");
  }
  base::GetAppLogger().Stop();
  // Every case that ran must have its line in the log.
  for (const std::string& line : passed_over) {
    EXPECT_NE(ReadInstallLog().find(line), std::string::npos) << line << "\n" << ReadInstallLog();
  }
}

}  // namespace

namespace {

// ---- the run's result

TEST(GlobalConfig, RecordResultWritesTheCodeAndOnlyTheGivenDetails) {
  GlobalConfig config;
  // Each call writes only the details it names: detail_code_0 from the first call survives the
  // second call, which names two others.
  config.RecordResult(kInstDownloadFailed, {.detail_code_0 = 28});
  config.RecordResult(kInstDownloadFailed, {.detail_code_1 = 12002, .detail_code_2 = 404});
  // Download failed is recorded as code 2.
  EXPECT_EQ(config.error_code, 2);
  EXPECT_EQ(config.detail_code_0, 28);  // the first path's code stays
  EXPECT_EQ(config.detail_code_1, 12002);
  EXPECT_EQ(config.detail_code_2, 404);
  // Never named in either call, so it stays 0.
  EXPECT_EQ(config.detail_code_3, 0);

  // Messages follow the same rule: the named ones are set and the rest stay empty.
  config.RecordResult(kInstMd5Mismatch, {.error_message = "https://x/a.7z", .error_message_1 = "abc"});
  EXPECT_EQ(config.error_code, 7);
  EXPECT_EQ(config.error_message.Get(), "https://x/a.7z");
  EXPECT_EQ(config.error_message_1.Get(), "abc");
  EXPECT_EQ(config.error_message_2.Get(), "");
}

TEST(GlobalConfig, RecordResultOnlyOverReplacesOnlyTheNamedCodes) {
  GlobalConfig config;
  // The third argument lists the codes a record may replace; the call succeeds, so a fresh config
  // holds success.
  EXPECT_TRUE(config.RecordResult(kInstDownloadStopped, {}, {kInstSuccess}));
  // The code is now download-stopped, which is not listed, so the record is refused and returns
  // false.
  EXPECT_FALSE(config.RecordResult(kInstTaskException, {.detail_code_0 = 5}, {kInstSuccess}));
  // 102 stays in place.
  EXPECT_EQ(config.error_code, 102);
  EXPECT_EQ(config.detail_code_0, 0);  // a refused record writes no details either
  // Listing download-stopped as well lets task-stopped, 103, replace it.
  EXPECT_TRUE(config.RecordResult(kInstTaskStopped, {}, {kInstSuccess, kInstDownloadStopped}));
  EXPECT_EQ(config.error_code, 103);
}

}  // namespace
