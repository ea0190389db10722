#include "service_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <systemd/sd-daemon.h>

namespace {

constexpr std::size_t longest_quoted_clip = 64; // bytes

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

} // namespace

void say(log_level level, const std::string &line) {
  static const bool journal = stderr_is_journal();
  const char *prefix = "tavrin-clip-service: ";
  if (journal) {
    prefix = level == log_level::error     ? SD_ERR
             : level == log_level::warning ? SD_WARNING
                                           : SD_INFO;
  }
  std::fprintf(stderr, "%s%s\n", prefix, line.c_str());
}

std::string shown_name(std::string_view name) {
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string quoted_clip(std::string_view clip) {
  if (clip.size() <= longest_quoted_clip) {
    return "'" + std::string(clip) + "'";
  }
  // Cut before a UTF-8 continuation byte, so that the text stays valid.
  std::size_t cut = longest_quoted_clip;
  while (cut > 0 && (static_cast<unsigned char>(clip[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  return "'" + std::string(clip.substr(0, cut)) + "...' (" + std::to_string(clip.size()) +
         " bytes)";
}
