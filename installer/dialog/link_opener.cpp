#include "installer/dialog/link_opener.h"

#include <mutex>

#include "base/log/logger.h"
#include "base/process/launch.h"
#include "platform/text/url_scheme.h"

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

}  // namespace

bool OpenServiceLink(const std::string& link) {
  if (!platform::IsWebAddress(link)) {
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
