// The length of a WAV file from its header, without decoding it: cheap
// enough for folders of thousands of clips.
#ifndef TAVRIN_CLIP_SERVICE_WAV_HEADER_H
#define TAVRIN_CLIP_SERVICE_WAV_HEADER_H

#include <cstddef>
#include <functional>
#include <optional>

// Reads up to `size` bytes at `offset` into `into`; returns how many it read.
using read_bytes_at =
    std::function<std::size_t(unsigned char *into, std::size_t size, long long offset)>;

// The data chunk (as far as the file holds it) over the byte rate of the
// format chunk before it, in milliseconds; null when the file is no WAV
// file or its header makes no sense.  Chunks before the data (LIST, fact,
// and any other) are skipped by their sizes, however long they are.
std::optional<long long> wav_duration_ms(const read_bytes_at &read, long long file_size);

#endif
