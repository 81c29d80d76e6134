// Program entry of the installer.
#include <string>

#include "base/log/logger.h"

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) command_line += ' ';
    command_line += argv[i];
  }
  base::Logger& logger = base::GetAppLogger();
  logger.Start("kestrim_install");
  base::WriteLogLine("[cmd]: {}", command_line);
  logger.Stop();
  return 0;
}
