/*
 * Writes each message to stderr as a prefixed line through say. Once say_glib_messages has
 * installed write_glib_message, GLib's messages take the same path: those its default writer would
 * drop are skipped, the rest get their domain in front and their level mapped to one of the three
 * here.
 */
#include "service_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <glib.h>
#include <systemd/sd-daemon.h>

namespace {

// Whether stderr is the stream $JOURNAL_STREAM names (device:inode), as
// sd_journal_stream_fd(3) describes; a redirected stderr is not.
bool stderr_is_journal() {
  const char *stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  struct stat info {};
  return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
         fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

GLogWriterOutput write_glib_message(GLogLevelFlags level, const GLogField *fields, gsize count,
                                    gpointer) {
  const char *domain = nullptr;
  for (gsize i = 0; i < count; ++i) {
    // A negative length marks a NUL-terminated value; only such a domain can be used as a C
    // string.
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      domain = static_cast<const char *>(fields[i].value);
    }
  }
  if (g_log_writer_default_would_drop(level, domain)) {
    return G_LOG_WRITER_HANDLED;
  }
  std::string line = domain != nullptr ? shown_name(domain) + ": " : "";
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      const auto *text = static_cast<const char *>(fields[i].value);
      line += shown_name(fields[i].length < 0 ? std::string_view(text)
                                              : std::string_view(text, fields[i].length));
    }
  }
  // The level is a set of bits that may also carry the fatal flag, so it is tested by mask,
  // gravest first; message, info and debug levels all become info.
  say((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0 ? log_level::error
      : (level & G_LOG_LEVEL_WARNING) != 0                      ? log_level::warning
                                                                : log_level::info,
      line);
  return G_LOG_WRITER_HANDLED;
}

} // namespace

void say_glib_messages() { g_log_set_writer_func(write_glib_message, nullptr, nullptr); }

void say(log_level level, const std::string &line) {
  // Decided at the first call and kept: redirecting stderr later does not change the prefix.
  static const bool journal = stderr_is_journal();
  const char *prefix = "tavrin-clip-service: ";
  if (journal) {
    prefix = level == log_level::error     ? SD_ERR
             : level == log_level::warning ? SD_WARNING
                                           : SD_INFO;
  }
  // One call for the whole line keeps lines from different threads from mixing.
  std::fprintf(stderr, "%s%s\n", prefix, line.c_str());
}
