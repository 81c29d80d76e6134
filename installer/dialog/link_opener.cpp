/*
 * Opens only http and https links, through a replaceable launcher that defaults to the desktop
 * opener. The launcher is copied under the mutex and run outside it, so a slow launch does not
 * hold up SetLinkLauncher.
 */
#include "installer/dialog/link_opener.h"


#include "base/log/logger.h"
#include "base/process/launch.h"
#include "base/text/url.h"
#include "platform/thread/mutex.h"
#include "platform/text/url_scheme.h"

namespace dialog {
namespace {

platform::Mutex g_mutex;
LinkLauncher g_launcher GUARDED_BY(g_mutex);

// xdg-open as the interactive user, without waiting for it.
bool OpenWithDesktop(const std::string& link) {
  const uint32_t rc = base::ShellExecuteAndWait(link, {}, false, {}, base::kShowNormal, 0);
  if (rc != 0) base::WriteLogLine("open link failed: {}, error {}", link, rc);
  return rc == 0;
}

}  // namespace

bool OpenServiceLink(const std::string& link) {
  // Checked before any launcher runs, so an installed launcher never receives a refused link.
  if (!platform::IsWebAddress(link)) {
    base::WriteLogLine("refuse to open a link that is not http or https: {}", link);
    return false;
  }
  LinkLauncher launcher;
  {
    platform::MutexLock lock(g_mutex);
    launcher = g_launcher;
  }
  return launcher ? launcher(link) : OpenWithDesktop(link);
}

void SetLinkLauncher(LinkLauncher launcher) {
  platform::MutexLock lock(g_mutex);
  g_launcher = std::move(launcher);
}

}  // namespace dialog
