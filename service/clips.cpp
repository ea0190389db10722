#include "clips.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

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

// The folders opened so far, by identity: a folder named twice is read
// once, and the clips of one folder share one record of it.
struct folder_table {
  std::set<std::string> dir_paths;
  std::set<std::pair<dev_t, ino_t>> dirs_read;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<folder>> by_identity;
  std::set<const folder *> kept_open;
};

// The folder at `path`, open (its record shared with any other path to it);
// null, with one warning, when it cannot be opened.
std::shared_ptr<folder> open_folder(folder_table &table, const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    warn(shown_name(path) + ": " + std::strerror(errno));
    if (fd >= 0) {
      close(fd);
    }
    return nullptr;
  }
  std::shared_ptr<folder> &known = table.by_identity[{info.st_dev, info.st_ino}];
  if (!known) {
    known = std::make_shared<folder>();
    known->path = path;
    known->device = info.st_dev;
    known->inode = info.st_ino;
  }
  if (known->fd < 0) {
    known->fd = fd;
  } else {
    close(fd);
  }
  return known;
}

// Once `where` has been read: kept open if it holds clips and the bound
// allows, else closed.
void keep_or_close(folder_table &table, folder &where, bool holds_clips) {
  if (where.fd < 0 || table.kept_open.count(&where) != 0) {
    return;
  }
  if (holds_clips && table.kept_open.size() < folders_kept_open_most) {
    table.kept_open.insert(&where);
  } else {
    close(std::exchange(where.fd, -1));
  }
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
void read_clips_dir(folder_table &table, const std::string &path, std::vector<clip> &clips) {
  if (!table.dir_paths.insert(path).second) {
    return; // named again by the same path
  }
  const std::shared_ptr<folder> where = open_folder(table, path);
  if (!where) {
    return;
  }
  if (!table.dirs_read.insert({where->device, where->inode}).second) {
    keep_or_close(table, *where, false); // named again by another path
    return;
  }
  const int list_fd = dup(where->fd);
  DIR *dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    warn(shown_name(path) + ": " + std::strerror(errno));
    if (list_fd >= 0) {
      close(list_fd);
    }
    keep_or_close(table, *where, false);
    return;
  }
  const std::size_t before = clips.size();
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
  keep_or_close(table, *where, clips.size() > before);
}

void read_clip_file(folder_table &table, const std::string &path, std::vector<clip> &clips) {
  char *parent = g_path_get_dirname(path.c_str());
  char *base = g_path_get_basename(path.c_str());
  const std::shared_ptr<folder> where = open_folder(table, parent);
  std::string why;
  std::optional<clip> found;
  if (where) {
    found = examine(where, base, why);
    if (!found) {
      warn(shown_name(path) + ": " + why);
    }
    keep_or_close(table, *where, found.has_value());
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
  folder_table table;
  for (const std::string &file : sources.files) {
    read_clip_file(table, file, clips);
  }
  for (const std::string &dir : sources.dirs) {
    read_clips_dir(table, dir, clips);
  }
  const auto by_name = [](const clip &a, const clip &b) { return a.name < b.name; };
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

namespace {

// The folder of `where` open: its own descriptor, or (one not kept open) a
// new one in `reopened`, which must be the folder that was read.
int folder_fd(const folder &where, int &reopened, std::string &error) {
  if (where.fd >= 0) {
    return where.fd;
  }
  reopened = open(where.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  if (reopened < 0 || fstat(reopened, &info) != 0) {
    error = "cannot open the folder " + where.path + ": " + std::strerror(errno);
  } else if (info.st_dev != where.device || info.st_ino != where.inode) {
    error = where.path + " is no longer the folder that was read (SIGHUP reads it again)";
  } else {
    return reopened;
  }
  return -1;
}

} // namespace

int open_clip(const clip &entry, struct stat &opened, std::string &error) {
  int reopened = -1;
  const int dir_fd = folder_fd(*entry.where, reopened, error);
  const int fd =
      dir_fd < 0 ? -1
                 : openat(dir_fd, entry.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (reopened >= 0) {
    close(reopened);
  }
  if (dir_fd < 0) {
    return -1;
  }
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
