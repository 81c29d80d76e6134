/*
 * Registers a URL scheme in two places and returns true only when every attempted step worked.
 * First, a registry batch under the classes root writes the scheme's description and launcher, its
 * icon and an open command that hands the link to the launcher as "%1". Second, when
 * EntryProgramPasses accepts the launcher, a hidden machine-wide desktop entry is written for the
 * lower-cased "x-scheme-handler/<scheme>" MIME type. That entry is then made the default handler.
 * A failed registry commit is logged, and the desktop steps still run.
 */
#include "installer/shell/url_protocol.h"

#include <fmt/format.h>

#include <cctype>

#include "base/log/logger.h"
#include "base/registry/registry_access.h"
#include "installer/shell/desktop_files.h"
#include "platform/desktop/desktop_entry.h"

namespace installer::shell {

bool RegisterUrlProtocol(std::string_view scheme, std::string_view description, std::string_view launcher_path) {
  const std::string root(scheme);
  // The scheme's keys are stored together or not at all.
  base::RegWriteBatch batch(base::Hive::kClassesRoot);
  batch.WriteString(root, "", description);
  batch.WriteString(root, "URL Protocol", launcher_path);
  batch.WriteString(root + "\\DefaultIcon", "DefaultIcon", fmt::format("{},1", launcher_path));
  batch.WriteString(root + "\\shell", "", "");
  batch.WriteString(root + "\\shell\\open", "", "");
  // For a launcher "/opt/app/launch" the value is "/opt/app/launch" "%1" with both parts quoted,
  // so a path with spaces and the link each stay one argument.
  batch.WriteString(root + "\\shell\\open\\command", "", fmt::format("\"{}\" \"%1\"", launcher_path));
  const bool ok = batch.Commit();
  if (!ok) base::LogRegWriteFail(base::Hive::kClassesRoot, root, "");

  // Scheme names match without regard to case; MIME types are lower case.
  std::string mime_type = "x-scheme-handler/";
  // For scheme "MyApp" this builds "x-scheme-handler/myapp"; the unsigned char cast keeps tolower
  // defined for bytes above 127.
  for (char c : scheme) mime_type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // Every user of the machine follows a "kestrim://" link into the launcher.
  if (!EntryProgramPasses(launcher_path, kUrlHandlerId)) return ok;

  platform::desktop::DesktopEntry entry;
  entry.name = std::string(description);
  entry.exec = {std::string(launcher_path)};
  // "%u" asks for a single URL, the link being opened.
  entry.field_code = "%u";
  entry.mime_types = {mime_type};
  entry.no_display = true;
  const bool entry_ok =
      platform::desktop::WriteDesktopEntry(ApplicationsFolder(base::Hive::kLocalMachine) / kUrlHandlerId, entry, 0644);
  // The default names the entry's id, so it is attempted only once the entry file exists.
  const bool default_ok = entry_ok && MakeDefaultHandler(base::Hive::kLocalMachine, mime_type, kUrlHandlerId);
  if (!entry_ok) base::WriteLogLine("write desktop entry fail, {}", kUrlHandlerId);
  // Logged only when the entry succeeded, so each failure gets exactly one of the two log lines.
  if (entry_ok && !default_ok) base::WriteLogLine("set default handler fail, {}", mime_type);
  return ok && entry_ok && default_ok;
}

}  // namespace installer::shell
