/*
 * Gathers the playable files from the given files and folders, and later opens one of them for
 * reading. Each source's folder is opened as a descriptor that its clips share, and entries are
 * examined and opened relative to it, so they stay tied to that folder even if its path comes to
 * mean another. load_clips collects what examine accepts, then sorts it and drops duplicates;
 * find_clip needs that order for its binary search.
 */
#include "clips.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <glib.h>

#include "bus_string.h"
#include "service_log.h"
#include "wav_header.h"

namespace {

// The duration from the header, when the file is a WAV file.
std::optional<long long> header_duration_ms(int fd, off_t file_size) {
  return wav_duration_ms(
      [fd](unsigned char *into, std::size_t size, long long offset) -> std::size_t {
        const ssize_t got = pread(fd, into, size, offset);
        // An error and the end of the file both become 0 bytes; a cast -1 would be a huge size.
        return got > 0 ? static_cast<std::size_t>(got) : 0;
      },
      file_size);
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
std::optional<clip> examine(const std::shared_ptr<folder> &where, const char *name,
                            std::string &why) {
  struct stat info {};
  // Flags of 0 follow symbolic links, so a link to a regular file is accepted, with its target's
  // size and identity.
  if (fstatat(where->fd, name, &info, 0) != 0) {
    const int error = errno;
    // The second call may overwrite errno, hence the copy. A link that exists while its target
    // gives ENOENT is dangling.
    why = error == ENOENT && fstatat(where->fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0
              ? "a dangling symbolic link"
              : std::strerror(error);
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return std::nullopt;
  }
  if (bus_string_is_valid(name) == 0) {
    why = "the name is not a string D-Bus can carry (valid UTF-8 without noncharacters)";
    return std::nullopt;
  }
  std::optional<long long> duration;
  const int fd = openat(where->fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // A file that cannot be opened is still listed, just without a duration.
  if (fd >= 0) {
    duration = header_duration_ms(fd, info.st_size);
    close(fd);
  }
  return clip{name, where, duration, identity_of(info)};
}

// Adds the regular files of `path` to `clips`; anything else is skipped with
// a warning, so that one odd entry cannot spoil GetMetadata for everyone.
// Dot-files (hidden files, "." and "..") are skipped silently.
void read_clips_dir(const std::string &path, std::vector<clip> &clips) {
  const std::shared_ptr<folder> where = open_folder(path);
  if (!where) {
    return;
  }
  // closedir also closes the descriptor the listing was made from; the duplicate keeps where->fd
  // open for the clips.
  const int list_fd = dup(where->fd);
  DIR *dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    warn(shown_name(path) + ": " + std::strerror(errno));
    if (list_fd >= 0) {
      close(list_fd);
    }
    return;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      std::string why;
      if (std::optional<clip> found = examine(where, entry->d_name, why)) {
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
  }
}

// Splits the path so that a single file passes the same checks as a listed one: "a/b.wav" gives
// "a" and "b.wav". A dot-file named here is not skipped.
void read_clip_file(const std::string &path, std::vector<clip> &clips) {
  char *parent = g_path_get_dirname(path.c_str());
  char *base = g_path_get_basename(path.c_str());
  const std::shared_ptr<folder> where = open_folder(parent);
  std::string why;
  std::optional<clip> found;
  if (where) {
    found = examine(where, base, why);
    if (!found) {
      warn(shown_name(path) + ": " + why);
    }
  }
  g_free(parent);
  g_free(base);
  if (found) {
    clips.push_back(std::move(*found));
  }
}

} // namespace

// Runs when the last clip sharing the folder is gone; a failed open left -1 and nothing to close.
folder::~folder() {
  if (fd >= 0) {
    close(fd);
  }
}

std::vector<clip> load_clips(const clip_sources &sources) {
  std::vector<clip> clips;
  for (const std::string &file : sources.files) {
    read_clip_file(file, clips);
  }
  for (const std::string &dir : sources.dirs) {
    read_clips_dir(dir, clips);
  }
  const auto by_name = [](const clip &a, const clip &b) { return a.name < b.name; };
  // Stability keeps equal names in source order, files before folders, and unique keeps the first
  // of each run.
  std::stable_sort(clips.begin(), clips.end(), by_name);
  const auto same_name = [](const clip &a, const clip &b) { return a.name == b.name; };
  clips.erase(std::unique(clips.begin(), clips.end(), same_name), clips.end());
  return clips;
}

file_identity identity_of(const struct stat &info) {
  const auto ns = [](const timespec &time) {
    // Widened before multiplying; 2 s and 5 ns give 2000000005.
    return static_cast<long long>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return {info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

const clip *find_clip(const std::vector<clip> &clips, std::string_view name) {
  const auto at = std::lower_bound(
      clips.begin(), clips.end(), name,
      [](const clip &each, std::string_view key) { return std::string_view(each.name) < key; });
  // lower_bound may land on a larger name: "b" sought among "a" and "c" finds "c", hence the
  // comparison. The result points into `clips`.
  return at != clips.end() && at->name == name ? &*at : nullptr;
}

int open_clip(const clip &entry, struct stat &opened, std::string &error) {
  const int fd =
      openat(entry.where->fd, entry.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // The type is tested on the open descriptor, as the entry may have been replaced since the
  // listing. On success the caller owns the descriptor.
  if (fd < 0 || fstat(fd, &opened) != 0) {
    error = "cannot open " + entry.name + ": " + std::strerror(errno);
  } else if (!S_ISREG(opened.st_mode)) {
    error = entry.name + " is no longer a regular file";
  } else {
    return fd;
  }
  if (fd >= 0) {
    close(fd);
  }
  return -1;
}
