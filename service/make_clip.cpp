// make-clip: writes one of the service's shipped clips as a WAV file (16-bit
// PCM, mono, 48 kHz).  The clips are made of tones computed here, so the
// repository holds no audio and every build writes the same bytes.
//
//   make-clip NAME FILE      NAME is intro, door or alarm
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr unsigned sample_rate = 48000;

// A tone: frequency in Hz (0 is silence), from start_ms for length_ms.
struct tone {
  double hz;
  unsigned start_ms;
  unsigned length_ms;
};

struct recipe {
  std::string_view name;
  unsigned length_ms;
  std::vector<tone> tones;
};

// A rising chime, a two-note bell and three short beeps.
const recipe recipes[] = {
    {"intro", 1200, {{523.25, 0, 400}, {659.25, 300, 400}, {783.99, 600, 600}}},
    {"door", 700, {{659.25, 0, 350}, {523.25, 300, 400}}},
    {"alarm", 900, {{880, 0, 200}, {880, 300, 200}, {880, 600, 200}}},
};

std::vector<int16_t> render(const recipe &clip) {
  const std::size_t frames = std::size_t{sample_rate} * clip.length_ms / 1000;
  std::vector<double> mix(frames, 0.0);
  const double pi = std::acos(-1.0);
  for (const tone &each : clip.tones) {
    const std::size_t first = std::size_t{sample_rate} * each.start_ms / 1000;
    const std::size_t count = std::size_t{sample_rate} * each.length_ms / 1000;
    for (std::size_t i = 0; i < count && first + i < frames; ++i) {
      const double t = static_cast<double>(i) / sample_rate;
      // A short attack and an exponential decay, so that no tone clicks.
      const double attack = std::fmin(1.0, t / 0.005);
      const double left = static_cast<double>(count - i) / sample_rate;
      const double release = std::fmin(1.0, left / 0.005);
      const double envelope = attack * release * std::exp(-3.0 * t);
      mix[first + i] += 0.3 * envelope * std::sin(2 * pi * each.hz * t);
    }
  }
  std::vector<int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(1.0, mix[i])) * 32767));
  }
  return samples;
}

void put_le(std::vector<unsigned char> &out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  }
}

std::vector<unsigned char> wav_file(const std::vector<int16_t> &samples) {
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<unsigned char> out;
  const auto tag = [&](const char *four) { out.insert(out.end(), four, four + 4); };
  tag("RIFF");
  put_le(out, 36 + data_bytes, 4);
  tag("WAVE");
  tag("fmt ");
  put_le(out, 16, 4);
  put_le(out, 1, 2); // PCM
  put_le(out, 1, 2); // mono
  put_le(out, sample_rate, 4);
  put_le(out, sample_rate * 2, 4); // bytes per second
  put_le(out, 2, 2);               // bytes per frame
  put_le(out, 16, 2);              // bits per sample
  tag("data");
  put_le(out, data_bytes, 4);
  for (const int16_t sample : samples) {
    put_le(out, static_cast<uint16_t>(sample), 2);
  }
  return out;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: make-clip NAME FILE\n");
    return 2;
  }
  for (const recipe &clip : recipes) {
    if (clip.name != argv[1]) {
      continue;
    }
    const std::vector<unsigned char> bytes = wav_file(render(clip));
    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0) {
      std::fprintf(stderr, "make-clip: %s: %s\n", argv[2], std::strerror(errno));
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "make-clip: no clip named %s\n", argv[1]);
  return 2;
}
