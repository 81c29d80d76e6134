// kestrim-demo-services' command line: --help names every option and fault, and a fault it
// does not know is refused before anything is served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"

namespace {

// Runs the services with `args`, standard error joined to standard output.
testing_support::RunResult RunServices(const std::vector<std::string>& args) {
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1",
                                    testing_support::BinPath("kestrim-demo-services").string()};
  shell.insert(shell.end(), args.begin(), args.end());
  return testing_support::RunProgram("/bin/sh", shell);
}

// The faults the tests and the demo rely on.
const char* const kFaults[] = {"client-update-500", "wrong-md5",      "setup-fails",         "download-held",
                               "recall-500",        "recall-not-json", "app-detail-500",     "app-detail-not-json",
                               "icon-404",          "icon-not-png",   "carousel-404",        "carousel-not-png",
                               "setup-leaves-open"};

TEST(DemoServices, HelpListsEveryOptionAndFault) {
  const auto run = RunServices({"--help"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  for (const char* option :
       {"--data", "--port", "--fault", "--throttle", "--self-update", "--preinstall", "--product", "--help"}) {
    EXPECT_NE(run.output.find(std::string("  ") + option + " "), std::string::npos) << option << "\n" << run.output;
  }
  for (const char* fault : kFaults) {
    EXPECT_NE(run.output.find(std::string("  ") + fault + " "), std::string::npos) << fault << "\n" << run.output;
  }
}

TEST(DemoServices, AnUnknownFaultIsRefusedAndTheKnownOnesNamed) {
  const std::string data = (testing_support::SandboxRootOfTest() / "services").string();
  const auto run = RunServices({"--data", data, "--fault", "wrong-md6"});
  EXPECT_EQ(run.exit_code, 64) << run.output;
  EXPECT_EQ(run.output.find("api_host"), std::string::npos) << "served with a misspelt fault:\n" << run.output;
  EXPECT_NE(run.output.find("unknown fault wrong-md6"), std::string::npos) << run.output;
  for (const char* fault : kFaults) EXPECT_NE(run.output.find(fault), std::string::npos) << fault;
}

}  // namespace
