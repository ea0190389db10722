/*
 * Finds a clip's length by walking the RIFF chunks from offset 12, reading their heads and the
 * format fields but no samples. The byte rate has to be met before the data chunk, whose size is
 * then divided by it.
 */
#include "wav_header.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// A file of more chunks than this before its data is no clip.
constexpr int most_chunks = 256;

uint32_t le32(const unsigned char *bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

} // namespace

std::optional<long long> wav_duration_ms(const read_bytes_at &read, long long file_size) {
  unsigned char riff[12];
  if (read(riff, sizeof riff, 0) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  uint32_t byte_rate = 0;
  long long at = 12;
  for (int chunk = 0; chunk < most_chunks && at + 8 <= file_size; ++chunk) {
    unsigned char head[8];
    if (read(head, sizeof head, at) != sizeof head) {
      return std::nullopt;
    }
    const uint32_t size = le32(head + 4);
    const long long body = at + 8;
    if (std::memcmp(head, "fmt ", 4) == 0 && size >= 16) {
      unsigned char format[16];
      if (read(format, sizeof format, body) != sizeof format) {
        return std::nullopt;
      }
      byte_rate = le32(format + 8);
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (byte_rate == 0) {
        return std::nullopt;
      }
      // A size larger than the rest of the file is cut to what is there. With 176400 bytes held at
      // 88200 bytes a second, the result is 2000 ms.
      const long long held = std::max<long long>(0, file_size - body);
      return std::min<long long>(size, held) * 1000 / byte_rate;
    }
    // Chunks are padded to an even length: a body at 20 of size 5 puts the next head at 26.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}
