/*
 * Holds one installed clipboard writer under a mutex; SetClipboardText copies it out under the
 * lock and calls it unlocked, returning ENODEV when none is installed.
 */
#include "platform/clipboard.h"

#include <cerrno>

#include "platform/thread/mutex.h"

namespace platform {
namespace {

Mutex g_mutex;
ClipboardWriter g_writer GUARDED_BY(g_mutex);

}  // namespace

void SetClipboardWriter(ClipboardWriter writer) {
  MutexLock lock(g_mutex);
  g_writer = std::move(writer);
}

int SetClipboardText(const std::string& text) {
  ClipboardWriter writer;
  {
    MutexLock lock(g_mutex);
    writer = g_writer;
  }
  return writer ? writer(text) : ENODEV;
}

}  // namespace platform
