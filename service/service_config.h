// The service's configuration file: `key = value` lines, read at start and
// on SIGHUP.  Blank lines and lines starting with '#' are ignored; the keys
// are audio-sink and sink-idle-timeout (once each) and clips-dir (any
// number of times).
#ifndef TAVRIN_CLIP_SERVICE_SERVICE_CONFIG_H
#define TAVRIN_CLIP_SERVICE_SERVICE_CONFIG_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How long the sink stays open after a clip, unless the file says: sound
// servers suspend an idle output after 5 s too.
constexpr double default_sink_idle_seconds = 5;
// The longest it may be set to.
constexpr double longest_sink_idle_seconds = 3600;

struct service_config {
  std::optional<std::string> audio_sink;
  std::vector<std::string> clips_dirs;
  std::optional<double> sink_idle_seconds;
};

// Why a line does not parse.
struct config_error {
  int line;
  std::string message;
};

// The largest configuration file read: far above any real one (a few
// lines), far below what would hurt the service's memory.
constexpr std::size_t config_file_most_bytes = std::size_t{1} * 1024 * 1024;

std::optional<config_error> parse_config(std::string_view text, service_config &into);

// The file at `path` parsed: a file that does not exist is an empty
// configuration; one that is no regular file (a FIFO, a device), is larger
// than config_file_most_bytes, cannot be read or does not parse gives an
// error naming the file (and the line).  Never blocks.
std::optional<service_config> read_config(const std::string &path, std::string &error);

#endif
