#include "platform/process/x_display.h"

#include <xcb/xcb.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/library/on_demand_library.h"

namespace platform::process {
namespace {

#define KESTRIM_XCB_FUNCTIONS(X) X(xcb_parse_display)
KESTRIM_LIBRARY_TABLE(XcbApi, KESTRIM_XCB_FUNCTIONS)
constinit OnDemandLibrary<XcbApi> g_xcb("libxcb.so.1");

void Tell(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

// The next blank-separated field of `line`, taken off its front.
std::string_view NextField(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::string_view field = line.substr(0, line.find_first_of(" \t"));
  line.remove_prefix(field.size());
  return field;
}

template <typename Number>
bool ParseNumber(std::string_view text, int base, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Whether one of the rows of the kernel's socket table `table` (/proc/net/tcp's format: "sl
// local_address rem_address st tx:rx tr:when retrnsmt uid ...", the address "<hex>:<hex port>")
// is a socket of root's listening on `port`.
bool RootListensIn(const std::filesystem::path& table, std::uint16_t port) {
  std::ifstream in(table);
  std::string row;
  std::getline(in, row);  // the heading
  while (std::getline(in, row)) {
    std::string_view rest = row;
    std::string_view fields[8];
    for (std::string_view& field : fields) field = NextField(rest);
    const std::string_view local = fields[1];
    const std::size_t colon = local.rfind(':');
    std::uint16_t local_port = 0;
    unsigned long uid = 0;
    if (colon == std::string_view::npos || !ParseNumber(local.substr(colon + 1), 16, local_port) ||
        !ParseNumber(fields[7], 10, uid)) {
      continue;
    }
    if (fields[3] == "0A" && local_port == port && uid == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<XDisplay> ParseXDisplay(const std::string& display, std::string* why) {
  const std::string quoted = "the X display \"" + display + "\"";
  if (display.empty()) {
    Tell(why, "no X display is named");
    return std::nullopt;
  }
  const XcbApi* xcb = g_xcb.Load();
  if (xcb == nullptr) {
    Tell(why, "the X client library cannot be used: " + g_xcb.Failure());
    return std::nullopt;
  }
  char* host = nullptr;
  int number = 0;
  int screen = 0;
  if (xcb->xcb_parse_display(display.c_str(), &host, &number, &screen) == 0) {
    Tell(why, quoted + " is not one the X client library takes");
    return std::nullopt;
  }
  const std::string host_name = host != nullptr ? host : "";
  std::free(host);
  if (number < 0) {
    Tell(why, quoted + " names no display number a server takes");
    return std::nullopt;
  }
  // The library's parser drops a transport ("<transport>/" before the host); its connect keeps
  // it: "unix/" reaches the sockets whatever the host, any other none of them.
  const std::size_t slash = display.rfind('/');
  const bool local = slash != std::string::npos ? std::string_view(display).substr(0, slash) == "unix"
                                                : host_name.empty() || host_name == "unix";
  return XDisplay{number, local};
}

std::uint16_t XTcpPort(int number) { return static_cast<std::uint16_t>(6000u + static_cast<unsigned>(number)); }

bool RootListensOnTcp(std::uint16_t port, const std::filesystem::path& proc_root) {
  return RootListensIn(proc_root / "net/tcp", port) || RootListensIn(proc_root / "net/tcp6", port);
}

bool SetXcbLibraryForTest(const char* soname) {
  if (g_xcb.Tried()) return false;
  g_xcb.SetSoname(soname);
  return true;
}

}  // namespace platform::process
