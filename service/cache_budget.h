// Which clips are kept decoded in memory: short ones, a bounded number, a
// bounded number of bytes in all (first come by name, first kept).
#ifndef TAVRIN_CLIP_SERVICE_CACHE_BUDGET_H
#define TAVRIN_CLIP_SERVICE_CACHE_BUDGET_H

#include <cstddef>
#include <optional>

constexpr long long cached_clip_longest_ms = 5000;
constexpr std::size_t cached_clips_most = 64;
constexpr std::size_t cached_bytes_most = std::size_t{8} * 1024 * 1024;
// A file whose length the folder reader does not know (any format but
// WAV) is decoded to find out when it is at most this large: a longer clip
// is seldom this small, and a folder of long songs is not decoded at start.
constexpr std::size_t tried_file_most = std::size_t{1} * 1024 * 1024;
// Decodes tried per reading of the folders, kept or not: a folder of many
// small files that are no short clips (long songs, text) costs a bounded
// time before the service takes its name.
constexpr std::size_t decodes_tried_most = 2 * cached_clips_most;

struct cache_budget {
  std::size_t clips = 0;
  std::size_t bytes = 0;
  std::size_t tried = 0; // decodes, kept or not

  constexpr bool full() const {
    return clips >= cached_clips_most || bytes >= cached_bytes_most || tried >= decodes_tried_most;
  }
  constexpr std::size_t bytes_left() const {
    return bytes < cached_bytes_most ? cached_bytes_most - bytes : 0;
  }
  // Whether a clip of `size` decoded bytes still fits.
  constexpr bool admits(std::size_t size) const {
    return clips < cached_clips_most && size <= bytes_left();
  }
  constexpr void take(std::size_t size) {
    ++clips;
    bytes += size;
  }
};

// Whether a file of `file_size` bytes, `duration_ms` long by its header
// (null when the header does not say), is worth decoding now.  A WAV file's
// samples take about its size decoded; a compressed file's take more.
constexpr bool worth_decoding(const cache_budget &budget, long long file_size,
                              std::optional<long long> duration_ms) {
  if (budget.full() || file_size <= 0 ||
      static_cast<unsigned long long>(file_size) > budget.bytes_left()) {
    return false;
  }
  return duration_ms ? *duration_ms <= cached_clip_longest_ms
                     : static_cast<unsigned long long>(file_size) <= tried_file_most;
}

#endif
