/*
 * Loads a small text file whole into memory, then applies it line by line to a service_config,
 * stopping at the first error. read_config vets the file and bounds its size before parse_config
 * cuts out each key and value for apply. The line number joins an error in parse_config, the
 * file's name in read_config. When a line fails, parse_config leaves the settings of earlier lines
 * in `into`; read_config fills a local object, so its caller gets all settings or none.
 */
#include "service_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "text_escape.h"

namespace {

static_assert(config_file_most_bytes == std::size_t{1} << 20, "the message says 1 MiB");
constexpr const char *too_large = "larger than 1 MiB, more than a configuration file holds";

const char *file_kind(mode_t mode) {
  return S_ISFIFO(mode)   ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISDIR(mode)  ? "a folder"
         : S_ISSOCK(mode) ? "a socket"
                          : "not a file";
}

// Carriage returns count as blanks, so a file with CRLF line ends parses alike. The result points
// into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// One line's setting, or why it is none.
std::optional<std::string> apply(std::string_view key, std::string_view value,
                                 service_config &into) {
  if (value.empty()) {
    return std::string(key) + " needs a value";
  }
  if (key == "audio-sink") {
    if (into.audio_sink) {
      return std::string("audio-sink is set twice");
    }
    into.audio_sink = std::string(value);
  } else if (key == "sink-idle-timeout") {
    if (into.sink_idle_seconds) {
      return std::string("sink-idle-timeout is set twice");
    }
    double seconds = -1;
    const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // from_chars stops at the first character that does not fit and also takes "inf" and "nan",
    // hence the checks of the end and for a finite number: "5s" stops at the s and is refused, "0"
    // and "3600" pass.
    if (failure != std::errc{} || end != value.data() + value.size() || !std::isfinite(seconds) ||
        seconds < 0 || seconds > longest_sink_idle_seconds) {
      return "sink-idle-timeout needs seconds from 0 to 3600, not " + shown_quoted(value);
    }
    into.sink_idle_seconds = seconds;
  } else if (key == "clips-dir") {
    if (value.front() != '/') {
      return "clips-dir needs an absolute path, not " + shown_quoted(value);
    }
    into.clips_dirs.emplace_back(value);
  } else {
    return "unknown key " + shown_quoted(key) +
           " (the keys are audio-sink, clips-dir and sink-idle-timeout)";
  }
  return std::nullopt;
}

} // namespace

std::optional<config_error> parse_config(std::string_view text, service_config &into) {
  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.find('\0') != std::string_view::npos) {
      return config_error{number, "a NUL byte in the line"};
    }
    // The first '=' splits the line, so a value may hold more of them: "audio-sink = alsasink
    // device=hw:0" gives the value "alsasink device=hw:0".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return config_error{number, "not a 'key = value' line: " + shown_quoted(line)};
    }
    if (std::optional<std::string> why =
            apply(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)), into)) {
      return config_error{number, std::move(*why)};
    }
  }
  return std::nullopt;
}

std::optional<service_config> read_config(const std::string &path, std::string &error) {
  service_config read;
  // Without blocking: a FIFO put in its place must not stop the service.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    return read;
  }
  std::string why;
  std::string text;
  struct stat info {};
  // After a failed open, fstat is not called, so errno still tells why open failed.
  if (fd < 0 || fstat(fd, &info) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    why = std::string("not a regular file (") + file_kind(info.st_mode) + ")";
  } else if (static_cast<unsigned long long>(info.st_size) > config_file_most_bytes) {
    why = too_large;
  } else {
    // At most one byte more than the bound: a file that grows meanwhile is
    // not read on and on.
    text.resize(config_file_most_bytes + 1);
    std::size_t got = 0;
    ssize_t n = 0;
    // A read may return less than asked, so this repeats until the end of the file (0), an error
    // or a full buffer. The :: is needed because the local `read` hides the function.
    while (got < text.size() && (n = ::read(fd, &text[got], text.size() - got)) > 0) {
      got += static_cast<std::size_t>(n);
    }
    if (n < 0) {
      why = std::strerror(errno);
    } else if (got > config_file_most_bytes) {
      why = too_large;
    }
    // Cuts off the zero bytes left after the data by the first resize, which parse_config could
    // otherwise refuse as NUL bytes.
    text.resize(got);
  }
  if (fd >= 0) {
    close(fd);
  }
  if (!why.empty()) {
    error = shown_name(path) + ": " + why;
    return std::nullopt;
  }
  if (const std::optional<config_error> bad = parse_config(text, read)) {
    error = shown_name(path) + ":" + std::to_string(bad->line) + ": " + bad->message;
    return std::nullopt;
  }
  return read;
}
