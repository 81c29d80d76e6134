// Root's TCP listener on a display's port is read from the kernel's socket tables: only a socket
// of root's, listening, on that local port, over IPv4 or IPv6.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/process/x_display.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using platform::process::RootListensOnTcp;

// A heading line in the kernel's column layout, which the reader must skip before the socket rows.
constexpr char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(RootListensOnTcp, OnlyRootsListeningSocketOnThePort) {
  const fs::path proc = testing_support::SandboxRootOfTest() / "proc";
  fs::create_directories(proc / "net");
  // Ports and addresses are hex, and state 0A means listening. Row 0 is uid 0 listening on local
  // port 1779 (6009). Row 1 listens on 177A under uid 1000. Row 2 is a connection (state 01) from
  // 177B. Row 3 has 177D only as its remote port.
  std::ofstream(proc / "net/tcp")
      << kHeading
      << "   0: 0100007F:1779 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 11 1\n"
         "   1: 00000000:177A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 12 1\n"
         "   2: 0100007F:177B 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 13 1\n"
         "   3: 0100007F:D432 0100007F:177D 01 00000000:00000000 00:00000000 00000000     0        0 14 1\n";
  // The IPv6 table adds root listening on port 177C (6012), so both tables are read.
  std::ofstream(proc / "net/tcp6")
      << kHeading
      << "   0: 00000000000000000000000000000000:177C 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000     0        0 15 1\n";
  const struct {
    std::uint16_t port;
    bool roots;
    const char* what;
  } kCases[] = {
      {6009, true, "root listening on 127.0.0.1"},
      {6010, false, "another user listening on every address"},
      {6011, false, "root's connection from the port"},
      {6013, false, "root's connection to the port"},
      {6012, true, "root listening on every IPv6 address"},
      {6014, false, "nothing on the port"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RootListensOnTcp(c.port, proc), c.roots) << c.what;
  }
  // When the tables are missing under the given folder, the answer is false.
  EXPECT_FALSE(RootListensOnTcp(6009, proc / "missing"));
}

}  // namespace
