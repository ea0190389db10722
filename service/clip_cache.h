// Short clips of any format kept decoded in memory, so that a start pushes
// samples from memory instead of opening, typefinding and decoding a file.
// Decoded when the folders are read (before the service takes its name,
// and again on SIGHUP for the clips that are new or changed), within
// cache_budget.h's bounds.
#ifndef TAVRIN_CLIP_SERVICE_CLIP_CACHE_H
#define TAVRIN_CLIP_SERVICE_CLIP_CACHE_H

#include <sys/stat.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "cache_budget.h"
#include "clips.h"
#include "gst_owners.h"

// The samples of one clip as its decoder gave them, with their timestamps.
struct decoded_clip {
  owned<GstCaps> caps;
  owned<GstBufferList> samples;
  std::size_t bytes = 0;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  file_identity identity;
};

class clip_cache {
public:
  // Keeps the decoded clips of `clips` whose files are unchanged, drops
  // the others, and decodes the short clips not held yet (but not a file
  // that was found to be no short clip, while it is unchanged).  A clip whose
  // header did not give its duration gets it from its decoded samples.
  void refresh(std::vector<clip> &clips);
  // The decoded samples of `name`, if the file now open (`opened`) is the
  // one that was decoded; else null, and the file is played as it is now.
  const decoded_clip *find(const std::string &name, const struct stat &opened) const;
  void clear() { held_.clear(); }

private:
  std::map<std::string, decoded_clip, std::less<>> held_;
  // The files decoded once that were no short clip (no audio, too long), as
  // they were then: not decoded again until they change.
  std::map<std::string, file_identity, std::less<>> refused_;
};

#endif
