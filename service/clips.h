// The clips the service serves: entries of folders it has open, found by
// listing the folders.  A caller's string is only ever looked up in the list;
// files are opened relative to their folder under the listed entry name.
#ifndef TAVRIN_CLIP_SERVICE_CLIPS_H
#define TAVRIN_CLIP_SERVICE_CLIPS_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

// The first folders_kept_open_most folders that hold clips stay open, so
// that a folder named by a symbolic link is the one read until SIGHUP; any
// more are opened again by their path for each start, and must still be the
// folder that was read.  Reading folders never takes a descriptor each.
constexpr std::size_t folders_kept_open_most = 64;

struct folder {
  int fd = -1; // -1 once closed: opened again by `path` when needed
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  folder() = default;
  folder(const folder &) = delete;
  folder &operator=(const folder &) = delete;
  ~folder();
};

// Which file, in which version: what a file decoded earlier must still be.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_ns = 0;
  // Also changed by a rewrite that keeps the size and sets the
  // modification time back: no call can set it.
  long long changed_ns = 0;
  bool operator==(const file_identity &other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified_ns == other.modified_ns && changed_ns == other.changed_ns;
  }
};

file_identity identity_of(const struct stat &info);

struct clip {
  std::string name;                    // as served; also the entry's name
  std::shared_ptr<const folder> where; // the folder it is an entry of
  std::optional<long long> duration_ms;
  file_identity identity; // the file when the folder was read
};

struct clip_sources {
  std::vector<std::string> files; // served under their base names
  std::vector<std::string> dirs;  // every regular file in each
};

// The clips now, sorted by name, each name once (the first source wins).
// A folder named twice (by the same path or another) is read once.
// Entries that are no clips, and folders or files that cannot be read (not
// there yet, say), are skipped with one warning each; the rest are served.
std::vector<clip> load_clips(const clip_sources &sources);

const clip *find_clip(const std::vector<clip> &clips, std::string_view name);

// The clip's file opened for reading, `opened` what fstat says of it; or -1
// with `error` set.
int open_clip(const clip &entry, struct stat &opened, std::string &error);

#endif
