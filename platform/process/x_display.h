// The X server a client library reaches for a DISPLAY value, and whether root serves it on TCP.
//
// DISPLAY is read as libxcb (under Xlib and GTK) reads it, by its own parser xcb_parse_display:
// a number written with a leading zero, a sign or blanks names the server the client connects
// to, not the text ("0223" is display 223). libxcb is opened on the first call, never linked:
// a silent run never calls it (platform/library/on_demand_library). A client reaches a local
// server by its socket names ("\0/tmp/.X11-unix/X<n>", then the file), and for ":n" then TCP on
// this machine at port 6000 + n; a server listening there is reached by the same DISPLAY.
// Any thread may call; the library is opened once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::process {

// A display as the client library reads it.
struct XDisplay {
  int number = 0;      // the server's number: "X<n>", ".X<n>-lock", TCP port 6000 + n
  bool local = false;  // reached through this machine's sockets: no host or "unix", no transport
                       // but "unix/"
};

// `display` as the client library reads it. Nothing, and why, when the library cannot be used or
// would not take the value (an empty one among them: the library would read its own DISPLAY),
// or when its number is one no server takes (below 0).
std::optional<XDisplay> ParseXDisplay(const std::string& display, std::string* why = nullptr);

// The TCP port a client tries for display `number`, counted as the library counts it.
std::uint16_t XTcpPort(int number);

// Whether a socket of root's listens on TCP port `port` at any address of this machine: a row
// of <proc_root>/net/tcp or net/tcp6 in state LISTEN (0A) with that local port and uid 0.
// `proc_root` is /proc outside tests.
bool RootListensOnTcp(std::uint16_t port, const std::filesystem::path& proc_root = "/proc");

// Opens `soname` in place of libxcb (tests); false, and nothing changed, once ParseXDisplay
// opened the library.
bool SetXcbLibraryForTest(const char* soname);

}  // namespace platform::process
