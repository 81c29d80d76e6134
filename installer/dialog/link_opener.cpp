#include "installer/dialog/link_opener.h"

#include <mutex>

#include "base/log/logger.h"
#include "base/process/launch.h"

namespace dialog {
namespace {

std::mutex g_mutex;
LinkLauncher g_launcher;

// xdg-open as the interactive user, without waiting for it.
bool OpenWithDesktop(const std::string& link) {
  const uint32_t rc = base::ShellExecuteAndWait(link, {}, false, {}, base::kShowNormal, 0);
  if (rc != 0) base::WriteLogLine("open link failed: {}, error {}", link, rc);
  return rc == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsWebLink(std::string_view link) {
  std::string_view rest;
  if (StartsWithNoCase(link, "https://")) rest = link.substr(8);
  else if (StartsWithNoCase(link, "http://")) rest = link.substr(7);
  else return false;
  for (unsigned char c : link) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::size_t host_end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, host_end);
  return !host.empty() && host.front() != '@' && host.front() != ':';
}

bool OpenServiceLink(const std::string& link) {
  if (!IsWebLink(link)) {
    base::WriteLogLine("refuse to open a link that is not http or https: {}", link);
    return false;
  }
  LinkLauncher launcher;
  {
    std::lock_guard lock(g_mutex);
    launcher = g_launcher;
  }
  return launcher ? launcher(link) : OpenWithDesktop(link);
}

void SetLinkLauncher(LinkLauncher launcher) {
  std::lock_guard lock(g_mutex);
  g_launcher = std::move(launcher);
}

}  // namespace dialog
