// What the clip service tests share beyond running the service: calls
// through the library, the shipped clips, and a clips folder per test.
#ifndef TAVRIN_TESTS_CLIP_HELPERS_H
#define TAVRIN_TESTS_CLIP_HELPERS_H

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "answer_cases.h"
#include "dbus_client.h"
#include "rig.h"
#include "service_runner.h"
#include "tavrin.h"

namespace clip_tests {

constexpr std::size_t wav_header_bytes = 44; // the shipped clips' header

inline std::string shipped(const std::string &name) {
  return std::string(TAVRIN_SHIPPED_CLIPS) + "/" + name;
}

// The samples of a shipped clip, as a raw sink in its format receives them.
inline std::string samples_of(const std::string &name) {
  return read_whole_file(shipped(name)).substr(wav_header_bytes);
}

inline std::string metadata() {
  char *text = tavrin_get_metadata();
  std::string copy = text != nullptr ? text : "<null>";
  std::free(text);
  return copy;
}

struct outcome {
  int status;
  std::string slot;
  bool operator==(const outcome &other) const {
    return status == other.status && slot == other.slot;
  }
};

inline void PrintTo(const outcome &value, std::ostream *out) {
  *out << "{" << value.status << ", \"" << value.slot << "\"}";
}

inline outcome play(const std::string &clip) {
  rig::response_slot slot;
  const int status = tavrin_play_clip(clip.c_str(), &slot.value);
  return {status < 0 ? status : 0, slot.written() ? slot.value : "<untouched>"};
}

inline outcome stop(const std::string &clip = "") {
  rig::response_slot slot;
  const int status = tavrin_dbus_client_stop_clip(clip.c_str(), &slot.value);
  return {status < 0 ? status : 0, slot.written() ? slot.value : "<untouched>"};
}

// The number after `"key": ` in `json`, if a number follows it.
inline std::optional<long> json_number(const std::string &json, const std::string &key) {
  const std::string label = "\"" + key + "\": ";
  const auto at = json.find(label);
  if (at == std::string::npos ||
      !std::isdigit(static_cast<unsigned char>(json[at + label.size()]))) {
    return std::nullopt;
  }
  return std::stol(json.substr(at + label.size()));
}

// The metadata's entry for `clip` in the list, from its name on.
inline std::string listed(const std::string &json, const std::string &clip) {
  const auto at = json.find("{\"name\": \"" + clip + "\"");
  return at == std::string::npos ? "" : json.substr(at, json.find('}', at) - at + 1);
}

inline void copy_file(const std::string &from, const std::string &to,
                      std::size_t bytes = std::string::npos) {
  std::ofstream(to, std::ios::binary) << read_whole_file(from).substr(0, bytes);
}

// Appends `value` to `out` as `bytes` little-endian bytes.
inline void append_le(std::string &out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>(value >> (8 * i) & 0xff);
  }
}

// Appends `value` to `out` as `bytes` big-endian bytes.
inline void append_be(std::string &out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out += static_cast<char>(value >> (8 * i) & 0xff);
  }
}

// The 44-byte header of a 16-bit PCM WAV file, claiming `data_bytes`.
inline std::string wav_header(uint32_t rate, uint16_t channels, uint32_t data_bytes) {
  const uint32_t frame = 2u * channels;
  std::string wav = "RIFF";
  append_le(wav, 36 + data_bytes, 4);
  wav += "WAVEfmt ";
  append_le(wav, 16, 4), append_le(wav, 1, 2), append_le(wav, channels, 2);
  append_le(wav, rate, 4), append_le(wav, rate * frame, 4), append_le(wav, frame, 2);
  append_le(wav, 16, 2);
  wav += "data";
  append_le(wav, data_bytes, 4);
  return wav;
}

// A WAV file of silence, 16-bit stereo at 48 kHz.
inline void write_silent_wav(const std::string &path, int seconds) {
  const uint32_t data_bytes = 192000u * static_cast<uint32_t>(seconds);
  std::string wav = wav_header(48000, 2, data_bytes);
  wav.resize(wav.size() + data_bytes, '\0');
  std::ofstream(path, std::ios::binary) << wav;
}

// A PNG picture of `width` x `height` black pixels, one bit each: a small
// file (13 bits for every 258 bytes of its rows) that a decoder makes a
// byte a pixel of.  Its one zlib stream is a zero and copies of 258 zeros.
inline void write_black_png(const std::string &path, uint32_t width, uint32_t height) {
  const uint64_t bytes = uint64_t{height} * (1 + (width + 7) / 8); // a filter byte a row
  std::string stream = "\x78\x01";
  uint32_t bits = 0;
  int count = 0;
  const auto put = [&](uint32_t value, int length, bool huffman) {
    for (int i = 0; i < length; ++i) {
      const int bit = huffman ? length - 1 - i : i; // Huffman codes go first bit first
      bits |= ((value >> bit) & 1u) << count;
      if (++count == 8) {
        stream += static_cast<char>(bits);
        bits = 0;
        count = 0;
      }
    }
  };
  put(1, 1, false), put(1, 2, false); // the last block, fixed codes
  put(0x30, 8, true);                 // a zero
  const uint64_t copies = (bytes - 1) / 258;
  for (uint64_t i = 0; i < copies; ++i) {
    put(0xc5, 8, true), put(0, 5, true); // 258 bytes (code 285) from 1 back
  }
  for (uint64_t i = 1 + copies * 258; i < bytes; ++i) {
    put(0x30, 8, true);
  }
  put(0, 7, true); // the end of the block
  if (count > 0) {
    stream += static_cast<char>(bits);
  }
  append_be(stream, static_cast<uint32_t>((bytes % 65521) << 16 | 1), 4); // Adler-32 of zeros
  const auto chunk = [](const std::string &type, const std::string &data) {
    std::string out;
    append_be(out, static_cast<uint32_t>(data.size()), 4);
    out += type + data;
    uint32_t crc = 0xffffffffu;
    for (std::size_t i = 4; i < out.size(); ++i) {
      crc ^= static_cast<unsigned char>(out[i]);
      for (int k = 0; k < 8; ++k) {
        crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
      }
    }
    append_be(out, crc ^ 0xffffffffu, 4);
    return out;
  };
  std::string header;
  append_be(header, width, 4), append_be(header, height, 4);
  header += std::string("\x01\x00\x00\x00\x00", 5); // 1 bit, grey, deflate, no filter, no interlace
  std::ofstream(path, std::ios::binary)
      << "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", stream) + chunk("IEND", "");
}

// A clips folder of its own per test (and a raw sink file beside it),
// removed afterwards; the rig's fake service is stopped, since the real one
// owns the name here.
class ClipFolderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (rig::service().running()) {
      rig::service().stop();
    }
  }
  void SetUp() override {
    dir = rig::bus().directory() + "/clips-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    sink_file = dir + ".raw";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  }
  void TearDown() override {
    const std::string remove = "rm -rf '" + dir + "' '" + sink_file + "'";
    EXPECT_EQ(std::system(remove.c_str()), 0);
  }
  std::string dir;
  std::string sink_file;
};

} // namespace clip_tests

#endif
