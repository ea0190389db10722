/*
 * Writes each log line to stderr in one formatted call, led by a journal priority or by the
 * program name.
 */
#include "service_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <systemd/sd-daemon.h>

namespace {

// Whether stderr is the stream $JOURNAL_STREAM names (device:inode), as
// sd_journal_stream_fd(3) describes; a redirected stderr is not.
bool stderr_is_journal() {
  const char *stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  struct stat info {};
  // Both numbers must parse: "8:1234" means device 8, inode 1234. An unset variable fails before
  // sscanf would read it.
  return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
         fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

} // namespace

void say(log_level level, const std::string &line) {
  // Decided at the first call and kept, so redirecting stderr later does not change the prefix.
  static const bool journal = stderr_is_journal();
  const char *prefix = "tavrin-clip-service: ";
  if (journal) {
    prefix = level == log_level::error     ? SD_ERR
             : level == log_level::warning ? SD_WARNING
                                           : SD_INFO;
  }
  std::fprintf(stderr, "%s%s\n", prefix, line.c_str());
}
