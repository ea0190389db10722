// The clip service's pure parts, without a bus or GStreamer: reading a WAV
// header, writing the metadata document, cutting and escaping names, the
// configuration file, and which clips the decoded cache takes.
#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <vector>

#include <glib.h>

#include "cache_budget.h"
#include "metadata_json.h"
#include "service_config.h"
#include "text_escape.h"
#include "wav_header.h"

namespace {

using ::testing::ElementsAreArray;

// Writes the low `bytes` bytes of `value`, least significant first, as RIFF numbers are stored:
// le(96000, 4) is 0x17700 and gives 00 77 01 00. `bytes` must stay within 4, as a shift by 32 of a
// 32-bit value is undefined.
std::string le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>(value >> (8 * i) & 0xff);
  }
  return out;
}

// One RIFF chunk: tag, four-byte length, body. The length is taken from the body before padding,
// so "odd" is announced as 3 bytes yet takes up 12: 4 + 4 + 3 + 1. A reader that skips by the
// length alone lands on the pad byte.
std::string chunk(const std::string &tag, const std::string &body) {
  std::string out = tag + le(static_cast<uint32_t>(body.size()), 4) + body;
  if (body.size() % 2 != 0) {
    out += '\0'; // chunks are padded to an even length
  }
  return out;
}

// A format chunk of 16-bit PCM at `byte_rate` bytes a second.
std::string format(uint32_t byte_rate) {
  // In order: PCM, one channel, sample rate, byte rate, 2 bytes a frame, 16 bits a sample. The
  // sample rate is derived from the byte rate, so 96000 stands for 48 kHz mono, and 0 makes both
  // zero.
  return chunk("fmt ", le(1, 2) + le(1, 2) + le(byte_rate / 2, 4) + le(byte_rate, 4) + le(2, 2) +
                           le(16, 2));
}

// The length field counts "WAVE" (the 4) and the chunks, but not the eight bytes of "RIFF" and the
// field itself.
std::string riff(const std::string &chunks) {
  return "RIFF" + le(static_cast<uint32_t>(chunks.size() + 4), 4) + "WAVE" + chunks;
}

// Runs wav_duration_ms on a file held in memory: the callback stands in for reads at an offset and
// returns how many bytes it copied, and the last argument is the file's full size.
std::optional<long long> duration_of(const std::string &file) {
  return wav_duration_ms(
      [&file](unsigned char *into, std::size_t size, long long offset) -> std::size_t {
        // Past the end nothing is read and 0 is returned, as at the end of a real file. The sign
        // is tested first because a negative offset would turn into a huge one in the cast, and
        // substr throws for a start beyond the size.
        if (offset < 0 || static_cast<std::size_t>(offset) >= file.size()) {
          return 0;
        }
        // substr shortens the request to what is left, so a read across the end comes back short
        // and never copies more than `size` bytes.
        const std::string part = file.substr(static_cast<std::size_t>(offset), size);
        std::copy(part.begin(), part.end(), into);
        return part.size();
      },
      static_cast<long long>(file.size()));
}

TEST(WavHeader, GivesTheDataChunksLengthOverTheByteRateWhateverComesBeforeIt) {
  // 96,000 bytes at 96,000 bytes a second: exactly 1000 ms.
  const std::string second(96000, '\0');
  // The two cases whose data size is untrue write their "data" header by hand, since chunk() would
  // put in the real length. What the file holds then decides: 48,000 of the announced 96,000 bytes
  // give 500 ms, and 24,000 bytes behind 0xffffffff give 250 ms.
  const struct {
    const char *title;
    std::string file;
    std::optional<long long> ms;
  } cases[] = {
      {"plain", riff(format(96000) + chunk("data", second)), 1000},
      {"an 8 KiB LIST chunk before the data",
       riff(format(96000) + chunk("LIST", std::string(8192, 'i')) + chunk("data", second)), 1000},
      {"a 1 MiB chunk before the format",
       riff(chunk("JUNK", std::string(1 << 20, 'j')) + format(96000) + chunk("data", second)),
       1000},
      {"an odd-sized chunk, padded",
       riff(format(96000) + chunk("note", "odd") + chunk("data", second)), 1000},
      {"data cut short by the file's end",
       riff(format(96000) + "data" + le(96000, 4) + std::string(48000, '\0')), 500},
      {"a streamed file's unknown data size",
       riff(format(96000) + "data" + le(0xffffffff, 4) + std::string(24000, '\0')), 250},
      {"data before any format", riff(chunk("data", second) + format(96000)), std::nullopt},
      {"a byte rate of zero", riff(format(0) + chunk("data", second)), std::nullopt},
      {"no data chunk", riff(format(96000)), std::nullopt},
      {"not RIFF", "OggS" + std::string(100, '\0'), std::nullopt},
      {"RIFF but not WAVE", "RIFF" + le(4, 4) + "AVI ", std::nullopt},
      {"shorter than a header", "RIFF", std::nullopt},
      {"a chunk header cut short", riff(format(96000)) + "da", std::nullopt},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    // Both sides are optionals, so a file without a readable duration has to give none; 0 ms would
    // not pass for it.
    EXPECT_EQ(duration_of(each.file), each.ms);
  }
}

TEST(JsonString, EscapesQuotesBackslashesAndControlCharactersAndPassesTheRestOn) {
  // The string with a NUL inside is given its length, or it would end at the NUL. The CSI case is
  // split into two literals because a hex escape runs on over following hex digits and would
  // swallow the "2". U+00A0, the first character after the C1 controls, must come through
  // unescaped.
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"intro", "\"intro\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"nl\nforged", "\"nl\\nforged\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\u0007\""},
      {std::string("nul\0in", 6), "\"nul\\u0000in\""},
      {"\x1f", "\"\\u001f\""},
      {"del\x7f", "\"del\\u007f\""},
      // The C1 controls, U+0080 to U+009F (CSI is U+009B), and what follows them.
      {"\xc2\x80", "\"\\u0080\""},
      {"next\xc2\x85line", "\"next\\u0085line\""},
      {"csi\xc2\x9b"
       "2J",
       "\"csi\\u009b2J\""},
      {"\xc2\x9f\xc2\xa0", "\"\\u009f\xc2\xa0\""},
      {"caf\xc3\xa9 \xf0\x9f\x94\x94", "\"caf\xc3\xa9 \xf0\x9f\x94\x94\""},
  };
  for (const auto &each : cases) {
    // The trace shows the expected JSON, in which the control characters are already escaped, and
    // not the raw text.
    SCOPED_TRACE(each.json);
    EXPECT_EQ(json_string(each.text), each.json);
  }
}

// An unset duration and a duration of 0 must stay apart: the second clip gets no duration and is
// written as null, the third is written as 0.
TEST(MetadataDocument, ListsTheClipsAndWhatPlaysAndIsAsLongAsItsSizeSays) {
  std::vector<clip> clips(3);
  clips[0].name = "alarm";
  clips[0].duration_ms = 900;
  clips[1].name = "say \"hi\" \\";
  clips[2].name = "song";
  clips[2].duration_ms = 0;
  const now_playing playing{clips[1].name, 350, std::nullopt};
  const struct {
    const char *title;
    const now_playing *playing;
    std::string json;
  } cases[] = {
      {"nothing plays", nullptr,
       "{\"service\": \"com.korvel.Tavrin\", \"clips\": [{\"name\": \"alarm\", \"duration_ms\": "
       "900}, {\"name\": \"say \\\"hi\\\" \\\\\", \"duration_ms\": null}, {\"name\": \"song\", "
       "\"duration_ms\": 0}], \"playing\": null}"},
      {"a clip with a quote and a backslash plays", &playing,
       "{\"service\": \"com.korvel.Tavrin\", \"clips\": [{\"name\": \"alarm\", \"duration_ms\": "
       "900}, {\"name\": \"say \\\"hi\\\" \\\\\", \"duration_ms\": null}, {\"name\": \"song\", "
       "\"duration_ms\": 0}], \"playing\": {\"clip\": \"say \\\"hi\\\" \\\\\", \"position_ms\": "
       "350, \"duration_ms\": null}}"},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    const metadata_parts parts{"com.korvel.Tavrin", clips, each.playing};
    EXPECT_EQ(metadata_json(parts), each.json);
    // The size is that of the escaped text in bytes: a quote or a backslash in a name counts
    // twice, in the list and again under "playing".
    EXPECT_EQ(metadata_size(parts), each.json.size());
  }
  const std::vector<clip> none;
  EXPECT_EQ(metadata_json({"com.korvel.Tavrin", none, nullptr}),
            "{\"service\": \"com.korvel.Tavrin\", \"clips\": [], \"playing\": null}");
}

// utf8_cut returns how many bytes to keep, at most `most`, and steps back when the cut would split
// a character. For "abc\xc3\xa9" cut at 4, the fourth byte is the first half of a character, so 3
// are kept; a four-byte character cut at 3 leaves nothing.
TEST(LongNames, AreCutOnACharacterBoundary) {
  const struct {
    const char *title;
    std::string text;
    std::size_t most;
    std::size_t kept;
  } cases[] = {
      {"shorter than the bound", "abc", 8, 3},
      {"ASCII", "abcdefgh", 4, 4},
      {"a two-byte character across the cut", "abc\xc3\xa9", 4, 3},
      {"a two-byte character ending at the cut", "ab\xc3\xa9z", 4, 4},
      {"a three-byte character across the cut", "a\xe2\x82\xac", 2, 1},
      {"a four-byte character across the cut, at its last byte", "\xf0\x9f\x94\x94z", 3, 0},
      {"nothing to keep", "\xc3\xa9", 0, 0},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    EXPECT_EQ(utf8_cut(each.text, each.most), each.kept);
  }
  // As a caller meets it: a reply that is valid UTF-8, whatever the cut.
  for (const std::string character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x94"}) {
    // Up to three leading bytes shift the characters against the cut at 64, so that it falls at
    // every possible place within characters of two, three and four bytes.
    for (std::size_t lead = 0; lead < 4; ++lead) {
      std::string name(lead, 'x');
      // Names end up 200 to 203 bytes long: well over the bound, so they are always cut, and with
      // a length of three digits.
      while (name.size() < 200) {
        name += character;
      }
      const std::string quoted = quoted_clip(name);
      SCOPED_TRACE(quoted);
      EXPECT_TRUE(g_utf8_validate(quoted.c_str(), -1, nullptr));
      // At most 64 bytes of the name are kept. The ending checked below takes 16 bytes with a
      // three-digit length, which leaves four for the rest.
      EXPECT_LE(quoted.size(), 64 + 20);
      EXPECT_THAT(quoted, ::testing::EndsWith("...' (" + std::to_string(name.size()) + " bytes)"));
    }
  }
}

// The backslash is escaped too, so that two names cannot look alike: a real newline is shown as
// \x0a, while a name that spells out those four characters is shown as \x5cx0a. Other bytes
// outside ASCII are escaped one by one, so one accented letter gives two escapes.
TEST(ShownName, EscapesControlCharactersNonAsciiAndBackslashes) {
  EXPECT_EQ(shown_name("nl\nforged"), "nl\\x0aforged");
  EXPECT_EQ(shown_name("caf\xc3\xa9"), "caf\\xc3\\xa9");
  EXPECT_EQ(shown_name("a\\x0a"), "a\\x5cx0a");
  EXPECT_EQ(shown_name("plain name.wav"), "plain name.wav");
}

TEST(ConfigFile, ReadsKeyValueLinesAndNamesTheLineThatDoesNotParse) {
  // One text covers what is accepted: comments, also indented, blank lines, spaces around key and
  // value, a CRLF ending and a last line without a newline. The sink's value holds an "=" of its
  // own, so a line is split at its first one.
  service_config read;
  EXPECT_EQ(parse_config("# the sink\n"
                         "\n"
                         "  audio-sink =  alsasink device=hw:1  \n"
                         "clips-dir=/srv/clips\r\n"
                         "\t# more\n"
                         "clips-dir = /media/usb clips",
                         read),
            std::nullopt);
  EXPECT_EQ(read.audio_sink, "alsasink device=hw:1");
  // clips-dir may be repeated, unlike audio-sink, and the folders keep the order of the file.
  EXPECT_THAT(read.clips_dirs, ElementsAreArray({"/srv/clips", "/media/usb clips"}));

  const struct {
    std::string text;
    int line;
    std::string message;
  } cases[] = {
      {"audio-sink = a\n\nsink = b\n", 3,
       "unknown key 'sink' (the keys are audio-sink, clips-dir and sink-idle-timeout)"},
      {"clips-dir /srv/clips\n", 1, "not a 'key = value' line: 'clips-dir /srv/clips'"},
      {"# ok\naudio-sink =\n", 2, "audio-sink needs a value"},
      {"audio-sink = a\naudio-sink = b\n", 2, "audio-sink is set twice"},
      {"clips-dir = clips\n", 1, "clips-dir needs an absolute path, not 'clips'"},
      {std::string("clips-dir = /a\0b\n", 17), 1, "a NUL byte in the line"},
      {"= value\n", 1, "unknown key '' (the keys are audio-sink, clips-dir and sink-idle-timeout)"},
      // Quoted cut short, as clip names are, and escaped.
      {"# long\n" + std::string(100000, 'x') + "\n", 2,
       "not a 'key = value' line: '" + std::string(64, 'x') + "...' (100000 bytes)"},
      {std::string(70, 'k') + "\x1b = v\n", 1,
       "unknown key '" + std::string(64, 'k') +
           "...' (71 bytes) (the keys are audio-sink, clips-dir and "
           "sink-idle-timeout)"},
      {"clips-dir = \x1b]0;title\x07\n", 1,
       "clips-dir needs an absolute path, not '\\x1b]0;title\\x07'"},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.text);
    // A fresh configuration for each case, so that a key set by one is not "set twice" in the
    // next.
    service_config ignored;
    const std::optional<config_error> error = parse_config(each.text, ignored);
    // Must end the test here when there is no error, as the lines below dereference it.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->line, each.line);
    EXPECT_EQ(error->message, each.message);
  }
}

// Seconds as a plain decimal number, within an hour; 0 is a value.
TEST(ConfigFile, ReadsTheSinkIdleTimeoutInSecondsAndRefusesWhatIsNone) {
  const struct {
    const char *text;
    std::optional<double> seconds; // none: the line is refused
  } cases[] = {
      {"sink-idle-timeout = 5", 5},       {"sink-idle-timeout = 0", 0},
      {"sink-idle-timeout = 0.25", 0.25}, {"sink-idle-timeout = 3600", 3600},
      {"sink-idle-timeout = 3601", {}},   {"sink-idle-timeout = -1", {}},
      {"sink-idle-timeout = 5s", {}},     {"sink-idle-timeout = nan", {}},
      {"sink-idle-timeout = inf", {}},    {"sink-idle-timeout = 1\nsink-idle-timeout = 2", {}},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.text);
    service_config read;
    const std::optional<config_error> error = parse_config(each.text, read);
    EXPECT_EQ(error.has_value(), !each.seconds.has_value());
    // For a refused line the value is compared with itself: what it then holds is left open.
    EXPECT_EQ(read.sink_idle_seconds,
              each.seconds.has_value() ? each.seconds : read.sink_idle_seconds);
    // The two-line case is left out, since a key set twice is refused with another message. In the
    // others the value starts after the 20 characters of "sink-idle-timeout = ".
    if (error && std::string(each.text).find('\n') == std::string::npos) {
      EXPECT_EQ(error->message, "sink-idle-timeout needs seconds from 0 to 3600, not '" +
                                    std::string(each.text).substr(20) + "'");
    }
  }
}

TEST(CacheBudget, TakesShortClipsUntilSixtyFourOrEightMebibytesAreHeldOrManyWereTried) {
  constexpr std::size_t mib = std::size_t{1024} * 1024;
  // `held` gives the clips held, their bytes and the decodes tried so far; a clip without a
  // duration is a compressed one. At 96,000 bytes a second 5 s are 480,000 bytes plus a 44-byte
  // header, and 100 bytes more already make 5001 ms. The bounds are inclusive: with 1000 bytes
  // left of the 8 MiB, a file of 1000 fits and one of 1001 does not.
  const struct {
    const char *title;
    cache_budget held;
    long long file_size;
    std::optional<long long> duration_ms;
    bool decoded;
  } cases[] = {
      {"a short WAV", {}, 100000, 1000, true},
      {"a WAV of exactly 5 s", {}, 480044, 5000, true},
      {"a WAV just over 5 s", {}, 480144, 5001, false},
      {"a compressed file", {}, 30000, std::nullopt, true},
      {"a compressed file of 1 MiB", {}, 1 * mib, std::nullopt, true},
      {"a compressed file over 1 MiB", {}, 1 * mib + 1, std::nullopt, false},
      {"an empty file", {}, 0, std::nullopt, false},
      {"the 64th clip", {63, 1 * mib}, 1000, 10, true},
      {"the 65th clip", {64, 1 * mib}, 1000, 10, false},
      {"a WAV that just fits", {1, 8 * mib - 1000}, 1000, 10, true},
      {"a WAV that does not fit", {1, 8 * mib - 1000}, 1001, 10, false},
      {"anything once 8 MiB are held", {1, 8 * mib}, 10, std::nullopt, false},
      {"the 128th decode tried", {10, 1 * mib, 127}, 1000, 10, true},
      {"the 129th decode tried", {10, 1 * mib, 128}, 1000, 10, false},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    EXPECT_EQ(worth_decoding(each.held, each.file_size, each.duration_ms), each.decoded);
  }
  // Decoded samples are counted as they are, whatever the file's size.
  cache_budget budget;
  int taken = 0;
  constexpr std::size_t clip_bytes = std::size_t{100} * 1024;
  // Here the number of clips ends the loop, not their size: 64 clips of 100 KiB are 6400 KiB,
  // below the 8192 allowed.
  while (budget.admits(clip_bytes)) {
    budget.take(clip_bytes);
    ++taken;
  }
  EXPECT_EQ(taken, 64);
  cache_budget big;
  taken = 0;
  // Here the size does: two clips make 6 MiB and a third would make 9.
  while (big.admits(3 * mib)) {
    big.take(3 * mib);
    ++taken;
  }
  EXPECT_EQ(taken, 2);
  // A clip refused for its size does not close the budget: 2 MiB more fill it to exactly 8, and
  // one byte beyond that is refused.
  EXPECT_TRUE(big.admits(2 * mib));
  EXPECT_FALSE(big.admits(2 * mib + 1));
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // The result becomes the exit status, which is how a test runner learns of a failure.
  return RUN_ALL_TESTS();
}
