// The GetMetadata document: the service's name, its clips with their
// durations, and what plays.  Sized before it is written, so that a reply
// too large for the bus is refused without building it, and one that fits
// is written once, straight into the reply message.
#ifndef TAVRIN_CLIP_SERVICE_METADATA_JSON_H
#define TAVRIN_CLIP_SERVICE_METADATA_JSON_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clips.h"

struct now_playing {
  std::string_view clip;
  std::optional<long long> position_ms;
  std::optional<long long> duration_ms;
};

struct metadata_parts {
  std::string_view service;
  const std::vector<clip> &clips;
  const now_playing *playing; // null when nothing plays
};

// The document's length in bytes (without a terminating NUL).
std::size_t metadata_size(const metadata_parts &parts);
// Writes the document into `out`, which holds metadata_size(parts) bytes.
void write_metadata(const metadata_parts &parts, char *out);
std::string metadata_json(const metadata_parts &parts);

// `text` as a JSON string: quotes, backslashes and control characters
// escaped, the rest passed on (bus strings are valid UTF-8 already).
std::string json_string(std::string_view text);

#endif
