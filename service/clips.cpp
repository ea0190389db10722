#include "clips.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <glib.h>

#include "clip_service_bus.h"
#include "service_log.h"

namespace {

uint32_t le32(const unsigned char *bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

// The length of a WAV file from its header: the data chunk (as far as the
// file holds it) over the byte rate.  Cheap enough for folders of thousands
// of clips; other formats are null until they are played.
std::optional<long long> wav_duration_ms(int fd, off_t file_size) {
  unsigned char header[4096];
  const ssize_t got = pread(fd, header, sizeof header, 0);
  if (got < 12 || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  uint32_t byte_rate = 0;
  for (std::size_t at = 12; at + 8 <= static_cast<std::size_t>(got);) {
    const uint32_t size = le32(header + at + 4);
    const std::size_t body = at + 8;
    if (std::memcmp(header + at, "fmt ", 4) == 0 && size >= 16 &&
        body + 16 <= static_cast<std::size_t>(got)) {
      byte_rate = le32(header + body + 8);
    } else if (std::memcmp(header + at, "data", 4) == 0) {
      if (byte_rate == 0) {
        return std::nullopt;
      }
      const long long held = std::max<long long>(0, file_size - static_cast<long long>(body));
      return std::min<long long>(size, held) * 1000 / byte_rate;
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

std::shared_ptr<folder> open_folder(const std::string &path) {
  auto opened = std::make_shared<folder>();
  opened->path = path;
  opened->fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened->fd < 0) {
    warn(shown_name(path) + ": " + std::strerror(errno));
    return nullptr;
  }
  return opened;
}

// The entry `name` of `where` as a clip, or why it is none.  Only regular
// files are opened (without blocking, should one turn into a FIFO meanwhile).
std::optional<clip> examine(sd_bus *bus, const std::shared_ptr<folder> &where, const char *name,
                            std::string &why) {
  struct stat info {};
  if (fstatat(where->fd, name, &info, 0) != 0) {
    const int error = errno;
    why = error == ENOENT && fstatat(where->fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0
              ? "a dangling symbolic link"
              : std::strerror(error);
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return std::nullopt;
  }
  if (!bus_can_carry(bus, name)) {
    why = "the name is not a string D-Bus can carry (valid UTF-8 without noncharacters)";
    return std::nullopt;
  }
  std::optional<long long> duration;
  const int fd = openat(where->fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    duration = wav_duration_ms(fd, info.st_size);
    close(fd);
  }
  return clip{name, where, duration, identity_of(info)};
}

// Adds the regular files of `path` to `clips`; anything else is skipped with
// a warning, so that one odd entry cannot spoil GetMetadata for everyone.
// Dot-files (hidden files, "." and "..") are skipped silently.
bool read_clips_dir(sd_bus *bus, const std::string &path, std::vector<clip> &clips) {
  const std::shared_ptr<folder> where = open_folder(path);
  if (!where) {
    return false;
  }
  const int list_fd = dup(where->fd);
  DIR *dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    warn(shown_name(path) + ": " + std::strerror(errno));
    if (list_fd >= 0) {
      close(list_fd);
    }
    return false;
  }
  errno = 0;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      std::string why;
      if (std::optional<clip> found = examine(bus, where, entry->d_name, why)) {
        clips.push_back(std::move(*found));
      } else {
        warn(shown_name(path) + "/" + shown_name(entry->d_name) + ": skipped: " + why);
      }
    }
    errno = 0;
  }
  const int read_error = errno;
  closedir(dir);
  if (read_error != 0) {
    warn(shown_name(path) + ": " + std::strerror(read_error));
    return false;
  }
  return true;
}

bool read_clip_file(sd_bus *bus, const std::string &path, std::vector<clip> &clips) {
  char *parent = g_path_get_dirname(path.c_str());
  char *base = g_path_get_basename(path.c_str());
  const std::shared_ptr<folder> where = open_folder(parent);
  std::string why;
  std::optional<clip> found;
  if (where) {
    found = examine(bus, where, base, why);
    if (!found) {
      warn(shown_name(path) + ": " + why);
    }
  }
  g_free(parent);
  g_free(base);
  if (found) {
    clips.push_back(std::move(*found));
  }
  return found.has_value();
}

} // namespace

folder::~folder() {
  if (fd >= 0) {
    close(fd);
  }
}

std::optional<std::vector<clip>> load_clips(sd_bus *bus, const clip_sources &sources) {
  std::vector<clip> clips;
  for (const std::string &file : sources.files) {
    if (!read_clip_file(bus, file, clips)) {
      return std::nullopt;
    }
  }
  for (const std::string &dir : sources.dirs) {
    if (!read_clips_dir(bus, dir, clips)) {
      return std::nullopt;
    }
  }
  const auto by_name = [](const clip &a, const clip &b) { return a.name < b.name; };
  std::stable_sort(clips.begin(), clips.end(), by_name);
  const auto same_name = [](const clip &a, const clip &b) { return a.name == b.name; };
  clips.erase(std::unique(clips.begin(), clips.end(), same_name), clips.end());
  return clips;
}

file_identity identity_of(const struct stat &info) {
  return {info.st_dev, info.st_ino, info.st_size,
          static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

const clip *find_clip(const std::vector<clip> &clips, std::string_view name) {
  const auto at = std::lower_bound(
      clips.begin(), clips.end(), name,
      [](const clip &each, std::string_view key) { return std::string_view(each.name) < key; });
  return at != clips.end() && at->name == name ? &*at : nullptr;
}

int open_clip(const clip &entry, std::string &error) {
  const int fd =
      openat(entry.where->fd, entry.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    error = "cannot open " + entry.name + ": " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = entry.name + " is no longer a regular file";
  } else {
    return fd;
  }
  if (fd >= 0) {
    close(fd);
  }
  return -1;
}

bool bus_can_carry(sd_bus *bus, const char *text) {
  sd_bus_message *scratch = nullptr;
  int r = sd_bus_message_new_method_call(bus, &scratch, CLIP_SERVICE_BUS_NAME,
                                         CLIP_SERVICE_OBJECT_PATH, CLIP_SERVICE_INTERFACE, "Check");
  if (r >= 0) {
    r = sd_bus_message_append(scratch, "s", text);
  }
  sd_bus_message_unref(scratch);
  return r >= 0;
}
